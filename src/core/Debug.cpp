// The log facility: filter, line building, repeat folding, routing, the recent-error ring and
// the configuration (modules "CoreDebug/dbPrint" and "CoreDebug/dbConfig").
//
// Locking: the output lock (re-entrant) guards the line buffers, the fold state, the log file
// and the ring, and every read of the configuration made while printing. The config lock
// serialises the writers of the configuration; a writer takes the config lock first and then
// the output lock around each change, so a line is always built from one consistent
// configuration. dbPrint never takes the config lock, which keeps the order config -> output
// free of cycles even when a configuration load logs through IOFile.
//
// Lifetime: the record and the module state are constant-initialised (zeroed) before any code
// runs. A static object marks the facility initialised during dynamic initialisation and clears
// the mark at static destruction; outside that window dbPrint writes straight to stderr. The
// locks and the log file are never destroyed, so a thread that logs while the process exits
// never touches a destroyed object.
#include "core/Debug.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/Assert.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"

namespace {

constexpr int kTypeSlots = 128;
constexpr size_t kTypeNameChars = 48;    // characters of a category that count
constexpr size_t kLineBytes = 32768;     // the finished line, terminator included
constexpr size_t kMessageChars = 32667;  // the formatted message before the added newline
constexpr int kRecentErrorSlots = 100;
constexpr size_t kRecentErrorBytes = 1024;  // each ring entry, terminator included
constexpr size_t kLogFileNameBytes = 1024;
constexpr size_t kConfigLineBytes = 256;  // lines of the configuration file: 255 characters
constexpr int kDupeAssertThreshold = 49;

enum : int32_t { OUTPUTMODE_Inclusive = 0, OUTPUTMODE_Exclusive = 1, OUTPUTMODE_Select = 2 };

struct DebugPrintConfig_s {
  int32_t DefaultLevel;
  int32_t PrefixLevel;
  int32_t UseCallback;
  int32_t nOutputMode;
  char TypeNames[kTypeSlots][kTypeNameChars + 1];  // first byte 0: free slot; slots fill from the front
  int32_t TypeLevels[kTypeSlots];
  int32_t PrintFlush;
  int32_t DateStamp;
  int32_t PrefixColors;
  int32_t PrintType;
  bool Log4cxxFormat;
  int32_t Win32Debug;
  std::atomic<int32_t> Initialised;  // read without a lock at the top of dbPrint
  char Line[kLineBytes];
  dbLogCallback_t LogCallback;
  bool ShowImportant;
  char RecentErrors[kRecentErrorSlots][kRecentErrorBytes];  // first byte 0: slot not in use
  int32_t nNextRecentError;
};

constinit DebugPrintConfig_s s_Config {};
constinit std::mutex s_ConfigLock;

// Module state of the print path. Guarded by the output lock.
// The message buffer and the copy of the last printed message are two fixed buffers whose roles
// swap after each printed line, so remembering a message never copies it.
constinit char s_MessageBuffers[2][kMessageChars + 2] {};  // + the added newline + terminator
constinit char* s_pMessage = s_MessageBuffers[0];
constinit char* s_pLastMessage = s_MessageBuffers[1];
constinit size_t s_nMessageLength = 0;
constinit size_t s_nLastMessageLength = 0;
constinit int s_nLastLevel = -1;  // no message printed yet: nothing can fold into it
constinit bool s_bLastLogOnly = false;
constinit int s_nDupeCounter = 0;
constinit bool s_bLogFileOpen = false;
constinit char s_LogFileName[kLogFileNameBytes] {};
constinit dbConsole_c* s_pConsole = nullptr;

// Storage for an object that is built on first use and never destroyed.
template <typename T>
class NoDestructor_t {
 public:
  template <typename... Args>
  explicit NoDestructor_t(Args&&... args) {
    new (m_Storage) T(std::forward<Args>(args)...);
  }
  NoDestructor_t(const NoDestructor_t&) = delete;
  NoDestructor_t& operator=(const NoDestructor_t&) = delete;
  T& Get() { return *std::launder(reinterpret_cast<T*>(m_Storage)); }

