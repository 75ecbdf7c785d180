/*
 * Holds the texts of one language at a time and answers lookups by category and number. Start-up
 * reads the language files, chooses a language and loads its categories from the resource store or
 * from loose files; the loaded blocks own the characters and the text records point into them.
 * Lookups meet in one search function, which loads categories when no block is present, decrypts a
 * text once a key arrives and reports what is missing. A single recursive mutex guards the shared
 * state, and language observers run after it is released. The free functions at the end forward to
 * one process-wide object, and the patcher texts fall back to a built-in English table.
 */
#include "text/TextDatabase.h"

#include "text/PatcherTexts.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "core/Assert.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"
#include "crash/CallStack.h"
#include "crash/HTTPSubmit.h"
#include "rdb/store/ResourceManager.h"

namespace {

constexpr const char* kCategory = "LDB";

// One text of the current language.
struct TextRecord_s {
  // Not owned: the bytes belong to an entry of m_Blocks, so texts and blocks must be dropped
  // together. Decrypting and stripping write through this pointer, in place.
  char* m_pText { nullptr };  // inside a loaded data block
  // Shrinks when padding or bracketed parts are removed; the characters need not end with a zero,
  // so read them with this length.
  uint32_t m_nLength { 0 };
  // Set once from the block size and passed to DecryptText next to the length; it does not shrink
  // with m_nLength.
  uint32_t m_nAvailable { 0 };  // bytes from m_pText to the end of its block
  uint32_t m_nFlags { 0 };
  // While this is set, m_Segments is empty and both text getters return an empty string. Find
  // clears it after decrypting.
  bool m_bEncrypted { false };
  bool m_bStrip { false };
  // Built by MakePlain and rendered by GetText; GetReferenceText ignores them and returns the
  // characters themselves.
  std::vector<TextSegment_s> m_Segments;
};

using TextKey_t = std::pair<uint32_t, uint32_t>;

// Public methods take m_Lock themselves. Private ones expect it to be held, except
// NotifyLanguageChange, which has to be called without it.
class TextDatabase_c {
 public:
  TextDatabase_c() { FillCategoryNames(); }

  int Init(const String& baseFolder);
  void Shutdown();
  int SetLanguage(const String& code);
  String GetLanguageCode();
  std::vector<TextLanguage_s> GetLanguages();
  String GetText(uint32_t nCategory, uint32_t nNumber, bool* pNotFound);
  String GetReferenceText(uint32_t nCategory, uint32_t nNumber, const String& keyName, uint32_t nFlags,
                          const String& keyString);
  uint32_t CategoryByName(const String& name);
  String GetLastError();
  void SetNameProviders(const TextNameProvider_s& name, const TextNameProvider_s& npcName);
  int AddObserver(TextLanguageObserver_t observer);
  void RemoveObserver(int nHandle);

 private:
  // Lock held by the callers of the functions below.
  void FillCategoryNames();
  int SetLanguageLocked(const String& code, String& oldCode);
  int LoadCategories();
  int LoadCategory(uint32_t nCategory);
  int LoadCategoryFile(const String& fileName);
  bool LoadCategoryResource(uint32_t nCategory, int& nResult);
  int AddCategory(const uint8_t* pData, size_t nSize);
  void MakePlain(TextRecord_s& record);
  TextRecord_s* Find(uint32_t nCategory, uint32_t nNumber, const String& keyName, uint32_t nFlags,
                     const String& keyString, bool* pNotFound);
  void ReportMissing(uint32_t nCategory, uint32_t nNumber, const String& keyName);
  void NotifyLanguageChange(const String& newCode, const String& oldCode);

