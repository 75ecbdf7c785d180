#include "companion/PelloraIPC.h"

#include "companion/CompanionPlatform.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <utility>

using namespace IpcLayout_n;

bool IpcMessageBuffer_c::Read(void* pOut, size_t nCount) {
  if (nCount > m_Data.size() - m_nPosition) return false;
  if (nCount > 0) std::memcpy(pOut, m_Data.data() + m_nPosition, nCount);
  m_nPosition += nCount;
  return true;
}

PelloraIPC_c::PelloraIPC_c(PelloraIPCSettings_s settings)
    : m_Settings(std::move(settings)),
      m_nProcessId(m_Settings.m_nProcessId != 0 ? m_Settings.m_nProcessId : CompanionPlatform_n::CurrentProcessId()) {}

PelloraIPC_c::~PelloraIPC_c() { Shutdown(); }

int64_t PelloraIPC_c::Now() const {
  return m_Settings.m_Clock ? m_Settings.m_Clock() : CompanionPlatform_n::CalendarTimeSeconds();
}

void PelloraIPC_c::Log(const char* pzFormat, ...) {
  if (!m_Settings.m_LogSink) return;
  // At most 4,999 characters, always terminated.
  char text[5000];
  va_list args;
  va_start(args, pzFormat);
  vsnprintf(text, sizeof(text), pzFormat, args);
  va_end(args);
  m_Settings.m_LogSink(text);
}

void PelloraIPC_c::Initialise() {
  if (m_bInitialised.load()) return;
  if (!m_Shared.OpenMutex(m_Settings.m_MutexName)) {
    Log("failed to created mutex");
    return;
  }
  if (!m_Shared.OpenMemory(m_Settings.m_SharedMemoryName)) {
    m_Shared.Close();
    Log("failed to created shared memory");
    return;
  }
  m_View = IpcView_c(m_Shared.View());

  int32_t nOwner = m_View.EntryProcessId(0);
  if (nOwner == m_nProcessId) {
    Log("Unable to create window because process id checks failed. processid = %d, currentprocessid = %d\n", nOwner,
        m_nProcessId);
  } else {
    CreateIPCWindow();
  }

  {
    std::lock_guard<std::mutex> guard(m_StopLock);
    m_bStop = false;
  }
  m_HeartbeatThread = std::thread([this] { HeartbeatThread(); });
  m_bInitialised.store(true);
}

bool PelloraIPC_c::RegisterHandler(IpcHandler_t pHandler, void* pUserData) {
  if (!m_bInitialised.load()) return false;
  std::lock_guard<std::mutex> guard(m_HandlerLock);
  for (const Handler_s& handler : m_Handlers) {
    if (handler.m_pFunction == pHandler) return true;
  }
  m_Handlers.push_back({ pHandler, pUserData });
  return true;
}

void PelloraIPC_c::CreateIPCWindow() {
  if (!m_View.IsValid()) return;
  if (!Lock()) {
    Log("QuilletIPC failed to Lock() in CreateIPCWindow()\n");
    return;
  }
  int64_t nNow = Now();
  for (int nEntry = kFirstParticipantEntry; nEntry < kDirectoryEntryCount; ++nEntry) {
    int32_t nHolder = m_View.EntryProcessId(nEntry);
    if (nHolder != 0 && IsProcessAlive(nHolder)) continue;
    // The heartbeat first, so that a reader without the mutex never sees the new id with the
    // previous holder's stale time.
    m_View.SetEntryHeartbeat(nEntry, nNow);
    m_View.SetEntryProcessId(nEntry, m_nProcessId);
    m_nOwnIndex.store(nEntry);
    break;
  }
  Unlock();
  m_bTimerRunning = true;
  m_nLastTimerTick = CompanionPlatform_n::MonotonicMilliseconds();
}

void PelloraIPC_c::DispatchTimer(uint64_t nNowMilliseconds) {
  if (!m_bTimerRunning || nNowMilliseconds - m_nLastTimerTick < kTimerPeriodMs) return;
  m_nLastTimerTick = nNowMilliseconds;
  Poll();
}

bool PelloraIPC_c::IsProcessAlive(int32_t nProcessId) const {
  if (!m_View.IsValid()) return false;
  int64_t nNow = Now();
  for (int nEntry = 0; nEntry < kDirectoryEntryCount; ++nEntry) {
    if (m_View.EntryProcessId(nEntry) == nProcessId && nNow - m_View.EntryHeartbeat(nEntry) < kProcessGoneSeconds) {
      return true;
    }
  }
  return false;
}

void PelloraIPC_c::Poll() {
  PollOnce();
  m_nCompletedPolls.fetch_add(1);
}