 private:
  alignas(T) unsigned char m_Storage[sizeof(T)];
};

std::recursive_mutex& OutputLock() {
  static NoDestructor_t<std::recursive_mutex> s_Lock;
  return s_Lock.Get();
}

// Guarded by the output lock.
IOFile& LogFile() {
  static NoDestructor_t<IOFile> s_File;
  return s_File.Get();
}

struct DebugLifetime_c {
  DebugLifetime_c() {
    OutputLock();  // created now, so no thread races to create it later
    s_Config.Initialised.store(1);
  }
  ~DebugLifetime_c() {
    std::lock_guard<std::recursive_mutex> guard(OutputLock());
    s_Config.Initialised.store(0);
  }
};
DebugLifetime_c s_Lifetime;

// Appends to a fixed buffer, cutting what does not fit; the text stays zero-terminated.
class LineWriter_c {
 public:
  LineWriter_c(char* pBuffer, size_t nCapacity) : m_pBuffer(pBuffer), m_nCapacity(nCapacity) { m_pBuffer[0] = '\0'; }

  void Append(const char* pzText, size_t nLength) {
    size_t nRoom = m_nCapacity - 1 - m_nLength;
    nLength = std::min(nLength, nRoom);
    memcpy(m_pBuffer + m_nLength, pzText, nLength);
    m_nLength += nLength;
    m_pBuffer[m_nLength] = '\0';
  }
  void Append(const char* pzText) { Append(pzText, strlen(pzText)); }
  size_t Room() const { return m_nCapacity - 1 - m_nLength; }
  size_t Length() const { return m_nLength; }