  // Recursive because code called with the lock held, such as a missing-text sender, may look up a
  // text on the same thread; a plain mutex would deadlock there.
  std::recursive_mutex m_Lock;
  // Guarded by m_Lock
  String m_BaseFolder;
  // Read in Init. When true, LoadCategory tries the loose file before the resource store,
  // otherwise the other way round.
  bool m_bOverride { false };
  // Keyed by the code inside the language file, not by the file name; of two files with the same
  // code the one read last stays.
  std::map<String, LanguageEntry_s> m_Languages;
  // A copy of the chosen entry, so the lookups do not depend on m_Languages. An empty code means
  // that no language has been chosen yet.
  LanguageEntry_s m_Current;
  std::map<TextKey_t, TextRecord_s> m_Texts;
  // Owns the characters of all records. Being empty is also the signal for Find to load the
  // categories of the current language.
  std::vector<std::unique_ptr<char[]>> m_Blocks;
  std::map<String, uint32_t> m_CategoryNames;
  TextNameProvider_s m_Name;
  TextNameProvider_s m_NpcName;
  // Keys already logged as missing. A language change keeps them, so a text missing in two
  // languages is logged once; Shutdown clears them.
  std::set<TextKey_t> m_Reported;
  String m_LastError;
  int m_nDeveloperUniverse { -1 };  // -1: not read yet
  // Shutdown leaves these registered, so handles given out earlier stay valid across a new Init.
  std::map<int, TextLanguageObserver_t> m_Observers;
  int m_nNextObserver { 1 };
};

// Created by the first caller; C++ guarantees that concurrent first calls build one object. It is
// not deleted, so code that runs during process exit can still look texts up.
TextDatabase_c& Database() {
  static TextDatabase_c* s_pDatabase = new TextDatabase_c;  // used until the process ends
  return *s_pDatabase;
}

// Atomic because SetMissingTextSender writes it without taking m_Lock. Null selects
// SendReportInBackground.
std::atomic<TextDatabase_n::MissingTextSender_t> s_pMissingTextSender { nullptr };

// Assigns through operator[], so a name that CategoryByName has entered with 0 gets its number
// back when it is in this table. Several names may share a number, as the three for 100 do.
void FillCategoryNameTable(std::map<String, uint32_t>& names) {
  static const std::pair<const char*, uint32_t> kNames[] = {
    { "Common", 100 }, { "GenericGUI", 100 }, { "ItemInfoGUI", 100 },      { "LoginProblems", 105 }, { "Days", 150 },
    { "Months", 151 }, { "Patcher", 14000 },  { "SimpleSettings", 14500 }, { "Chatserver", 20000 },
  };
  for (const auto& [pzName, nNumber] : kNames) names[pzName] = nNumber;
}

void TextDatabase_c::FillCategoryNames() { FillCategoryNameTable(m_CategoryNames); }

// ---- initialisation and languages --------------------------------------------------------------

int TextDatabase_c::Init(const String& baseFolder) {
  // Holds the latest failure, not the first: a bad language file sets TEXTERROR_CannotRead, and a
  // language or category error replaces it. Loading continues after each of these, so a nonzero
  // result can come with usable texts.
  int nResult = 0;
  String oldCode, newCode;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    m_BaseFolder = baseFolder;
    m_bOverride = DistributedValue_c::GetValue("tdbc_override").ToBool();

    std::vector<Platform_n::FolderEntry_s> files;
    (void)FindFiles(m_BaseFolder + "text/*.tdbl", files);
    for (const Platform_n::FolderEntry_s& file : files) {
      if (file.m_bIsFolder) continue;
      String path = m_BaseFolder + "text/" + file.m_Name;
      IOBuffer buffer;
      LanguageEntry_s entry;
      // Parsing is reached only after a successful load. A failure of either drops this one file
      // and the loop goes on, so the other languages remain available.
      if (!IOBuffer::LoadFile(buffer, path.c_str(), false) ||
          ParseLanguageFile(buffer.GetData(), static_cast<size_t>(buffer.GetSize()), entry) != TEXTERROR_None) {
        dbPrint(DBLEVEL_Error, kCategory, "Language file %s cannot be used; it is deleted.\n", path.c_str());
        (void)DeleteFile(IOFILEFLAG_Read, path.c_str());
        nResult = TEXTERROR_CannotRead;
        continue;
      }
      // Copied before the move, since the log line below still needs the code when entry has been
      // moved from.
      String code = entry.m_Code;
      m_Languages[code] = std::move(entry);
      dbPrint(DBLEVEL_Detail2, kCategory, "LanguageEntry loaded for code %s.\n", code.c_str());
    }
    dbPrint(DBLEVEL_Detail2, kCategory, "Loaded %d language entries.\n", static_cast<int>(m_Languages.size()));

    // Set up front because SetLanguageLocked writes oldCode only when it really switches. With a
    // failed or unneeded switch, old and new code are then equal and no observer is called.
    oldCode = m_Current.m_Code;
    int nLanguage = 0;
    if (DistributedValue_c::ValueExists("Language")) {
      nLanguage = SetLanguageLocked(DistributedValue_c::GetValueText("Language"), oldCode);
      // Example for a first start with "Language" set to "de" and only English present: the first
      // attempt fails and leaves oldCode empty, the second selects "en" and returns 0. Init then
      // reports no language error, and the notification sets "Language" to "en".
      if (nLanguage != 0) {
        dbPrint(DBLEVEL_Important, kCategory, "SetTextLanguage failed: falling back to English.\n");
        nLanguage = SetLanguageLocked("en", oldCode);
      }
    } else {
      nLanguage = SetLanguageLocked("en", oldCode);
    }
    if (nLanguage != 0) nResult = nLanguage;
    newCode = m_Current.m_Code;
    // Loaded at once here, whereas SetLanguage leaves loading to the next lookup.
    if (int nLoad = LoadCategories(); nLoad != 0) nResult = nLoad;
    FillCategoryNames();
  }
  // Placed after the block so that the guard is gone before observers run.
  if (newCode != oldCode) NotifyLanguageChange(newCode, oldCode);
  return nResult;
}

