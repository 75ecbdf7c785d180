#include "companion/Companion.h"

#include "companion/CompanionLog.h"
#include "companion/INIFile.h"

#include <limits>
#include <utility>

namespace {

// pellora64 only takes part so that its messages leave the pool: it ignores what it receives.
void IgnoreMessage(uint32_t, IpcMessageBuffer_c&, void*) {}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

int32_t ParseParentProcessId(std::string_view commandLine) {
  constexpr std::string_view kOption = "/pid ";
  size_t nPos = commandLine.find(kOption);
  if (nPos == std::string_view::npos) return 0;
  std::string_view text = commandLine.substr(nPos + kOption.size());
  size_t n = 0;
  while (n < text.size() && IsSpace(text[n])) ++n;
  bool bNegative = false;
  if (n < text.size() && (text[n] == '+' || text[n] == '-')) {
    bNegative = text[n] == '-';
    ++n;
  }
  int64_t nValue = 0;
  bool bDigits = false;
  for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
    bDigits = true;
    nValue = nValue * 10 + (text[n] - '0');
    if (nValue > std::numeric_limits<int32_t>::max()) return 0;
  }
  if (!bDigits || bNegative) return 0;
  return static_cast<int32_t>(nValue);
}

std::string ReadBuildValue(CompanionPaths_c& paths) {
  std::string commonDataPath;
  if (!paths.GetCommonDataPath(commonDataPath)) {
    CompanionPrint("Companion", "no common data path; \"pellora.ini\" is not read");
    return "0";
  }
  INIFile_c settings;
  // Missing is the usual case: the default build then applies.
  (void)settings.Load(CompanionPaths_c::JoinPath(commonDataPath, "pellora.ini"));
  return settings.GetString("Quillet", "Build", "0");
}

int RunCompanion(std::string_view commandLine, const CompanionSettings_s& settings) {
  int32_t nParentId = ParseParentProcessId(commandLine);
  if (nParentId <= 0) return kCompanionExitCannotRun;

  CompanionPaths_c paths;
  std::string build = ReadBuildValue(paths);

  CompanionPlatform_n::ProcessWatch_c parent;
  if (!parent.Open(nParentId)) return kCompanionExitCannotRun;

  // Declared before the exchange client, so that at exit the client is destroyed first and the
  // module released after it.
  HookModule_c module(settings.m_HookModule);
  module.Prepare(build);
  module.Load();
  module.InstallHooks();

  PelloraIPCSettings_s exchangeSettings;
  exchangeSettings.m_MutexName = settings.m_IpcMutexName;
  exchangeSettings.m_SharedMemoryName = settings.m_IpcSharedMemoryName;
  PelloraIPCClient_c exchange(std::move(exchangeSettings));
  exchange.Initialise();
  (void)exchange.RegisterHandler(IgnoreMessage, nullptr);

  CompanionLoop_c loop(module, exchange, parent);
  loop.Run();
  parent.Close();
  return kCompanionExitNormal;
}

CompanionLoop_c::CompanionLoop_c(HookModule_c& module, PelloraIPC_c& exchange,
                                 CompanionPlatform_n::ProcessWatch_c& parent, std::function<int64_t()> clock)
    : m_Module(module), m_Exchange(exchange), m_Parent(parent), m_Clock(std::move(clock)) {
  m_nLastProcessListUpdate = Now();
}

int64_t CompanionLoop_c::Now() const { return m_Clock ? m_Clock() : CompanionPlatform_n::CalendarTimeSeconds(); }

bool CompanionLoop_c::RunPass() {
  m_Exchange.DispatchTimer(CompanionPlatform_n::MonotonicMilliseconds());
  m_Exchange.Poll();
  int64_t nNow = Now();
  if (nNow - m_nLastProcessListUpdate > kProcessListIntervalSeconds) {
    m_Module.UpdateProcessList();
    m_nLastProcessListUpdate = nNow;
  }
  return !m_Parent.WaitForEnd(kParentWaitMs);
}

void CompanionLoop_c::Run() {
  while (RunPass()) {
  }
}