 private:
  char* m_pBuffer;
  size_t m_nCapacity;
  size_t m_nLength { 0 };
};

// Category names compare on their first 48 characters, in the filter and in dbSetTypeLevel alike,
// so a longer name keeps matching the slot that holds its first 48 characters.
bool SameTypeName(const char* pzSlot, const char* pzName) { return strncmp(pzSlot, pzName, kTypeNameChars) == 0; }

// Returns the slot holding pzName, or -1. The scan stops at the first free slot.
int FindTypeSlot(const char* pzName) {
  for (int i = 0; i < kTypeSlots && s_Config.TypeNames[i][0] != '\0'; ++i) {
    if (SameTypeName(s_Config.TypeNames[i], pzName)) return i;
  }
  return -1;
}

// The filter; the caller holds the output lock.
bool ShouldOutputLocked(int nLevel, const char* pzCategory) {
  if (nLevel < 0) return false;  // never printed, so callers need not build the text
  switch (s_Config.nOutputMode) {
    case OUTPUTMODE_Inclusive:
      if (nLevel == DBLEVEL_Important) return s_Config.ShowImportant;
      if (nLevel < s_Config.DefaultLevel || pzCategory == nullptr) return false;
      return FindTypeSlot(pzCategory) >= 0;
    case OUTPUTMODE_Exclusive:
      if (nLevel == DBLEVEL_Important) return s_Config.ShowImportant;
      if (nLevel < s_Config.DefaultLevel) return false;
      if (pzCategory == nullptr) return true;
      // Every slot is checked (a cleared slot in the middle does not end the list), but a free
      // slot never matches: it lists no name.
      for (int i = 0; i < kTypeSlots; ++i) {
        if (s_Config.TypeNames[i][0] != '\0' && SameTypeName(s_Config.TypeNames[i], pzCategory)) return false;
      }
      return true;
    case OUTPUTMODE_Select: {
      int nThreshold = s_Config.DefaultLevel;
      if (pzCategory != nullptr) {
        int nSlot = FindTypeSlot(pzCategory);
        if (nSlot >= 0) nThreshold = s_Config.TypeLevels[nSlot];
      }
      return nLevel >= nThreshold;
    }
    default: fputs("ERROR, unknown nOutputMode in _dbShouldOutput!!\n", stderr); return false;
  }
}

const char* LevelPrefix(int nLevel, bool bColours) {
  switch (nLevel) {
    case 1: return "INFO1: ";
    case 2: return "INFO2: ";
    case 3: return bColours ? "\033[31mWARNING\033[0m: " : "WARNING: ";
    case 4: return bColours ? "\033[31m\033[1mERROR\033[0m: " : "ERROR: ";
    case 5: return bColours ? "\033[34m\033[1mIMPORTANT\033[0m: " : "IMPORTANT: ";
    default: return nLevel <= 0 ? "INFO0: " : "ERROR: ";
  }
}

enum class StampResult_e { Ok, ClockUnreadable, Unconvertible };

// "YYYY-MM-DD hh:mm:ssZ" of the current UTC time.
StampResult_e FormatUtcTime(char (&out)[32]) {
  std::time_t nNow = std::time(nullptr);
  if (nNow == static_cast<std::time_t>(-1)) return StampResult_e::ClockUnreadable;
  using namespace std::chrono;
  sys_seconds now { seconds { static_cast<int64_t>(nNow) } };
  sys_days day = floor<days>(now);
  year_month_day date { day };
  hh_mm_ss<seconds> time { now - day };
  int nYear = static_cast<int>(date.year());
  if (!date.ok() || nYear < 0 || nYear > 9999) return StampResult_e::Unconvertible;
  snprintf(out, sizeof(out), "%04d-%02u-%02u %02d:%02d:%02dZ", nYear, static_cast<unsigned>(date.month()),
           static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
           static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return StampResult_e::Ok;
}

// The two numbers of the stamp are reserved counters that this system never sets.
constexpr int kStampCounter = 0;
constexpr int kStampId = 0;

void AppendStandardStamp(LineWriter_c& line) {
  char date[32];
  char stamp[80];
  if (FormatUtcTime(date) == StampResult_e::Ok) {
    snprintf(stamp, sizeof(stamp), "[%s #%d] [ID:%d] ", date, kStampCounter, kStampId);
  } else {
    snprintf(stamp, sizeof(stamp), "[] ");
    fputs("_dbGetLogStamp(): Couldn't get time...\n", stderr);
  }
  line.Append(stamp);
}

void AppendLog4cxxStamp(LineWriter_c& line) {
  char date[32];
  char stamp[80];
  switch (FormatUtcTime(date)) {
    case StampResult_e::Ok: snprintf(stamp, sizeof(stamp), "[%s #%d] [ID:%d] ", date, kStampCounter, kStampId); break;
    case StampResult_e::ClockUnreadable: snprintf(stamp, sizeof(stamp), "[00:00:00 #%d] ", kStampCounter); break;
    case StampResult_e::Unconvertible: snprintf(stamp, sizeof(stamp), "[00:00:01 #%d] ", kStampCounter); break;
  }
  line.Append(stamp);
}

void AppendCategory(LineWriter_c& line, const char* pzCategory, bool bLog4cxx) {
  if (pzCategory == nullptr) {
    line.Append("[0] ");
    return;
  }
  size_t nLength = strnlen(pzCategory, kTypeNameChars);
  if (!bLog4cxx) {
    line.Append("[");
    line.Append(pzCategory, nLength);
    line.Append("] ");
    return;
  }
  char dotted[kTypeNameChars];
  for (size_t i = 0; i < nLength; ++i) dotted[i] = pzCategory[i] == '/' ? '.' : pzCategory[i];
  line.Append(dotted, nLength);
  line.Append(" - ");
}

void BuildPrefix(LineWriter_c& line, int nLevel, const char* pzCategory) {
  if (!s_Config.Log4cxxFormat) {
    if (s_Config.DateStamp) AppendStandardStamp(line);
    if (s_Config.PrintType) AppendCategory(line, pzCategory, false);
    if (nLevel >= s_Config.PrefixLevel) line.Append(LevelPrefix(nLevel, s_Config.PrefixColors != 0));
  } else {
    AppendLog4cxxStamp(line);
    line.Append(LevelPrefix(nLevel, s_Config.PrefixColors != 0));
    if (s_Config.PrintType) AppendCategory(line, pzCategory, true);
  }
}

// Routes one finished line; the caller holds the output lock. "Debugger output" is stderr.
//   Win32Debug  log file   destinations
//   on          no         stderr
//   on          yes        stderr, stdout
//   off         yes        log file, stdout
//   off         no         stdout
// An installed console takes the place of stderr and stdout; it gets the message without the
// prefixes for the standard-output leg.
void EmitLocked(const char* pzText, size_t nLength, int nLevel, bool bLogOnly, std::string_view message) {
  if (s_Config.Win32Debug) {
    if (s_pConsole != nullptr) {
      s_pConsole->WriteDebuggerLine(std::string_view(pzText, nLength));
    } else {
      fwrite(pzText, 1, nLength, stderr);
    }
  } else if (s_bLogFileOpen) {
    (void)LogFile().Write(pzText, nLength);
  }
  if (s_bLogFileOpen || !s_Config.Win32Debug) {
    if (s_pConsole != nullptr) {
      s_pConsole->WriteLogLine(nLevel, bLogOnly, message);
    } else {
      fwrite(pzText, 1, nLength, stdout);
    }
  }
}

void AddRecentErrorLocked(const char* pzLine, size_t nLength) {
  char* pSlot = s_Config.RecentErrors[s_Config.nNextRecentError];
  if (nLength >= kRecentErrorBytes) {
    // Keep the entry a whole line: cut it and end it with its newline again.
    memcpy(pSlot, pzLine, kRecentErrorBytes - 2);
    pSlot[kRecentErrorBytes - 2] = '\n';
    pSlot[kRecentErrorBytes - 1] = '\0';
  } else {
    memcpy(pSlot, pzLine, nLength + 1);
  }
  s_Config.nNextRecentError = (s_Config.nNextRecentError + 1) % kRecentErrorSlots;
}

// Steps 3 to 11 of a line that passed the filter; the caller holds the output lock.
void PrintLocked(int nLevel, bool bLogOnly, const char* pzCategory, const char* pzFormat, va_list args) {
  LineWriter_c line(s_Config.Line, kLineBytes);
  BuildPrefix(line, nLevel, pzCategory);

  int nFormatted = pzFormat ? vsnprintf(s_pMessage, kMessageChars + 1, pzFormat, args) : 0;
  size_t nMessage = nFormatted < 0 ? 0 : std::min(static_cast<size_t>(nFormatted), kMessageChars);
  if (nMessage == 0 || s_pMessage[nMessage - 1] != '\n') s_pMessage[nMessage++] = '\n';
  s_pMessage[nMessage] = '\0';
  s_nMessageLength = nMessage;

  if (nLevel == s_nLastLevel && nMessage == s_nLastMessageLength && memcmp(s_pMessage, s_pLastMessage, nMessage) == 0) {
    ++s_nDupeCounter;
    s_Config.Line[0] = '\0';
    return;
  }

  // The line always ends with its newline, also when the message had to be cut to fit.
  size_t nPrefix = line.Length();
  if (nMessage > line.Room()) {
    line.Append(s_pMessage, line.Room() - 1);
    line.Append("\n", 1);
  } else {
    line.Append(s_pMessage, nMessage);
  }

  if (s_nDupeCounter > 0) {
    char repeated[64];
    int nRepeated = snprintf(repeated, sizeof(repeated), "Last message repeated %d more times\n", s_nDupeCounter);
    EmitLocked(repeated, static_cast<size_t>(nRepeated), s_nLastLevel, s_bLastLogOnly,
               std::string_view(repeated, static_cast<size_t>(nRepeated)));
  }
  EmitLocked(s_Config.Line, line.Length(), nLevel, bLogOnly,
             std::string_view(s_Config.Line + nPrefix, line.Length() - nPrefix));
  if (nLevel == DBLEVEL_Error) AddRecentErrorLocked(s_Config.Line, line.Length());

  // Remember this message before anything below can log again on this thread: the callback
  // and the assertion handler may re-enter dbPrint, which reuses every buffer of the facility.
  int nRepeats = s_nDupeCounter;
  std::swap(s_pMessage, s_pLastMessage);
  s_nLastMessageLength = s_nMessageLength;
  s_nLastLevel = nLevel;
  s_bLastLogOnly = bLogOnly;
  s_nDupeCounter = 0;

  if (s_Config.LogCallback != nullptr && s_Config.UseCallback) s_Config.LogCallback(s_Config.Line);

  if (nRepeats >= kDupeAssertThreshold) {
    // The report names the message that was repeated (now in the spare buffer), not the new
    // line that ended the run. AssertFailedFormat formats its text before the handler runs,
    // so a handler that logs cannot overwrite the text first.
    (void)AssertFailedFormat("nDupeCounter < 49", "CoreDebug/dbPrint", 276, ASSERTFLAG_Silent,
                             "Log message repeated %d times: %s", nRepeats, s_pMessage);
  }
  s_Config.Line[0] = '\0';
}

// --- configuration (module "CoreDebug/dbConfig") ---------------------------------------------
// The *Locked functions expect the config lock held by the caller; they take the output lock
// around each change themselves.

using OutputGuard_t = std::lock_guard<std::recursive_mutex>;

// strtol with the result clamped to int; false when the text holds no number.
bool ParseInt(const char* pzText, int& nValue) {
  if (pzText == nullptr) return false;
  char* pEnd = nullptr;
  long nLong = strtol(pzText, &pEnd, 10);
  if (pEnd == pzText) return false;
  nValue = static_cast<int>(std::clamp<long>(nLong, INT_MIN, INT_MAX));
  return true;
}

void SetDefaultLevelLocked(const char* pzText) {
  int nLevel = 0;
  if (!ParseInt(pzText, nLevel)) nLevel = DBLEVEL_Warning;
  OutputGuard_t guard(OutputLock());
  s_Config.DefaultLevel = nLevel;
}

void SetTypeLevelLocked(const char* pzName, int nLevel) {
  if (pzName == nullptr || pzName[0] == '\0') return;  // an empty name would read as a free slot
  OutputGuard_t guard(OutputLock());
  for (int i = 0; i < kTypeSlots; ++i) {
    char* pSlot = s_Config.TypeNames[i];
    if (pSlot[0] == '\0') {
      size_t nLength = strnlen(pzName, kTypeNameChars);
      memcpy(pSlot, pzName, nLength);
      pSlot[nLength] = '\0';
      s_Config.TypeLevels[i] = nLevel;
      return;
    }
    if (SameTypeName(pSlot, pzName)) {
      s_Config.TypeLevels[i] = nLevel;
      return;
    }
  }
  // All slots in use: the name is dropped.
}

void ClearTypesLocked() {
  OutputGuard_t guard(OutputLock());
  memset(s_Config.TypeNames, 0, sizeof(s_Config.TypeNames));
  memset(s_Config.TypeLevels, 0, sizeof(s_Config.TypeLevels));
}

template <typename T>
void SetField(T& field, T value) {
  OutputGuard_t guard(OutputLock());
  field = value;
}

// Returns the text after pzKey when pzLine starts with it.
const char* AfterKey(const char* pzLine, const char* pzKey) {
  size_t nKey = strlen(pzKey);
  return strncmp(pzLine, pzKey, nKey) == 0 ? pzLine + nKey : nullptr;
}

// A line that names no key: "<category>[ =]<level>", the level defaulting to DefaultLevel.
void ApplyCategoryLineLocked(const char* pzLine) {
  static constexpr const char* kSeparators = " =\n\r";
  const char* pName = pzLine + strspn(pzLine, kSeparators);
  size_t nName = strcspn(pName, kSeparators);
  if (nName == 0) return;
  char name[kConfigLineBytes];
  nName = std::min(nName, sizeof(name) - 1);
  memcpy(name, pName, nName);
  name[nName] = '\0';

  const char* pLevel = pName + strcspn(pName, kSeparators);
  pLevel += strspn(pLevel, kSeparators);
  int nLevel = 0;
  if (*pLevel != '\0') {
    (void)ParseInt(pLevel, nLevel);  // like atoi: no digits give 0
  } else {
    OutputGuard_t guard(OutputLock());
    nLevel = s_Config.DefaultLevel;
  }
  SetTypeLevelLocked(name, nLevel);
}

// The configuration file may name its log file only inside the installation folder (the current
// folder): a relative name without "." or ".." components. Any other name is refused with a
// line on standard error and in the log, which then goes to DEBUG_DefaultLogFile.
void OpenConfiguredLogFile(const char* pzName) {
  if (IsSafeRelativePath(pzName)) {
    (void)dbOpenLogFile(pzName);
    return;
  }
  char line[kLogFileNameBytes + 160];
  snprintf(line, sizeof(line),
           "Refusing log-file '%s': only a relative name inside the installation folder is taken; logging to '%s'\n",
           pzName, DEBUG_DefaultLogFile);
  fputs(line, stderr);
  OutputGuard_t guard(OutputLock());
  if (s_bLogFileOpen || dbOpenLogFile(DEBUG_DefaultLogFile)) (void)LogFile().Write(line, strlen(line));
}

void ApplyConfigLineLocked(const char* pzLine) {
  const char* pzValue = nullptr;
  char value[8];
  if (sscanf(pzLine, "DebugLevel=%7s", value) == 1) {
    SetDefaultLevelLocked(value);
  } else if (strcmp(pzLine, "TypeMode=inclusive") == 0) {
    SetField(s_Config.nOutputMode, int32_t { OUTPUTMODE_Inclusive });
  } else if (strcmp(pzLine, "TypeMode=exclusive") == 0) {
    SetField(s_Config.nOutputMode, int32_t { OUTPUTMODE_Exclusive });
  } else if (strcmp(pzLine, "UseCallback=false") == 0) {
    SetField(s_Config.UseCallback, int32_t { 0 });
  } else if (strcmp(pzLine, "TypeMode=select") == 0) {
    SetField(s_Config.nOutputMode, int32_t { OUTPUTMODE_Select });
  } else if (strcmp(pzLine, "ShowImportant=false") == 0) {
    SetField(s_Config.ShowImportant, false);
  } else if (strcmp(pzLine, "Log4cxxFormat=true") == 0) {
    SetField(s_Config.Log4cxxFormat, true);
  } else if (int nPrefix = 0; (pzValue = AfterKey(pzLine, "PrefixLevel=")) != nullptr && ParseInt(pzValue, nPrefix)) {
    // Taken as unsigned and capped at 7: a negative number gives 7.
    SetField(s_Config.PrefixLevel, static_cast<int32_t>(std::min(static_cast<unsigned>(nPrefix), 7u)));
  } else if (strcmp(pzLine, "PrintFlush=false") == 0) {
    SetField(s_Config.PrintFlush, int32_t { 0 });
  } else if (strcmp(pzLine, "PrintFlush=true") == 0) {
    SetField(s_Config.PrintFlush, int32_t { 1 });
  } else if (strcmp(pzLine, "DateStamp=false") == 0) {
    SetField(s_Config.DateStamp, int32_t { 0 });
  } else if (strcmp(pzLine, "DateStamp=true") == 0) {
    SetField(s_Config.DateStamp, int32_t { 1 });
  } else if (strcmp(pzLine, "PrefixColors=true") == 0) {
    SetField(s_Config.PrefixColors, int32_t { 1 });
  } else if (strcmp(pzLine, "PrefixColors=false") == 0) {
    SetField(s_Config.PrefixColors, int32_t { 0 });
  } else if (strcmp(pzLine, "PrintType=true") == 0) {
    SetField(s_Config.PrintType, int32_t { 1 });
  } else if (strcmp(pzLine, "PrintType=false") == 0) {
    SetField(s_Config.PrintType, int32_t { 0 });
  } else if (char logName[kLogFileNameBytes]; sscanf(pzLine, "LogFile=%1023s", logName) == 1) {
    OpenConfiguredLogFile(logName);
  } else if (strcmp(pzLine, "Win32Debug=false") == 0) {
    SetField(s_Config.Win32Debug, int32_t { 0 });
  } else if (strcmp(pzLine, "Win32Debug=true") == 0) {
    SetField(s_Config.Win32Debug, int32_t { 1 });
  } else {
    ApplyCategoryLineLocked(pzLine);
  }
}

// A missing configuration file is normal (".local" is a developer's file) and is not reported,
// so each name is looked up first: IOFile::Open logs the files it cannot open.
[[nodiscard]] bool OpenConfigFile(IOFile& file, const char* pzPath) {
  std::string local = std::string(pzPath) + ".local";
  std::string resolved;
  for (const std::string& name : { local, std::string(pzPath) }) {
    if (ResolvePath(resolved, name.c_str(), IOFILEFLAG_Read) && file.Open(IOFILEFLAG_Read, name)) return true;
  }
  return false;
}

}  // namespace

int dbPrintV(int nLevel, const char* pzCategory, const char* pzFormat, va_list args) {
  if (nLevel < 0) return 0;
  const bool bLogOnly = (nLevel & DBFLAG_LogOnly) != 0;
  nLevel &= ~DBFLAG_LogOnly;
  if (!s_Config.Initialised.load(std::memory_order_acquire)) {
    if (pzFormat != nullptr) vfprintf(stderr, pzFormat, args);
    return 0;
  }
  bool bFlush;
  {
    std::lock_guard<std::recursive_mutex> guard(OutputLock());
    if (ShouldOutputLocked(nLevel, pzCategory)) PrintLocked(nLevel, bLogOnly, pzCategory, pzFormat, args);
    bFlush = s_Config.PrintFlush != 0;
  }
  if (bFlush) fflush(nullptr);
  return 0;
}

int dbPrint(int nLevel, const char* pzCategory, const char* pzFormat, ...) {
  va_list args;
  va_start(args, pzFormat);
  dbPrintV(nLevel, pzCategory, pzFormat, args);
  va_end(args);
  return 0;
}

int dbPrintError(const char* pzCategory, const char* pzFormat, ...) {
  va_list args;
  va_start(args, pzFormat);
  dbPrintV(DBLEVEL_Error, pzCategory, pzFormat, args);
  va_end(args);
  return 0;
}

bool _dbShouldOutput(int nLevel, const char* pzCategory) {
  std::lock_guard<std::recursive_mutex> guard(OutputLock());
  return ShouldOutputLocked(nLevel < 0 ? nLevel : nLevel & ~DBFLAG_LogOnly, pzCategory);
}

void dbResetConfig() {
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  OutputGuard_t guard(OutputLock());
  s_Config.DefaultLevel = DBLEVEL_Warning;
  s_Config.PrefixLevel = 7;
  s_Config.nOutputMode = OUTPUTMODE_Exclusive;
  s_Config.PrintFlush = 1;
  s_Config.PrefixColors = 0;
  s_Config.Line[0] = '\0';
  s_Config.ShowImportant = true;
  s_Config.nNextRecentError = 0;
}

bool dbLoadConfig(const char* pzPath) {
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  ClearTypesLocked();
  {
    OutputGuard_t guard(OutputLock());
    s_Config.nOutputMode = OUTPUTMODE_Exclusive;
    s_Config.PrefixColors = 0;
    s_Config.PrintType = 0;
    s_Config.UseCallback = 1;
    s_Config.Log4cxxFormat = false;
  }
  if (pzPath == nullptr || pzPath[0] == '\0') return false;

  IOFile file;
  if (!OpenConfigFile(file, pzPath)) return false;
  char line[kConfigLineBytes];
  while (file.ReadLine(line, sizeof(line), false)) {
    if (line[0] == '\0' || line[0] == '#') continue;
    ApplyConfigLineLocked(line);
  }
  file.Close();
  return true;
}

void dbApplyConfigLine(const char* pzLine) {
  if (pzLine == nullptr) return;
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  ApplyConfigLineLocked(pzLine);
}

void dbSetDefaultLevel(const char* pzText) {
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  SetDefaultLevelLocked(pzText);
}

void dbSetTypeLevel(const char* pzName, int nLevel) {
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  SetTypeLevelLocked(pzName, nLevel);
}

void dbClearTypes() {
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  ClearTypesLocked();
}

void dbSetLogCallback(dbLogCallback_t pCallback) {
  std::lock_guard<std::mutex> configGuard(s_ConfigLock);
  SetField(s_Config.LogCallback, pCallback);
}

bool dbOpenLogFile(const char* pzName) {
  OutputGuard_t guard(OutputLock());
  if (s_bLogFileOpen) return true;
  const char* pzShown = pzName ? pzName : "";
  snprintf(s_LogFileName, sizeof(s_LogFileName), "%s", pzShown);
  if (pzName == nullptr || pzName[0] == '\0' ||
      !LogFile().Open(IOFILEFLAG_Write | IOFILEFLAG_ExplicitPath | IOFILEFLAG_Append, pzName)) {
    fprintf(stderr, "Unable to open log-file '%s'\n", pzShown);
    return false;
  }
  s_bLogFileOpen = true;
  return true;
}

void dbCloseLogFile() {
  OutputGuard_t guard(OutputLock());
  if (!s_bLogFileOpen) return;
  s_bLogFileOpen = false;
  (void)LogFile().Close();
}

bool dbOpenDefaultLogFile() {
  OutputGuard_t guard(OutputLock());
  if (s_bLogFileOpen) return true;
  if (s_Config.Win32Debug) return false;
  return dbOpenLogFile(DEBUG_DefaultLogFile);
}

void dbSetConsole(dbConsole_c* pConsole) {
  OutputGuard_t guard(OutputLock());
  s_pConsole = pConsole;
}

std::string dbGetRecentErrors() {
  std::string text;
  OutputGuard_t guard(OutputLock());
  if (!s_Config.Initialised.load()) return text;
  int nNext = s_Config.nNextRecentError;
  auto append = [&](int nFrom, int nTo) {
    for (int i = nFrom; i < nTo; ++i) text += s_Config.RecentErrors[i];
  };
  if (s_Config.RecentErrors[nNext][0] != '\0') {
    append(nNext, kRecentErrorSlots);
    append(0, nNext);
  } else {
    append(0, nNext);
  }
  return text;
}