// Returns the object to a state from which Init can run again: with the current code empty, the
// next Init treats its language as new and notifies. The base folder, the override setting and the
// observers are kept.
void TextDatabase_c::Shutdown() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_Texts.clear();
  m_Blocks.clear();
  m_Languages.clear();
  m_Current = LanguageEntry_s();
  // Clearing before refilling also removes the unknown names that CategoryByName entered.
  m_CategoryNames.clear();
  FillCategoryNames();
  m_Reported.clear();
  m_LastError.clear();
  m_Name = {};
  m_NpcName = {};
  m_nDeveloperUniverse = -1;
}

int TextDatabase_c::SetLanguageLocked(const String& code, String& oldCode) {
  // Choosing the current language again succeeds without discarding the loaded texts. The test for
  // an empty current code makes an empty request before the first choice go through the search
  // instead of counting as success.
  if (!m_Current.m_Code.empty() && code == m_Current.m_Code) return 0;
  auto it = m_Languages.find(code);
  if (it == m_Languages.end()) {
    // Before the first update brings the texts every language is missing; the English defaults
    // serve meanwhile. Routine: for the log alone.
    dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, kCategory, "Could not find language with code %s.\n", code.c_str());
    return TEXTERROR_UnknownLanguage;
  }
  // Reached only once the new language is known to exist, so a failed request leaves the current
  // language, its texts and the caller's oldCode untouched.
  oldCode = m_Current.m_Code;
  m_Current = it->second;
  // Records point into the blocks, so both go together. The empty m_Blocks makes the next Find
  // load the new language.
  m_Texts.clear();
  m_Blocks.clear();
  return 0;
}

int TextDatabase_c::SetLanguage(const String& code) {
  String oldCode, newCode;
  int nResult;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Gives oldCode a value for the paths on which SetLanguageLocked does not write it; without a
    // change the comparison below then finds equal codes.
    oldCode = m_Current.m_Code;
    nResult = SetLanguageLocked(code, oldCode);
    newCode = m_Current.m_Code;
  }
  if (nResult == 0 && newCode != oldCode) NotifyLanguageChange(newCode, oldCode);
  return nResult;
}

void TextDatabase_c::NotifyLanguageChange(const String& newCode, const String& oldCode) {
  // Outside the lock: the named value's observers run on this thread and may look texts up.
  DistributedValue_c::SetValue("Language", Variant(newCode));
  // Works on a copy, so an observer may add or remove observers without disturbing the loop. An
  // observer removed during the round can still be called from the copy.
  std::map<int, TextLanguageObserver_t> observers;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    observers = m_Observers;
  }
  for (auto& [nHandle, observer] : observers) observer(newCode, oldCode);
}

String TextDatabase_c::GetLanguageCode() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return m_Current.m_Code;
}

std::vector<TextLanguage_s> TextDatabase_c::GetLanguages() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  std::vector<TextLanguage_s> languages;
  for (const auto& [code, entry] : m_Languages) {
    languages.push_back({ entry.m_Code, entry.m_DisplayName, entry.m_SecondName, entry.m_FourthName });
  }
  return languages;
}

int TextDatabase_c::AddObserver(TextLanguageObserver_t observer) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // Handles count up from 1 and are not reused, so a stale handle cannot remove a later observer.
  int nHandle = m_nNextObserver++;
  m_Observers[nHandle] = std::move(observer);
  return nHandle;
}

void TextDatabase_c::RemoveObserver(int nHandle) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_Observers.erase(nHandle);
}

// GetText passes the providers on at every rendering, so a change shows at the next lookup without
// reloading anything.
void TextDatabase_c::SetNameProviders(const TextNameProvider_s& name, const TextNameProvider_s& npcName) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_Name = name;
  m_NpcName = npcName;
}

// ---- loading categories ------------------------------------------------------------------------

int TextDatabase_c::LoadCategories() {
  // A failing category does not stop the others; the result is the code of the last one that
  // failed, or 0.
  int nResult = 0;
  for (const auto& [nCategory, nInstance] : m_Current.m_Categories) {
    if (int nLoad = LoadCategory(nCategory); nLoad != 0) nResult = nLoad;
  }
  return nResult;
}

