/*
 * Links the patcher's movie to the update. The movie calls functions by their registered names,
 * and changes travel back as signals. A status call or a download handler stores the new value
 * under m_Lock and sets a bit in m_nChanges; the next UpdateSignals with a movie view turns each
 * set bit into one signal, so several changes between two passes arrive as one. The constructor
 * must publish the object in s_pAlive before it starts a download, because the handlers drop
 * answers for any other object. Where both locks are needed, s_AliveLock is taken before m_Lock.
 */
#include "gui/ASPatcher.h"

#include <algorithm>
#include <mutex>

#include "config/ConfigTree.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "core/Message.h"
#include "http/HTTPManager.h"
#include "patch/BundleGroups.h"
#include "patch/FormatByteSize.h"
#include "patch/PatchThread.h"
#include "patch/ProcessValues.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "text/TextDatabase.h"

namespace {

constexpr const char* kCategory = "Patcher";
constexpr const char* kSignalPrefix = "_global.com.PatcherInterface.Patcher.";
// The bodies stay in memory because the handlers read them through HTTPTask_s::View, and the
// address is absolute because MessageServerURL builds it in full.
constexpr uint32_t kRequestFlags = HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AbsoluteURL;  // 6

using Guard_t = std::lock_guard<Platform_n::CriticalSection_c>;

// The download handlers run on the download manager's thread and may arrive while the object is
// being destroyed: they check that it is alive and do their work under this lock, which the
// destructor takes to declare the object gone.
std::mutex s_AliveLock;
ASPatcher* s_pAlive = nullptr;  // Guarded by s_AliveLock

// Takes an unsigned char so that bytes of 0x80 and above, such as parts of UTF-8 characters, do
// not turn negative where char is signed.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII white space trimmed at both ends; the trimming stops at the first byte of 0x80 or above.
String TrimBody(std::string_view body) {
  size_t nStart = 0;
  // The size test comes first and stops the loop on an empty body or one of white space only;
  // nStart then equals the size and the result is empty.
  while (nStart < body.size() && static_cast<unsigned char>(body[nStart]) < 0x80 &&
         IsAsciiSpace(static_cast<unsigned char>(body[nStart]))) {
    ++nStart;
  }
  size_t nEnd = body.size();
  // Stops at nStart, so the length below cannot wrap. For "\r\n  text\t\n" nStart is 4 and nEnd is
  // 8, which leaves "text".
  while (nEnd > nStart && static_cast<unsigned char>(body[nEnd - 1]) < 0x80 &&
         IsAsciiSpace(static_cast<unsigned char>(body[nEnd - 1]))) {
    --nEnd;
  }
  return String(body.substr(nStart, nEnd - nStart));
}

// The message server address with exactly one "/" before the script name.
String MessageServerURL(const char* pzScript) {
  String address = cfg::GetString(ASPATCHER_MessageServerKey);
  // An empty result means that no server is configured. Both callers test for it before they
  // append their query, which would otherwise make the address look set.
  if (address.empty()) return {};
  if (address.back() != '/') address += '/';
  return address + pzScript;
}

bool StartsWithNoCase(const String& text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

void PatcherWindow_c::PostClose() { Platform_n::GetMainMessageQueue().Post({ Platform_n::WM_CLOSE, 0, 0 }); }

// ---- construction ------------------------------------------------------------------------------

ASPatcher::ASPatcher(PatcherWindow_c* pWindow, const DisplayInfo_s& display)
    : m_pWindow(pWindow ? pWindow : &m_DefaultWindow),
      m_LowQualityTextures("LowQualityTextures"),
      m_LowQualityAudio("LowQualityAudio") {
  {
    // Every member exists: the download handlers may use the object from now on.
    std::lock_guard<std::mutex> alive(s_AliveLock);
    // Must come before RequestPatchNotes and RequestEULA: an answer that arrives while s_pAlive is
    // still unset would be discarded.
    s_pAlive = this;
  }
  RegisterFunctions();
  // The patch notes are requested once, here; a request that fails is only logged and is not
  // repeated.
  RequestPatchNotes();

  String allowed = cfg::GetString("Languages");
  // An empty setting leaves m_AllowedLanguages empty, which BuildLanguageList takes as "no
  // restriction". Splitting it would instead add one empty code and filter out the real languages.
  if (!allowed.empty()) {
    size_t nStart = 0;
    while (true) {
      size_t nComma = allowed.find(',', nStart);
      // Codes are taken exactly as written, without trimming: "fr, de" gives "fr" and " de". After
      // the last comma nComma is npos, the length is far too large and substr cuts it at the end
      // of the text, so "de," gives "de" and an empty entry.
      m_AllowedLanguages.push_back(allowed.substr(nStart, nComma - nStart));
      if (nComma == String::npos) break;
      nStart = nComma + 1;
    }
  }
  // Read before the licence request below, which puts the revision into its address.
  m_EulaRevision = cfg::GetString("EulaRevision");
  // The base class read "PatcherState.bin" into the licence flag.
  if (GetShowEULAFlag()) (void)RequestEULA();

  // Needs m_AllowedLanguages, so it follows the splitting above.
  BuildLanguageList();
  BuildDisplayModeList(display);

  // Either value changing re-applies both: the excluded types follow the current values.
  m_LowQualityTextures.ConnectChanged([](const Variant&, const String&, uint32_t) { ApplyLowQualityValues(); });
  m_LowQualityAudio.ConnectChanged([](const Variant&, const String&, uint32_t) { ApplyLowQualityValues(); });
  // The handlers above react to later changes; this call applies the values that are in force at
  // the start.
  ApplyLowQualityValues();
}

// Runs in two steps. Taking s_AliveLock waits for a download handler that is already using the
// object, and clearing s_pAlive makes later ones return before they touch it. Only then is the
// movie view released, under m_Lock. The first lock is given up before the second is taken.
ASPatcher::~ASPatcher() {
  {
    std::lock_guard<std::mutex> alive(s_AliveLock);
    // The test keeps the entry of another ASPatcher that was created later and has put itself
    // here.
    if (s_pAlive == this) s_pAlive = nullptr;
  }
  Guard_t guard(m_Lock);
  m_pMovie.Reset();
}

// The status singleton may be of another class than ASPatcher; the cast then gives nullptr, as it
// does when there is no instance.
ASPatcher* ASPatcher::GetPatcher() { return dynamic_cast<ASPatcher*>(ASPatcherStatus_c::GetInstance()); }

// The strings are the names that the movie calls, so they must stay as they are even if a method
// is renamed.
void ASPatcher::RegisterFunctions() {
  RegisterFunction("GetProgress", &ASPatcher::GetProgress);
  RegisterFunction("GetTotalDownloadSize", &ASPatcher::GetTotalDownloadSize);
  RegisterFunction("GetShowEULAFlag", &ASPatcher::GetShowEULAFlag);
  RegisterFunction("GetEULAText", &ASPatcher::GetEULAText);
  RegisterFunction("RequestEULA", &ASPatcher::RequestEULA);
  RegisterFunction("GetLanguageCount", &ASPatcher::GetLanguageCount);
  RegisterFunction("GetLanguageName", &ASPatcher::GetLanguageName);
  RegisterFunction("GetLanguageCode", &ASPatcher::GetLanguageCode);
  RegisterFunction("GetLanguageSelection", &ASPatcher::GetLanguageSelection);
  RegisterFunction("SelectLanguage", &ASPatcher::SelectLanguage);
  RegisterFunction("CheckForDirectX10Hardware", &ASPatcher::CheckForDirectX10Hardware);
  RegisterFunction("GetScreenResX", &ASPatcher::GetScreenResX);
  RegisterFunction("GetScreenResY", &ASPatcher::GetScreenResY);
  RegisterFunction("GetDisplayModeCount", &ASPatcher::GetDisplayModeCount);
  RegisterFunction("GetDisplayModeWidth", &ASPatcher::GetDisplayModeWidth);
  RegisterFunction("GetDisplayModeHeight", &ASPatcher::GetDisplayModeHeight);
  RegisterFunction("GetScreenModeSelection", &ASPatcher::GetScreenModeSelection);
  RegisterFunction("SelectScreenMode", &ASPatcher::SelectScreenMode);
  RegisterFunction("GetOptionIPointX", &ASPatcher::GetOptionIPointX);
  RegisterFunction("GetOptionIPointY", &ASPatcher::GetOptionIPointY);
  RegisterFunction("SetOptionIPoint", &ASPatcher::SetOptionIPoint);
  RegisterFunction("GetOptionBool", &ASPatcher::GetOptionBool);
  RegisterFunction("SetOptionBool", &ASPatcher::SetOptionBool);
  RegisterFunction("GetOptionInt", &ASPatcher::GetOptionInt);
  RegisterFunction("SetOptionInt", &ASPatcher::SetOptionInt);
  RegisterFunction("GetOptionString", &ASPatcher::GetOptionString);
  RegisterFunction("SetOptionString", &ASPatcher::SetOptionString);
  RegisterFunction("GetBundleCount", &ASPatcher::GetBundleCount);
  RegisterFunction("GetBundleName", &ASPatcher::GetBundleName);
  RegisterFunction("IsBundleSelected", &ASPatcher::IsBundleSelected);
  RegisterFunction("IsBundleMandatory", &ASPatcher::IsBundleMandatory);
  RegisterFunction("ActivateBundle", &ASPatcher::ActivateBundle);
  RegisterFunction("Cancel", &ASPatcher::Cancel);
  RegisterFunction("StartGame", &ASPatcher::StartGame);
  RegisterFunction("ShowExternalURL", &ASPatcher::ShowExternalURL);
  RegisterFunction("BeginMoveWindow", &ASPatcher::BeginMoveWindow);
  RegisterFunction("EndMoveWindow", &ASPatcher::EndMoveWindow);
  RegisterFunction("MoveWindow", &ASPatcher::MoveWindow);
  RegisterFunction("MinimizeWindow", &ASPatcher::MinimizeWindow);
  RegisterFunction("ValidateRDB", &ASPatcher::ValidateRDB);
  RegisterFunction("RestartDownload", &ASPatcher::RestartDownload);
}

// Builds the list from scratch, so it can run again when the text database has changed. Languages
// whose code is not allowed are left out, the rest are ordered by display name, and the selection
// is worked out anew, because an index into the old order may mean another language now.
void ASPatcher::BuildLanguageList() {
  m_Languages.clear();
  for (const TextLanguage_s& language : GetTextLanguages()) {
    if (!m_AllowedLanguages.empty() &&
        std::find(m_AllowedLanguages.begin(), m_AllowedLanguages.end(), language.m_Code) == m_AllowedLanguages.end()) {
      continue;
    }
    m_Languages.emplace_back(language.m_DisplayName, language.m_Code);
  }
  // compare works on the bytes of the names, not by the rules of a language, so an accented
  // capital in UTF-8 sorts after "Z". Languages with equal names keep the order of the text
  // database.
  std::stable_sort(m_Languages.begin(), m_Languages.end(),
                   [](const auto& a, const auto& b) { return a.first.compare(b.first) < 0; });
  String wanted = DistributedValue_c::ValueExists("Language") ? DistributedValue_c::GetValueText("Language") : "en";
  m_nLanguageSelection = 0;
  // The wanted code ends the search; "en" is only remembered while it goes on. With Deutsch,
  // English, Francais and "fr" wanted, the selection goes from 0 to 1 and ends at 2. If neither
  // code is in the list it stays 0, which is also the value for an empty list, so users of the
  // index check it against the size.
  for (uint32_t i = 0; i < m_Languages.size(); ++i) {
    if (m_Languages[i].second == "en") m_nLanguageSelection = i;
    if (m_Languages[i].second == wanted) {
      m_nLanguageSelection = i;
      break;
    }
  }
}

void ASPatcher::BuildDisplayModeList(const DisplayInfo_s& display) {
  m_nScreenWidth = display.m_nScreenWidth;
  m_nScreenHeight = display.m_nScreenHeight;
  // The stored resolution is only a wish: the list function called below picks the entry, and 0 x
  // 0 makes it go by the screen's own size.
  IPoint_t wanted = DistributedValue_c::GetValue("DisplayResolution").ToIPoint();
  ::BuildDisplayModeList(display.m_Modes, wanted.m_nX, wanted.m_nY, m_nScreenWidth, m_nScreenHeight, m_DisplayModes,
                         m_nScreenModeSelection);
}

// ---- downloads from the message server ---------------------------------------------------------

void ASPatcher::RequestPatchNotes() {
  String url = MessageServerURL("patchnotes.php");
  if (url.empty()) {
    dbPrint(DBLEVEL_Warning, kCategory, "No message server (%s): no patch notes.\n", ASPATCHER_MessageServerKey);
    return;
  }
  url += "?UniverseName=" + cfg::GetString("HttpPatchFolder") + "&Language=" + ProcessValues_n::GetLanguageCode();
  // The object passes itself as user data and the handler gets it back as a bare pointer. The
  // request does not keep the object alive, hence the check against s_pAlive.
  if (!HTTPManager_c::Instance().RequestDownload(this, "", url, kRequestFlags, &ASPatcher::OnPatchNotesDownloaded, 0)) {
    dbPrint(DBLEVEL_Warning, kCategory, "Could not request the patch notes.\n");
  }
}

// Runs on the download manager's thread. The pointer from the task may be stale, so it is only
// compared until the check under s_AliveLock has passed.
void ASPatcher::OnPatchNotesDownloaded(HTTPTask_s* pTask) {
  auto* pSelf = static_cast<ASPatcher*>(pTask->m_pUserData);
  // Without patch notes the movie gets no signal. This differs from the licence, where the end of
  // a failed download is reported too.
  if (pTask->IsFailed()) return;
  String text = TrimBody(pTask->View());
  std::lock_guard<std::mutex> alive(s_AliveLock);
  // Compares addresses only and so does not touch an object that is gone. The lock stays held to
  // the end of the function, which keeps the destructor waiting meanwhile.
  if (pSelf != s_pAlive) return;
  Guard_t guard(pSelf->m_Lock);
  // After a fatal error the notes are dropped without a signal.
  if (pSelf->m_bFailed) return;
  pSelf->m_PatchNotes = std::move(text);
  pSelf->FlagChange(ASPATCHERCHANGE_PatchNotes);
}

// Starts the licence download at most once per object and tells whether it has ended. The call
// that makes the request returns false even if the request fails at once; from the next call on
// the answer is then true. The movie can therefore call this repeatedly as a poll. True does not
// mean that a text arrived: after a failure GetEULAText returns the text as it was.
bool ASPatcher::RequestEULA() {
  Guard_t guard(m_Lock);
  if (m_bEULARetrieved) return true;
  if (m_bEULARequested) return false;
  // Set before the request and not taken back on failure, so one object does not ask twice.
  m_bEULARequested = true;
  String url = MessageServerURL("eula.php");
  bool bRequested = false;
  if (!url.empty()) {
    url += "?Format=html&UniverseName=" + cfg::GetString("HttpPatchFolder") +
           "&Language=" + ProcessValues_n::GetLanguageCode() + "&Revision=" + m_EulaRevision;
    bRequested =
        HTTPManager_c::Instance().RequestDownload(this, "", url, kRequestFlags, &ASPatcher::OnEULADownloaded, 0);
  }
  if (!bRequested) {
    // Without a request no answer would ever come and the licence could never be accepted: the
    // request counts as a failed download (the movie gets the unchanged text).
    dbPrint(DBLEVEL_Warning, kCategory, "Could not request the licence text.\n");
    m_bEULARetrieved = true;
    FlagChange(ASPATCHERCHANGE_EULA);
  }
  return false;
}

void ASPatcher::OnEULADownloaded(HTTPTask_s* pTask) {
  auto* pSelf = static_cast<ASPatcher*>(pTask->m_pUserData);
  String text = pTask->IsFailed() ? String() : TrimBody(pTask->View());
  std::lock_guard<std::mutex> alive(s_AliveLock);
  if (pSelf != s_pAlive) return;
  Guard_t guard(pSelf->m_Lock);
  // Set for a failed download as well, so that RequestEULA stops answering false. The signal then
  // carries the unchanged text.
  pSelf->m_bEULARetrieved = true;
  pSelf->FlagChange(ASPATCHERCHANGE_EULA);
  // Storing the text after the flag is in order because m_Lock is held throughout: UpdateSignals
  // sees both or neither.
  if (!pTask->IsFailed()) pSelf->m_EULAText = std::move(text);
}

// ---- signals -----------------------------------------------------------------------------------

void ASPatcher::SetMovieView(MovieView_c* pMovie) {
  // Only exchanges the reference. Signals that were waiting go out on the next UpdateSignals, not
  // from here.
  Guard_t guard(m_Lock);
  m_pMovie = pMovie ? Ptr_c<MovieView_c>::FromExisting(pMovie) : Ptr_c<MovieView_c>();
}

// Both callers hold m_Lock. It is recursive, so the movie may call the functions of this object on
// the same thread while it handles the signal.
void ASPatcher::Emit(const char* pzSignal, std::vector<MovieValue_t> args) {
  // Held for the call: the movie may drop the view while handling the signal.
  Ptr_c<MovieView_c> pMovie = m_pMovie;
  if (!pMovie) return;
  (void)pMovie->Invoke(String(kSignalPrefix) + pzSignal + ".Emit", args);
}

void ASPatcher::EmitInitialize() {
  Guard_t guard(m_Lock);
  Emit("SignalInitialize", {});
}

// Delivers each pending change once, in the fixed order of the tests below, whatever order the
// changes came in. The values are read at the moment of sending, so the movie gets the latest
// ones. The status text and progress go out before the signal that patching is done.
void ASPatcher::UpdateSignals() {
  Guard_t guard(m_Lock);
  // Returns before any bit is cleared, so changes made before the movie is loaded are kept for it.
  if (!m_pMovie) return;
  // Comes before the tests so that progress computed now goes out in this same pass. After a fatal
  // error it is skipped and the progress set by the error stays.
  if (!m_bFailed) UpdateDownloadProgress();
  if (m_nChanges & ASPATCHERCHANGE_StatusText) {
    Emit("SignalStatusTextChanged", { MovieValue_t::Text(m_StatusText) });
    m_nChanges &= ~ASPATCHERCHANGE_StatusText;
  }
  if (m_nChanges & ASPATCHERCHANGE_Progress) {
    Emit("SignalProgressChanged", { MovieValue_t::Number(m_fProgress), MovieValue_t::Text(m_ProgressText) });
    m_nChanges &= ~ASPATCHERCHANGE_Progress;
  }
  if (m_nChanges & ASPATCHERCHANGE_PatchNotes) {
    Emit("SignalPatchNotesDownloaded", { MovieValue_t::Text(m_PatchNotes) });
    m_nChanges &= ~ASPATCHERCHANGE_PatchNotes;
  }
  if (m_nChanges & ASPATCHERCHANGE_RDBStatus) {
    Emit("SignalRDBStatusChanged", { MovieValue_t::Number(m_nRDBStatus) });
    m_nChanges &= ~ASPATCHERCHANGE_RDBStatus;
  }
  if (m_nChanges & ASPATCHERCHANGE_EULA) {
    Emit("SignalEULADownloaded", { MovieValue_t::Text(m_EULAText) });
    m_nChanges &= ~ASPATCHERCHANGE_EULA;
  }
  if (m_nChanges & ASPATCHERCHANGE_DownloadSize) {
    Emit("SignalDownloadSizeChanged", { MovieValue_t::Text(m_DownloadSizeText) });
    m_nChanges &= ~ASPATCHERCHANGE_DownloadSize;
  }
  if (m_nChanges & ASPATCHERCHANGE_PatchingDone) {
    // Here and in the two blocks below the bit is cleared before the signal: if the movie's
    // handler causes the same change again, the new bit survives until the next pass.
    m_nChanges &= ~ASPATCHERCHANGE_PatchingDone;
    Emit("SignalPatchingDone", { MovieValue_t::Number(m_bFailed ? 0 : 1) });
  }
  if (m_nChanges & ASPATCHERCHANGE_ValidatingDone) {
    m_nChanges &= ~ASPATCHERCHANGE_ValidatingDone;
    Emit("SignalValidatingDone", {});
  }
  if (m_nChanges & ASPATCHERCHANGE_BundleGroupsUpdated) {
    m_nChanges &= ~ASPATCHERCHANGE_BundleGroupsUpdated;
    // The update that brought the groups may have brought the text database with them (a
    // first run): the languages and the groups' names are asked again.
    BuildLanguageList();
    // Sent after the list is rebuilt, because the movie may read the languages while it handles
    // this signal.
    Emit("SignalBundleGroupsUpdated", {});
  }
}

// ---- the movie's functions ---------------------------------------------------------------------

double ASPatcher::GetProgress() {
  Guard_t guard(m_Lock);
  return m_fProgress;
}

String ASPatcher::GetTotalDownloadSize() {
  Guard_t guard(m_Lock);
  return m_DownloadSizeText;
}

bool ASPatcher::GetShowEULAFlag() {
  Guard_t guard(m_Lock);
  return m_bShowEULA;
}

String ASPatcher::GetEULAText() {
  Guard_t guard(m_Lock);
  return m_EULAText;
}

int32_t ASPatcher::GetLanguageCount() {
  Guard_t guard(m_Lock);
  return static_cast<int32_t>(m_Languages.size());
}

String ASPatcher::GetLanguageName(int32_t nIndex) {
  // A negative index becomes a very large one (-1 gives 4294967295), so the single comparison with
  // the size covers both ends. The other index functions with a signed parameter do the same.
  uint32_t nAt = static_cast<uint32_t>(nIndex);
  Guard_t guard(m_Lock);
  return nAt < m_Languages.size() ? m_Languages[nAt].first : String();
}

String ASPatcher::GetLanguageCode(int32_t nIndex) {
  uint32_t nAt = static_cast<uint32_t>(nIndex);
  Guard_t guard(m_Lock);
  return nAt < m_Languages.size() ? m_Languages[nAt].second : String();
}

int32_t ASPatcher::GetLanguageSelection() {
  Guard_t guard(m_Lock);
  return static_cast<int32_t>(m_nLanguageSelection);
}

// Choosing the present selection or an index outside the list changes nothing and writes no value.
void ASPatcher::SelectLanguage(int32_t nIndex) {
  uint32_t nAt = static_cast<uint32_t>(nIndex);
  String code;
  {
    Guard_t guard(m_Lock);
    if (nAt == m_nLanguageSelection || nAt >= m_Languages.size()) return;
    m_nLanguageSelection = nAt;
    // The code is copied under the lock, so that the write below needs neither the list nor this
    // method's hold on the lock.
    code = m_Languages[nAt].second;
  }
  DistributedValue_c::SetValue("Language", Variant(code));
}

bool ASPatcher::CheckForDirectX10Hardware() {
  // The stand-in for the Direct3D 10 hardware device: a GPU render node that opens for reading
  // and writing.
  std::vector<Platform_n::FolderEntry_s> nodes;
  // No render node at all, for instance without a graphics driver, counts as no hardware.
  if (!FindFiles("/dev/dri/renderD*", nodes)) return false;
  for (const Platform_n::FolderEntry_s& node : nodes) {
    IOFile device;
    // One usable node is enough; a node that cannot be opened, perhaps for lack of permission, is
    // passed over and the next one is tried.
    if (device.Open(IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_ExplicitPath, "/dev/dri/" + node.m_Name))
      return true;
  }
  return false;
}

int32_t ASPatcher::GetScreenResX() { return m_nScreenWidth; }
int32_t ASPatcher::GetScreenResY() { return m_nScreenHeight; }
int32_t ASPatcher::GetDisplayModeCount() { return static_cast<int32_t>(m_DisplayModes.size()); }

int32_t ASPatcher::GetDisplayModeWidth(int32_t nIndex) {
  uint32_t nAt = static_cast<uint32_t>(nIndex);
  // Returns 0 for an index outside the list, which the movie can tell from a real width.
  return nAt < m_DisplayModes.size() ? static_cast<int32_t>(m_DisplayModes[nAt].m_nWidth) : 0;
}

int32_t ASPatcher::GetDisplayModeHeight(int32_t nIndex) {
  uint32_t nAt = static_cast<uint32_t>(nIndex);
  return nAt < m_DisplayModes.size() ? static_cast<int32_t>(m_DisplayModes[nAt].m_nHeight) : 0;
}

int32_t ASPatcher::GetScreenModeSelection() {
  Guard_t guard(m_Lock);
  return static_cast<int32_t>(m_nScreenModeSelection);
}

// Works as SelectLanguage does: the index is checked and the size copied under the lock, then
// "DisplayResolution" is written after the lock is released. The value holds the size, not the
// index, so it keeps its meaning when the list differs at the next start.
void ASPatcher::SelectScreenMode(int32_t nIndex) {
  uint32_t nAt = static_cast<uint32_t>(nIndex);
  IPoint_t size;
  {
    Guard_t guard(m_Lock);
    if (nAt == m_nScreenModeSelection || nAt >= m_DisplayModes.size()) return;
    m_nScreenModeSelection = nAt;
    size = { static_cast<int32_t>(m_DisplayModes[nAt].m_nWidth), static_cast<int32_t>(m_DisplayModes[nAt].m_nHeight) };
  }
  DistributedValue_c::SetValue("DisplayResolution", Variant(size));
}

int32_t ASPatcher::GetOptionIPointX(const String& name) { return DistributedValue_c::GetValue(name).ToIPoint().m_nX; }
int32_t ASPatcher::GetOptionIPointY(const String& name) { return DistributedValue_c::GetValue(name).ToIPoint().m_nY; }

void ASPatcher::SetOptionIPoint(const String& name, int32_t nX, int32_t nY) {
  DistributedValue_c::SetValue(name, Variant(IPoint_t { nX, nY }));
}

bool ASPatcher::GetOptionBool(const String& name) { return DistributedValue_c::GetValue(name).ToBool(); }
void ASPatcher::SetOptionBool(const String& name, bool bValue) { DistributedValue_c::SetValue(name, Variant(bValue)); }
int32_t ASPatcher::GetOptionInt(const String& name) { return DistributedValue_c::GetValue(name).ToInt32(); }
void ASPatcher::SetOptionInt(const String& name, int32_t nValue) {
  DistributedValue_c::SetValue(name, Variant(nValue));
}

String ASPatcher::GetOptionString(const String& name) {
  Variant value = DistributedValue_c::GetValue(name);
  // A void value would have no useful text form, so the movie gets an empty string.
  if (value.IsVoid()) return {};
  // Strings as their plain text (a language code is "de", not "\"de\""); others in text form.
  return value.GetType() == T_STRING ? String(value.GetString()) : value.ToText();
}

void ASPatcher::SetOptionString(const String& name, const String& value) {
  DistributedValue_c::SetValue(name, Variant(value));
}

// Looks the group up afresh on each call, so an index is only good for the groups as they are now.
// It returns false when there is no local source, when the source is of another class, or when the
// index is too large; group is then untouched.
bool ASPatcher::GetBundleGroup(uint32_t nIndex, BundleGroupInfo_s& group) {
  auto* pSource = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
  if (pSource == nullptr) return false;
  std::vector<LocalRDBSource_c::BundleGroup> groups = pSource->GetBundleGroups();
  if (nIndex >= groups.size()) return false;
  group.m_Name = groups[nIndex].m_Name;
  // A group whose bundles are all required cannot be switched off: they are always kept.
  std::vector<LocalRDBSource_c::Bundle> bundles = pSource->GetBundles();
  const std::vector<String>& names = groups[nIndex].m_BundleNames;
  // all_of is true for an empty list, so without the first test a group without bundles would
  // count as mandatory. A bundle name that the source does not know counts as not required and
  // makes the group optional.
  group.m_bMandatory = !names.empty() && std::all_of(names.begin(), names.end(), [&bundles](const String& name) {
    return std::any_of(bundles.begin(), bundles.end(), [&name](const LocalRDBSource_c::Bundle& bundle) {
      return bundle.m_Name == name && bundle.m_bRequired;
    });
  });
  return true;
}

int32_t ASPatcher::GetBundleCount() {
  auto* pSource = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
  return pSource ? static_cast<int32_t>(pSource->GetBundleGroups().size()) : 0;
}

String ASPatcher::GetBundleName(uint32_t nIndex) {
  BundleGroupInfo_s group;
  if (!GetBundleGroup(nIndex, group)) return {};
  bool bNotFound = false;
  // The hash of the group's name is the text's number within the category, so renaming a group
  // also needs its text stored under the new hash.
  String text = GetText(TEXTCATEGORY_PatcherTexts, ElfHash(group.m_Name), &bNotFound);
  return bNotFound ? String() : text;
}

bool ASPatcher::IsBundleSelected(uint32_t nIndex) {
  BundleGroupInfo_s group;
  if (!GetBundleGroup(nIndex, group)) return false;
  // Comes before the stored selection, so a 0 stored for a group that has since become mandatory
  // has no effect.
  if (group.m_bMandatory) return true;
  Message selection = DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage();
  int32_t nValue = 1;
  // A group without a stored integer counts as selected, so new groups are on until the player
  // switches them off. Any stored value other than 1 counts as off.
  if (selection.FindInt(group.m_Name, nValue) < 0) nValue = 1;
  return nValue == 1;
}

bool ASPatcher::IsBundleMandatory(uint32_t nIndex) {
  BundleGroupInfo_s group;
  return GetBundleGroup(nIndex, group) && group.m_bMandatory;
}

// Reads the whole selection message, replaces one entry and writes the message back; the entries
// of the other groups are carried along. Mandatory groups and bad indexes are ignored.
void ASPatcher::ActivateBundle(uint32_t nIndex, bool bOn) {
  BundleGroupInfo_s group;
  if (!GetBundleGroup(nIndex, group) || group.m_bMandatory) return;
  Message selection = DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage();
  // The old entry is removed first, so that the group ends up with just the new value.
  selection.RemoveName(group.m_Name);
  if (selection.AddVariant(group.m_Name, Variant(static_cast<int32_t>(bOn ? 1 : 0))) < 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Could not store the selection of bundle group %s.\n", group.m_Name.c_str());
    // Only the local copy has lost its entry here; the stored selection stays as it was.
    return;
  }
  DistributedValue_c::SetValue(BUNDLEGROUPS_SelectionName, Variant(selection));
}

void ASPatcher::Cancel() { m_pWindow->PostClose(); }

// The licence flag is cleared and the client released before the close is posted, so both are
// settled by the time the window handles the message.
void ASPatcher::StartGame() {
  SetShowEULAFlag(false);
  ProcessValues_n::SetHoldClientLaunch(false);
  m_pWindow->PostClose();
}

void ASPatcher::ShowExternalURL(const String& url) {
  // The address comes from the movie and goes to the desktop's opener, which handles other schemes
  // too, such as "file:". Anything but the two web schemes is ignored without a log line.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return;
  if (!Platform_n::OpenUrl(url)) dbPrint(DBLEVEL_Warning, kCategory, "Could not open %s\n", url.c_str());
}

void ASPatcher::BeginMoveWindow() { m_pWindow->BeginMove(); }
void ASPatcher::EndMoveWindow() { m_pWindow->EndMove(); }
void ASPatcher::MoveWindow(int32_t nDeltaX, int32_t nDeltaY) { m_pWindow->MoveBy(nDeltaX, nDeltaY); }
void ASPatcher::MinimizeWindow() { m_pWindow->Minimize(); }

void ASPatcher::ValidateRDB(bool bCompact) {
  // Only leaves a request with the patch thread; the validation does not run inside this call.
  // Without a patch thread nothing happens.
  if (PatchThread_c* pThread = PatchThread_c::GetInstance()) pThread->RequestValidation(bCompact);
}

void ASPatcher::RestartDownload() {
  // Done even without a patch thread, so the movie still sees the status return to 0. Clearing it
  // before the request keeps this call from wiping a status that the restarted download sets.
  ClearRDBStatus();
  if (PatchThread_c* pThread = PatchThread_c::GetInstance()) pThread->RequestRestartDownload();
}

String ASPatcher::GetPatchNotes() {
  Guard_t guard(m_Lock);
  return m_PatchNotes;
}

bool ASPatcher::IsEULARequested() {
  Guard_t guard(m_Lock);
  return m_bEULARequested;
}