void PelloraIPC_c::PollOnce() {
  if (!m_View.IsValid()) return;
  int64_t nNow = Now();
  m_nLastPollTime.store(nNow);

  // Refresh the own entry, or take a free one when the own entry is lost (or was never taken).
  int nOwnIndex = m_nOwnIndex.load();
  if (m_View.EntryProcessId(nOwnIndex) == m_nProcessId) {
    if (m_View.EntryHeartbeat(nOwnIndex) != nNow) m_View.SetEntryHeartbeat(nOwnIndex, nNow);
  } else if (Lock()) {
    for (int nEntry = kFirstParticipantEntry; nEntry < kDirectoryEntryCount; ++nEntry) {
      if (m_View.EntryProcessId(nEntry) != 0) continue;
      m_View.SetEntryHeartbeat(nEntry, nNow);
      m_View.SetEntryProcessId(nEntry, m_nProcessId);
      m_nOwnIndex.store(nEntry);
      break;
    }
    Unlock();
  }

  if (m_View.ChangeCounter() == m_nLastSeenCounter.load()) return;
  // Messages wait in the pool until a handler can take them: the heartbeat thread's first poll
  // comes right after initialisation, before the owner has registered its handlers, and would
  // otherwise empty the slots addressed to it into no handler.
  {
    std::lock_guard<std::mutex> guard(m_HandlerLock);
    if (m_Handlers.empty()) return;
  }
  // A failed lock leaves the messages for the next poll.
  if (!Lock()) return;

  // Sequence number -> slot. Of two slots with the same sequence number the later one wins this
  // pass; the earlier stays in the pool untouched.
  std::map<int32_t, int> ownSlots;
  for (int nSlot = 0; nSlot < kSlotCount; ++nSlot) {
    if (m_View.SlotRecipient(nSlot) == m_nProcessId) ownSlots[m_View.SlotSequence(nSlot)] = nSlot;
  }
  std::vector<std::pair<uint32_t, IpcMessageBuffer_c>> messages;
  messages.reserve(ownSlots.size());
  for (const auto& [nSequence, nSlot] : ownSlots) {
    uint32_t nType = m_View.SlotType(nSlot);
    uint32_t nLength = m_View.SlotDataLength(nSlot);
    if (nLength > kSlotDataCapacity) {
      // A length beyond the data area cannot be a whole message; reading it would run past the
      // slot. The slot is emptied so that it does not block the pool.
      Log("QuilletIPC dropped message %d of type %u in slot %d: data length %u exceeds %zu bytes\n", nSequence, nType,
          nSlot, nLength, kSlotDataCapacity);
    } else {
      messages.emplace_back(nType, IpcMessageBuffer_c(m_View.SlotData(nSlot), nLength));
    }
    m_View.ClearSlot(nSlot);
  }
  m_nLastSeenCounter.store(m_View.ChangeCounter());
  Unlock();

  if (messages.empty()) return;
  std::vector<Handler_s> handlers;
  {
    std::lock_guard<std::mutex> guard(m_HandlerLock);
    handlers = m_Handlers;
  }
  for (auto& [nType, buffer] : messages) {
    for (const Handler_s& handler : handlers) {
      buffer.Rewind();
      handler.m_pFunction(nType, buffer, handler.m_pUserData);
    }
  }
}

void PelloraIPC_c::HeartbeatThread() {
  std::unique_lock<std::mutex> stopGuard(m_StopLock);
  while (!m_bStop) {
    stopGuard.unlock();
    int64_t nNow = Now();
    for (int nEntry = kFirstParticipantEntry; nEntry < kDirectoryEntryCount; ++nEntry) {
      if (m_View.EntryProcessId(nEntry) == m_nProcessId) {
        m_View.SetEntryHeartbeat(nEntry, nNow);
        break;
      }
    }
    if (nNow - m_nLastPollTime.load() > kHeartbeatPollSeconds) Poll();
    stopGuard.lock();
    // Woken at once by the stop flag, so shutdown never waits out the interval.
    m_StopSignal.wait_for(stopGuard, std::chrono::milliseconds(m_Settings.m_nHeartbeatIntervalMs),
                          [this] { return m_bStop; });
  }
}

void PelloraIPC_c::Shutdown() {
  {
    std::lock_guard<std::mutex> guard(m_StopLock);
    m_bStop = true;
  }
  m_StopSignal.notify_all();
  if (m_HeartbeatThread.joinable()) m_HeartbeatThread.join();

  {
    std::lock_guard<std::mutex> guard(m_HandlerLock);
    m_Handlers.clear();
  }

  if (m_View.IsValid()) {
    // Under the mutex, so the emptying never interleaves with a writer filling a slot.
    if (Lock()) {
      for (int nSlot = 0; nSlot < kSlotCount; ++nSlot) {
        if (m_View.SlotRecipient(nSlot) == m_nProcessId) m_View.ClearSlot(nSlot);
      }
      Unlock();
    } else {
      Log("QuilletIPC failed to Lock() at shutdown; slots addressed to process %d stay\n", m_nProcessId);
    }
  }
  // The own directory entry stays; its heartbeat stops, so the others see it as gone later.
  m_View = IpcView_c();
  m_Shared.Close();
  m_bTimerRunning = false;
  m_bInitialised.store(false);
}

namespace {

PelloraIPCSettings_s WithDebuggerOutput(PelloraIPCSettings_s settings) {
  settings.m_LogSink = [](const char* pzText) { CompanionWriteDebuggerOutput(pzText); };
  return settings;
}

}  // namespace

PelloraIPCClient_c::PelloraIPCClient_c(PelloraIPCSettings_s settings)
    : PelloraIPC_c(WithDebuggerOutput(std::move(settings))) {}