int TextDatabase_c::LoadCategory(uint32_t nCategory) {
  // The base folder must end with a separator, as "text/" is appended directly. Category 100 in
  // "en" gives "text/en/00000100.tdbc" below it.
  String fileName =
      StringPrintf("%stext/%s/%08d.tdbc", m_BaseFolder.c_str(), m_Current.m_Code.c_str(), static_cast<int>(nCategory));
  int nResult = TEXTERROR_CategoryMissing;
  if (!m_bOverride) {
    // When the store gives no usable data the loose file decides the result, so a parse error of
    // the resource is replaced by the outcome of the file.
    if (!LoadCategoryResource(nCategory, nResult)) nResult = LoadCategoryFile(fileName);
  } else {
    nResult = LoadCategoryFile(fileName);
    if (nResult != 0) {
      // A separate variable keeps the error of the file: if the resource fails too, the caller
      // still gets the file's code.
      int nResourceResult = nResult;
      if (LoadCategoryResource(nCategory, nResourceResult)) nResult = 0;
    }
  }
  if (nResult != 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Loading category %u failed with errorcode: %d.\n", nCategory, nResult);
  }
  return nResult;
}

// Returns true only when the category has been added. Without a store, an entry for the category
// or a loadable resource it returns false and leaves nResult alone; a parse error is passed out
// through nResult.
bool TextDatabase_c::LoadCategoryResource(uint32_t nCategory, int& nResult) {
  if (GetResourceManager() == nullptr) return false;
  auto it = m_Current.m_Categories.find(nCategory);
  if (it == m_Current.m_Categories.end()) return false;
  ResourceID_t id(TEXTRESOURCE_Type, it->second);
  ResourceBufferHolder_c buffer;
  if (!LoadResourceSync(id, *buffer)) return false;
  size_t nSize = static_cast<size_t>(buffer->GetSize());
  // Has to come before the subtraction below: both sizes are unsigned, so a buffer one byte
  // shorter than the prefix would give a huge length. Bad content marks the resource as broken,
  // while a failed load does not.
  if (nSize < TEXTRESOURCE_SkippedPrefix) {
    (void)MarkResourceBroken(id);
    return false;
  }
  int nParse = AddCategory(buffer->GetData() + TEXTRESOURCE_SkippedPrefix, nSize - TEXTRESOURCE_SkippedPrefix);
  if (nParse != 0) {
    (void)MarkResourceBroken(id);
    nResult = nParse;
    return false;
  }
  nResult = 0;
  return true;
}

int TextDatabase_c::LoadCategoryFile(const String& fileName) {
  IOBuffer buffer;
  // A file that cannot be loaded counts as a missing category and is left alone; deletion below is
  // for files that load but do not parse.
  if (!IOBuffer::LoadFile(buffer, fileName.c_str(), false)) return TEXTERROR_CategoryMissing;
  int nResult = AddCategory(buffer.GetData(), static_cast<size_t>(buffer.GetSize()));
  if (nResult != 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Category file %s cannot be used; it is deleted.\n", fileName.c_str());
    (void)DeleteFile(IOFILEFLAG_Read, fileName.c_str());
  }
  return nResult;
}

int TextDatabase_c::AddCategory(const uint8_t* pData, size_t nSize) {
  CategoryData_s category;
  // Parsing fills a local object first, so bad data leaves m_Texts and m_Blocks unchanged.
  int nResult = ParseCategoryData(pData, nSize, category);
  if (nResult != 0) return nResult;
  // Taken before the block is moved into m_Blocks. Moving a unique_ptr does not move the array, so
  // the record pointers stay valid.
  char* pBlock = category.m_pBlock.get();
  bool bFileStrip = (category.m_nFileFlags & TEXTFILEFLAG_Strip) != 0;
  bool bStripList = m_Current.m_StripList.count(category.m_nCategory) != 0;
  for (const CategoryText_s& text : category.m_Texts) {
    TextRecord_s record;
    record.m_pText = pBlock + text.m_nOffset;
    record.m_nLength = text.m_nLength;
    // For a block of 4096 bytes and an offset of 4000 this is 96. It relies on offsets within the
    // block, since the unsigned difference would wrap otherwise.
    record.m_nAvailable = category.m_nBlockSize - text.m_nOffset;
    record.m_nFlags = text.m_nFlags;
    record.m_bEncrypted = (category.m_nFileFlags & TEXTFILEFLAG_Encrypted) != 0;
    // Stripping is requested either by the data itself or by the current language for the whole
    // category.
    record.m_bStrip = bFileStrip || bStripList;
    // Encrypted characters cannot be stripped or split yet; Find does that after decrypting.
    if (!record.m_bEncrypted) MakePlain(record);
    // Stored under the category number found in the data, not the one that was requested. The
    // block of a replaced record stays in m_Blocks.
    m_Texts[{ category.m_nCategory, text.m_nNumber }] = std::move(record);  // a later file wins
  }
  m_Blocks.push_back(std::move(category.m_pBlock));
  return 0;
}

// Strips first, because the segments must be built from the shortened text. Needs readable
// characters, so it runs at loading for plain texts and after decryption for the others.
void TextDatabase_c::MakePlain(TextRecord_s& record) {
  if (record.m_bStrip) {
    record.m_nLength = static_cast<uint32_t>(StripBracketedParts(record.m_pText, record.m_nLength));
  }
  record.m_Segments = SplitTextSegments(std::string_view(record.m_pText, record.m_nLength));
}

// ---- lookup ------------------------------------------------------------------------------------

TextRecord_s* TextDatabase_c::Find(uint32_t nCategory, uint32_t nNumber, const String& keyName, uint32_t nFlags,
                                   const String& keyString, bool* pNotFound) {
  // Done before the search, so the error text and the missing-text report also name the common
  // category instead of the requested one.
  if (m_Current.m_RedirectList.count(nCategory) != 0) nCategory = TEXTCATEGORY_Common;
  // If no category could be loaded, m_Blocks stays empty and the next lookup tries again, which
  // lets texts that arrive later be found without another Init.
  if (m_Blocks.empty()) (void)LoadCategories();
  auto it = m_Texts.find({ nCategory, nNumber });
  if (it != m_Texts.end()) {
    TextRecord_s& record = it->second;
    // Without a key of the expected length the record is still returned, but encrypted; callers
    // must test the flag before they use the characters.
    if (record.m_bEncrypted && keyString.size() == TEXTKEY_Length) {
      uint32_t aKey[4];
      TextKeyToWords(keyString, aKey);
      // Overwrites the stored characters, so this may happen only once per record. For a text of
      // 13 characters stored in 16 bytes, the line after it cuts the length from 16 to 13.
      DecryptText(record.m_pText, record.m_nLength, record.m_nAvailable, aKey);
      // Encrypted texts are padded to whole blocks with zero bytes; the text ends at the first.
      record.m_nLength = static_cast<uint32_t>(strnlen(record.m_pText, record.m_nLength));
      // Prevents a second decryption of what is now plain text. From here on, lookups without a
      // key get the text as well.
      record.m_bEncrypted = false;
      MakePlain(record);
    }
    // Flags accumulate: those of each reference stay on the record for later lookups.
    record.m_nFlags |= nFlags;
    // Points into m_Texts, so it must not be used after the lock is released or the texts are
    // cleared.
    return &record;
  }
  m_LastError = StringPrintf("LDB: (%u:%u) not found", nCategory, nNumber);
  // A caller that passes pNotFound handles the gap itself, so nothing is logged or sent. The flag
  // is not set to false on success, so the caller has to initialise it.
  if (pNotFound) {
    *pNotFound = true;
  } else {
    ReportMissing(nCategory, nNumber, keyName);
  }
  return nullptr;
}

String TextDatabase_c::GetText(uint32_t nCategory, uint32_t nNumber, bool* pNotFound) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  TextRecord_s* pRecord = Find(nCategory, nNumber, {}, 0, {}, pNotFound);
  // An encrypted text gives an empty string without setting *pNotFound: it exists but cannot be
  // read here, as this function has no key to pass on.
  if (!pRecord || pRecord->m_bEncrypted) return {};
  return RenderTextSegments(pRecord->m_Segments, m_Name, m_NpcName);
}

String TextDatabase_c::GetReferenceText(uint32_t nCategory, uint32_t nNumber, const String& keyName, uint32_t nFlags,
                                        const String& keyString) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // Passing nullptr makes a missing text go through ReportMissing, with keyName as the token of
  // the report.
  TextRecord_s* pRecord = Find(nCategory, nNumber, keyName, nFlags, keyString, nullptr);
  if (!pRecord || pRecord->m_bEncrypted) return {};
  // Copies the characters while the lock is held, so the result survives a language change.
  return String(pRecord->m_pText, pRecord->m_nLength);
}

String TextDatabase_c::GetLastError() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return m_LastError;
}

uint32_t TextDatabase_c::CategoryByName(const String& name) {
  uint32_t nCategory = 0;
  String errorText;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    bool bDigits = !name.empty() && name.find_first_not_of("0123456789") == String::npos;
    if (bDigits) {
      // "105" runs through 1, 10 and 105. The arithmetic is modulo 2^32, so "4294967396" gives
      // 100.
      for (char c : name) nCategory = nCategory * 10u + static_cast<uint32_t>(c - '0');
    } else {
      nCategory = m_CategoryNames[name];  // an unknown name is entered with 0
    }
    // Zero stands for "not found", so the name "0" takes the failure path like an unknown name.
    if (nCategory != 0) return nCategory;
    m_LastError = StringPrintf("LDB: category %s not found\n", name.c_str());
    errorText = m_LastError;
  }
  // Built from a local copy of the error text, so the assertion can run after the lock is released
  // and does not hold up lookups on other threads.
  String expression = "false\n" + errorText + "\n";
  AssertFailed(expression.c_str(), "ldbface", 1226, ASSERTFLAG_Silent);
  return 0;
}

// ---- missing-text report -----------------------------------------------------------------------

void TextDatabase_c::ReportMissing(uint32_t nCategory, uint32_t nNumber, const String& keyName) {
  // insert tells whether the key is new. The check comes before the log line, so repeated lookups
  // of the same gap, for instance from a window that redraws, cost no more than this.
  if (!m_Reported.insert({ nCategory, nNumber }).second) return;
  dbPrint(DBLEVEL_Error, kCategory, "%s.\n", m_LastError.c_str());
  // The setting is read at the first gap and kept until Shutdown. Outside a developer universe the
  // log line above is the whole report.
  if (m_nDeveloperUniverse < 0) m_nDeveloperUniverse = cfg::GetBool("IsDeveloperUniverse") ? 1 : 0;
  if (m_nDeveloperUniverse == 0) return;

  auto pReport = std::make_unique<HTTPSubmit_c>();
  // Joins both numbers into one identifier: category 100 and number 5 give 6553605. Numbers of
  // 65536 or more, as key hashes can be, run into the category part, so the exact values follow as
  // separate fields.
  pReport->BeginReport("LDBError", "", StringPrintf("%u", nCategory * 65536u + nNumber), "");
  pReport->AddField(StringPrintf("%u", nCategory), "Category");
  pReport->AddField(StringPrintf("%u", nNumber), "Instance");
  pReport->AddField(keyName, "Token");
  pReport->AddField(m_LastError, "Error");
  // The dataset field is added only when a resource manager exists; the report goes out without it
  // otherwise.
  if (GetResourceManager() != nullptr) {
    pReport->AddField(StringPrintf("%s/%s/", GetServerDatasetName().c_str(), GetServerHostName().c_str()), "DataSet");
  }
  pReport->AddField(cfg::GetString("UniverseAddr"), "Universe");
  if (DistributedValue_c::ValueExists("Login_UserName")) {
    pReport->AddField(DistributedValue_c::GetValueText("Login_UserName"), "LoginName");
  }
  // Results are ignored, so a file that cannot be added does not stop the report.
  for (const char* pzFile : { "Version.txt", "log_client.txt", "CheckoutTime.txt", "Ashkarra.log", "ClientLog.txt",
                              "LocalConfig.xml", "RevisionPoint.txt" }) {
    (void)pReport->AddFile(pzFile, 10000);
  }
  (void)pReport->AddFile("dxdiag.txt", 0);
  uint64_t aFrames[256];
  int nFrames = vxCallstack_n::CaptureCallStack(aFrames, 256);
  String stack;
  // Leaves out the first three captured frames: with five frames, those at index 3 and 4 are
  // listed, and with three or fewer the buffer is empty.
  for (int i = 3; i < nFrames; ++i) stack += StringPrintf("%08llx\n", static_cast<unsigned long long>(aFrames[i]));
  (void)pReport->AddBuffer(stack.data(), stack.size(), "RawCallstack.txt", 0);

  // Loaded once, so the test and the call use the same pointer even if another thread changes the
  // sender meanwhile. The sender takes ownership of the report and runs with m_Lock held.
  TextDatabase_n::MissingTextSender_t pSender = s_pMissingTextSender.load();
  if (pSender) {
    pSender(std::move(pReport));
  } else {
    SendReportInBackground(std::move(pReport));
  }
}

// ---- the English defaults of the patcher texts -------------------------------------------------

struct DefaultText_s {
  uint32_t m_nNumber;
  const char* m_pzText;
};

// Entries with %s or %d are format strings, so a change must keep the number, order and types of
// their placeholders. The table is searched from the top by number, so its order is free as long
// as no number occurs twice.
constexpr DefaultText_s kStatusTexts[] = {
  { PATCHERTEXT_UpToDate, "Ashkarra is now up-to-date." },
  { PATCHERTEXT_DownloadingFullHashIndex, "Downloading full resource database hashes..." },
  { PATCHERTEXT_DownloadingHashIndexDiff, "Downloading RDB hash updates..." },
  { PATCHERTEXT_DownloadingPatchInfo, "Downloading patch information..." },
  { PATCHERTEXT_DownloadingPatcher, "Downloading latest Ashkarra Update Manager..." },
  { PATCHERTEXT_ImportingHashes, "Importing existing RDB hashes..." },
  { PATCHERTEXT_PatchingLooseFiles, "Patching local files..." },
  { PATCHERTEXT_PatchingResources, "Patching resource database..." },
  { PATCHERTEXT_ProcessingHashes, "Processing resource database hashes..." },
  { PATCHERTEXT_ScanningLooseFiles, "Scanning local files..." },
  { PATCHERTEXT_Starting, "Starting" },
  { PATCHERTEXT_ImportingPrepatches, "Importing prepatches..." },
  { PATCHERTEXT_NoConnection, "Fatal Error: Could not connect to patch server." },
  { PATCHERTEXT_BadFileList, "Fatal Error: Downloaded file hashes have an invalid file header." },
  { PATCHERTEXT_FileListFailed, "Fatal Error: Failed to download file hashes from the server." },
  { PATCHERTEXT_HashIndexDiffFailed, "Fatal Error: Failed to download hash updates from the server." },
  { PATCHERTEXT_PatcherFailed, "Fatal Error: Failed to download latest Ashkarra Update Manager." },
  { PATCHERTEXT_PatchInfoFailed, "Fatal Error: Failed to download patch information file." },
  { PATCHERTEXT_LocalConfigFailed, "Fatal Error: Failed to download updated LocalConfig.xml." },
  { PATCHERTEXT_IndexUpdateFailed, "Fatal Error: Failed to update resource database indices." },
  { PATCHERTEXT_HashImportFailed, "Fatal Error: Failed to import resource database hashes correctly." },
  { PATCHERTEXT_HashMergeFailed, "Fatal Error: Failed to merge resource database hash updates." },
  { PATCHERTEXT_BadRDBHashSize, "Fatal Error: 'RDBhash' key in patch information has an invalid size." },
  { PATCHERTEXT_HashIndexNotFound, "Fatal Error: Resource database hash file not found on server." },
  { PATCHERTEXT_NoRDBHash, "Fatal Error: Unable to find 'RDBHash' key in patch information file." },
  { PATCHERTEXT_NoRootHash, "Fatal Error: Unable to locate 'Roothash' key in patch information." },
  { PATCHERTEXT_UnsupportedFileList, "Fatal Error: Unsupported file hash format." },
  { PATCHERTEXT_HashIndexFailed, "Fatal Error: Failed to download resource database hash file from the server." },
  { PATCHERTEXT_ResourcesIncomplete,
    "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager." },
  { PATCHERTEXT_OutOfDiskSpace, "Fatal Error: Out of disk space." },
  { PATCHERTEXT_BundleGroupsNotFound, "Fatal Error: Bundle groups file not found on server." },
  { PATCHERTEXT_BundleGroupsFailed, "Fatal Error: Failed to download bundle groups file from the server." },
  { PATCHERTEXT_BundleGroupsUnreadable, "Fatal Error: Failed to load bundle groups file correctly." },
  { PATCHERTEXT_LooseFileFailed, "Fatal Error: Failed to download %s from the server." },
  { PATCHERTEXT_InsecureConnection,
    "Fatal Error: The connection to the patch server was refused for security reasons: its "
    "certificate could not be verified." },
  { PATCHERTEXT_ConfigMissing, "Unable to locate LocalConfig.xml in the client's installation folder." },
  { PATCHERTEXT_OtherInstanceRunning,
    "Another Ashkarra program instance has been detected running.\n\nAshkarra only supports a single session on a "
    "machine at any given time." },
  { PATCHERTEXT_DisplayDepth,
    "Ashkarra Update Manager requires a 32-bit display depth.\n\nPlease change your display settings and try "
    "again.\n(This should really ask whether the user wants to have their settings changed automatically.)" },
  { PATCHERTEXT_CrashDetectedTitle, "Ashkarra Crash Detected" },
  { PATCHERTEXT_CrashDetectedQuestion,
    "It is highly recommended you check your resource database for errors.\n\nWould you like to run the "
    "verification procedure now?" },
  { PATCHERTEXT_AlreadyRunning,
    "This install of Ashkarra is already running.\n\nAshkarra only supports running multiple sessions from "
    "different installation folders." },
  { PATCHERTEXT_RemoteSession,
    "The Ashkarra Update Manager does not support running under a remote desktop connection.\n\nAshkarra will "
    "continue to be updated in the background, and you will be able to view the status when you return to your "
    "PC." },
  { PATCHERTEXT_DownloadedOf, "Downloaded %s of %s" },
  { PATCHERTEXT_Speed, "(%s/s)" },
  { PATCHERTEXT_RetryWait, "Retrying %s: attempt %d of %d in %d s" },
  { PATCHERTEXT_Play, "Play" },
  { PATCHERTEXT_Cancel, "Cancel" },
  { PATCHERTEXT_Account, "Account" },
  { PATCHERTEXT_Support, "Support" },
  { PATCHERTEXT_Settings, "Settings" },
  { PATCHERTEXT_Accept, "I Accept" },
  { PATCHERTEXT_NotAccepted, "Not accepted" },
  { PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager" },
  { PATCHERTEXT_RemoteSessionTitle, "Remote Session Detected..." },
  { PATCHERTEXT_DownloadingPatchNotes, "Downloading latest patch notes..." },
  { PATCHERTEXT_PatchNotesFailed, "Unable to download patch notes." },
};

}  // namespace

// ---- public interface --------------------------------------------------------------------------

int InitTextDatabase(const String& baseFolder) { return Database().Init(baseFolder); }
void ShutdownTextDatabase() { Database().Shutdown(); }
int SetTextLanguage(const String& code) { return Database().SetLanguage(code); }
String GetTextLanguageCode() { return Database().GetLanguageCode(); }
std::vector<TextLanguage_s> GetTextLanguages() { return Database().GetLanguages(); }
int AddTextLanguageObserver(TextLanguageObserver_t observer) { return Database().AddObserver(std::move(observer)); }
void RemoveTextLanguageObserver(int nHandle) { Database().RemoveObserver(nHandle); }
String GetText(uint32_t nCategory, uint32_t nNumber, bool* pNotFound) {
  return Database().GetText(nCategory, nNumber, pNotFound);
}
// A missing text is neither logged nor sent, though it does set the last error. An encrypted text
// returns true with an empty out.
bool LookupText(uint32_t nCategory, uint32_t nNumber, String& out) {
  bool bNotFound = false;
  out = Database().GetText(nCategory, nNumber, &bNotFound);
  return !bNotFound;
}
String GetReferenceText(uint32_t nCategory, uint32_t nNumber, const String& keyName, uint32_t nFlags,
                        const String& keyString) {
  return Database().GetReferenceText(nCategory, nNumber, keyName, nFlags, keyString);
}
uint32_t CategoryByName(const String& name) { return Database().CategoryByName(name); }
String GetTextLastError() { return Database().GetLastError(); }
void SetTextNameProviders(const TextNameProvider_s& name, const TextNameProvider_s& npcName) {
  Database().SetNameProviders(name, npcName);
}

namespace TextDatabase_n {

// Returns null for an unknown number, which lets a caller tell a gap from a text. The two texts
// after the loop are addressed by the hash of their key name, as TextByKey does, and so have no
// entry in the table.
const char* FindStatusTextDefault(uint32_t nNumber) {
  for (const DefaultText_s& entry : kStatusTexts) {
    if (entry.m_nNumber == nNumber) return entry.m_pzText;
  }
  if (nNumber == ElfHash("initFailBody")) return "Failed to initialize GUI";
  if (nNumber == ElfHash("initFailTitle")) return "Initialization Error";
  return nullptr;
}

// Never returns null: 0 gives an empty string and an unknown number gives "Text not found".
const char* GetStatusTextDefault(uint32_t nNumber) {
  if (nNumber == 0) return "";
  const char* pzText = FindStatusTextDefault(nNumber);
  return pzText ? pzText : "Text not found";
}

// The database comes first and the English default is used only when the text is missing there, so
// the patcher has texts before any language file exists. Number 0 means no text and skips the
// lookup.
String GetPatcherText(uint32_t nNumber) {
  if (nNumber == 0) return {};
  bool bNotFound = false;
  String text = Database().GetText(TEXTCATEGORY_PatcherTexts, nNumber, &bNotFound);
  return bNotFound ? String(GetStatusTextDefault(nNumber)) : text;
}

// With no stored text, "initFailBody" hashes to a number that FindStatusTextDefault knows and
// yields "Failed to initialize GUI".
String TextByKey(std::string_view keyName) { return GetPatcherText(ElfHash(keyName)); }

// Passing null restores the default background sending. Reports already handed over are not
// affected.
void SetMissingTextSender(MissingTextSender_t pSender) { s_pMissingTextSender.store(pSender); }

}  // namespace TextDatabase_n
