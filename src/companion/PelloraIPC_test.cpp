/*
 * Runs PelloraIPC_c against a real named mutex and shared memory block, with the test itself
 * playing the writing process through a second handle. Most tests follow one path: start the
 * client, register a handler, fill slots, move the change counter, poll, then look at what the
 * handler recorded and what is left in the block. The clock is a number the test moves, so the
 * ages of heartbeats and the heartbeat thread's decision to poll follow the test and not real
 * time. While that clock stands still after the first poll, messages are delivered on the test's
 * own thread, which is why many checks read the recorder without its lock.
 */
#include "companion/PelloraIPC.h"

#include "companion/CompanionPlatform.h"
#include "companion/CompanionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace CompanionTest_n;
using IpcLayout_n::kSlotCount;
using IpcLayout_n::kSlotDataCapacity;

// One delivery as the handler saw it. The thread id tells a poll by the test from a poll by the
// heartbeat thread.
struct Received_s {
  uint32_t nType = 0;
  std::string data;
  size_t nPositionAtCall = 0;
  std::thread::id thread;
};

// Locked because the handler runs on whichever thread polled, which can be the heartbeat thread
// while the test is waiting for a message.
struct Recorder_s {
  std::mutex lock;
  std::vector<Received_s> messages;
};

// A plain function, as IpcHandler_t is a function pointer and cannot carry a capture; the recorder
// arrives through the user data pointer.
void RecordMessage(uint32_t nType, IpcMessageBuffer_c& message, void* pUserData) {
  auto* pRecorder = static_cast<Recorder_s*>(pUserData);
  Received_s received;
  received.nType = nType;
  // Taken before the Read below moves the position; afterwards it would equal the message size.
  received.nPositionAtCall = message.Position();
  received.data.resize(message.Size());
  EXPECT_TRUE(message.Read(received.data.data(), received.data.size()));
  received.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(pRecorder->lock);
  pRecorder->messages.push_back(received);
}

// Reads everything, so a handler after it must see the position set back to the start.
void ConsumeMessage(uint32_t, IpcMessageBuffer_c& message, void*) {
  std::vector<uint8_t> data(message.Size());
  EXPECT_TRUE(message.Read(data.data(), data.size()));
}

// A real exchange of this test alone, a clock the test moves, the client's log lines, and a
// second handle on the exchange through which the test plays the writer.
class PelloraIPCTest : public ::testing::Test {
 protected:
  // The exchange exists before any client opens it, and this handle keeps it mapped after a client
  // is destroyed, so a test can prepare entries beforehand and inspect the slots afterwards.
  void SetUp() override {
    ASSERT_TRUE(m_Writer.OpenMutex(m_Names.Mutex()));
    ASSERT_TRUE(m_Writer.OpenMemory(m_Names.Memory()));
    m_View = IpcView_c(m_Writer.View());
  }

  PelloraIPCSettings_s Settings() {
    PelloraIPCSettings_s settings;
    settings.m_MutexName = m_Names.Mutex();
    settings.m_SharedMemoryName = m_Names.Memory();
    // Called from the test's thread and the heartbeat thread, hence the atomic. The lambdas hold
    // the fixture's address, so a client built from these settings must be destroyed before the
    // fixture; being local to the test body ensures that.
    settings.m_Clock = [this] { return m_nNow.load(); };
    settings.m_LogSink = [this](const char* pzText) {
      std::lock_guard<std::mutex> guard(m_LogLock);
      m_Log.push_back(pzText);
    };
    // Real milliseconds, unlike the clock above: the thread makes a pass about every 5 ms, so a
    // moved clock is noticed quickly.
    settings.m_nHeartbeatIntervalMs = 5;
    return settings;
  }

  // Initialises and waits for the heartbeat thread's first poll (the last poll time starts at 0),
  // so that afterwards the test's own polls are the only ones while the clock stands still.
  void Start(PelloraIPC_c& client) {
    client.Initialise();
    // The first pass finds 1700000000 - 0 > 5 and polls; later passes find 0 > 5 false and leave
    // polling to the test. The count rises after a poll has finished, so none is still in progress
    // here.
    ASSERT_TRUE(WaitUntil([&] { return client.CompletedPolls() >= 1; }, 10000));
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> guard(m_LogLock);
    return m_Log;
  }

  // Leaves the change counter alone. Until BumpCounter is called, a client that has seen the
  // current value does not look at the slots.
  void Send(int nSlot, int32_t nRecipient, int32_t nSequence, uint32_t nType, const std::string& data) {
    ASSERT_TRUE(m_Writer.Lock());
    m_View.FillSlot(nSlot, nRecipient, nSequence, nType, data.data(), static_cast<uint32_t>(data.size()));
    m_Writer.Unlock();
  }
  void BumpCounter() {
    ASSERT_TRUE(m_Writer.Lock());
    // Reading and writing the counter are two separate atomic steps, so the mutex is what keeps
    // another writer's change from being lost between them.
    m_View.SetChangeCounter(m_View.ChangeCounter() + 1);
    m_Writer.Unlock();
  }
  // Looks at the four header fields alone, since ClearSlot leaves the old data bytes in place.
  bool SlotIsEmpty(int nSlot) const {
    return m_View.SlotRecipient(nSlot) == 0 && m_View.SlotSequence(nSlot) == 0 && m_View.SlotType(nSlot) == 0 &&
           m_View.SlotDataLength(nSlot) == 0;
  }
  static std::vector<std::string> Texts(Recorder_s& recorder) {
    std::lock_guard<std::mutex> guard(recorder.lock);
    std::vector<std::string> texts;
    for (const Received_s& message : recorder.messages) texts.push_back(message.data);
    return texts;
  }

  const int32_t m_nOwnId = CompanionPlatform_n::CurrentProcessId();
  const int32_t m_nOtherId = m_nOwnId + 100000;
  // Must start more than 5 above zero, or the heartbeat thread would not make the first poll that
  // Start waits for.
  std::atomic<int64_t> m_nNow { 1700000000 };
  TestExchangeNames_c m_Names;
  SharedMemory_c m_Writer;
  IpcView_c m_View;
  std::mutex m_LogLock;
  std::vector<std::string> m_Log;
};

TEST_F(PelloraIPCTest, MessagesArriveInSequenceOrderAndOnlyOwnSlotsAreEmptied) {
  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));

  // Slot order is 7, 3, 5, so delivery in slot order would fail the check for 3, 5, 7.
  Send(0, m_nOwnId, 7, 70, "seven");
  Send(1, m_nOwnId, 3, 30, "three");
  Send(2, m_nOwnId, 5, 50, "five");
  Send(3, m_nOtherId, 1, 10, "not mine");
  BumpCounter();
  client.Poll();

  ASSERT_EQ(recorder.messages.size(), 3u);
  EXPECT_EQ(Texts(recorder), (std::vector<std::string> { "three", "five", "seven" }));
  EXPECT_EQ(recorder.messages[0].nType, 30u);
  EXPECT_EQ(recorder.messages[2].nType, 70u);
  for (int nSlot : { 0, 1, 2 }) EXPECT_TRUE(SlotIsEmpty(nSlot)) << nSlot;
  EXPECT_EQ(m_View.SlotRecipient(3), m_nOtherId);
  EXPECT_EQ(m_View.SlotSequence(3), 1);
  EXPECT_EQ(m_View.SlotType(3), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_View.SlotData(3)), m_View.SlotDataLength(3)), "not mine");
}

TEST_F(PelloraIPCTest, MessagesWaitingAtStartReachTheHandlerRegisteredAfterIt) {
  Send(0, m_nOwnId, 1, 10, "sent before the start");
  BumpCounter();
  PelloraIPC_c client(Settings());
  Start(client);  // the heartbeat thread has polled, before any handler was registered
  // With no handler registered, the poll returns before it stores the counter as seen. The counter
  // is still 1 against a last seen 0, so the poll after registration collects the message without
  // another bump.
  EXPECT_EQ(m_View.SlotRecipient(0), m_nOwnId);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));
  client.Poll();

  EXPECT_EQ(Texts(recorder), (std::vector<std::string> { "sent before the start" }));
  EXPECT_TRUE(SlotIsEmpty(0));
}

TEST_F(PelloraIPCTest, UnchangedCounterReadsNothing) {
  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));

  // The counter of a fresh exchange equals the client's starting value.
  Send(0, m_nOwnId, 1, 1, "waiting");
  client.Poll();
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(m_View.SlotRecipient(0), m_nOwnId);

  BumpCounter();
  client.Poll();
  ASSERT_EQ(recorder.messages.size(), 1u);

  // The last poll stored counter 1 as seen. Refilling the same slot leaves it at 1, so the next
  // poll returns before it reads any slot.
  Send(0, m_nOwnId, 2, 1, "no bump");
  client.Poll();
  EXPECT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(m_View.SlotRecipient(0), m_nOwnId);
}

TEST_F(PelloraIPCTest, DuplicateSequenceNumberLeavesTheEarlierSlotForTheNextChange) {
  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));

  Send(0, m_nOwnId, 5, 1, "earlier");
  Send(4, m_nOwnId, 5, 1, "later");
  BumpCounter();
  client.Poll();
  // Both slots share the key 5 in the poll's map, so slot 4 replaces slot 0 there. Slot 0 is
  // neither delivered nor cleared.
  EXPECT_EQ(Texts(recorder), std::vector<std::string> { "later" });
  EXPECT_EQ(m_View.SlotRecipient(0), m_nOwnId);
  EXPECT_TRUE(SlotIsEmpty(4));

  // No new message is added; the bump alone makes the client scan the pool again and find the slot
  // left behind.
  BumpCounter();
  client.Poll();
  EXPECT_EQ(Texts(recorder), (std::vector<std::string> { "later", "earlier" }));
  EXPECT_TRUE(SlotIsEmpty(0));
}

TEST_F(PelloraIPCTest, DataLengthBeyondTheSlotIsEmptiedWithoutBeingRead) {
  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));

  // The last slot: a read of its stated length would run past the end of the mapping.
  const int nLastSlot = kSlotCount - 1;
  ASSERT_TRUE(m_Writer.Lock());
  // The data area of slot 99 runs from byte 3,245,756 to 3,278,524, exactly the end of the block.
  // Its sequence number 1 puts its log line first.
  m_View.SetSlotHeader(nLastSlot, m_nOwnId, 1, 9, 0xFFFFFFF0u);
  // 32,769 is one byte over the limit, while slot 2 below carries exactly 32,768 and must be
  // delivered whole.
  m_View.SetSlotHeader(0, m_nOwnId, 2, 9, static_cast<uint32_t>(kSlotDataCapacity + 1));
  m_Writer.Unlock();
  Send(1, m_nOwnId, 3, 9, "fine");
  Send(2, m_nOwnId, 4, 9, std::string(kSlotDataCapacity, 'f'));
  BumpCounter();
  client.Poll();

  ASSERT_EQ(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[0].data, "fine");
  EXPECT_EQ(recorder.messages[1].data.size(), kSlotDataCapacity);
  for (int nSlot : { 0, 1, 2, nLastSlot }) EXPECT_TRUE(SlotIsEmpty(nSlot)) << nSlot;
  std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("data length 4294967280 exceeds 32768 bytes"), std::string::npos) << log[0];
}

TEST_F(PelloraIPCTest, HandlersGetEmptyMessagesAndEachStartsAtTheBeginning) {
  PelloraIPC_c client(Settings());
  Recorder_s recorder;
  EXPECT_FALSE(client.RegisterHandler(RecordMessage, &recorder)) << "registered before initialisation";
  Start(client);
  Recorder_s second;
  // Registered first, so that it leaves the position at the end of each message before
  // RecordMessage is called.
  ASSERT_TRUE(client.RegisterHandler(ConsumeMessage, nullptr));
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));
  EXPECT_TRUE(client.RegisterHandler(RecordMessage, &second)) << "same function again";

  Send(0, m_nOwnId, 1, 11, "");
  Send(1, m_nOwnId, 2, 12, "data");
  BumpCounter();
  client.Poll();

  ASSERT_EQ(recorder.messages.size(), 2u) << "a handler registered twice ran twice";
  // Handlers are told apart by function alone, so the second registration reports true but the
  // first one's user data stays in use.
  EXPECT_TRUE(second.messages.empty());
  EXPECT_EQ(recorder.messages[0].nType, 11u);
  EXPECT_EQ(recorder.messages[0].data, "");
  EXPECT_EQ(recorder.messages[1].data, "data");
  // Checked on the four-byte message: without the rewind the position would be 4 here, whereas the
  // empty message would show 0 either way.
  EXPECT_EQ(recorder.messages[1].nPositionAtCall, 0u);
}

struct DirectoryCase_s {
  const char* pzName;
  std::vector<int64_t> ages;  // heartbeat age of entries 1..9; -1 = free
  // 0 stands for no entry taken, the index a client starts with.
  int nExpectedIndex;
};

// Entries are tried from 1 upwards and the first usable one wins: in the last case entry 4 is free
// and entry 5 is 20 seconds old, so 4 is taken.
TEST_F(PelloraIPCTest, EntryIsTakenWhenFreeOrItsHeartbeatIsFifteenSecondsOld) {
  const DirectoryCase_s cases[] = {
    { "all alive", { 0, 1, 2, 14, 14, 14, 14, 14, 14 }, 0 },
    { "exactly 15 s old is gone", { 0, 14, 14, 14, 15, 14, 14, 14, 14 }, 5 },
    { "older", { 0, 14, 100, 16, 14, 14, 14, 14, 14 }, 3 },
    { "free entry", { 0, 0, 0, -1, 20, 0, 0, 0, 0 }, 4 },
  };
  for (const DirectoryCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    // All nine entries are rewritten for each case, because a destroyed client leaves its process
    // id in the directory.
    for (int nEntry = 1; nEntry <= 9; ++nEntry) {
      int64_t nAge = item.ages[static_cast<size_t>(nEntry - 1)];
      m_View.SetEntryProcessId(nEntry, nAge < 0 ? 0 : m_nOtherId + nEntry);
      m_View.SetEntryHeartbeat(nEntry, nAge < 0 ? 0 : m_nNow - nAge);
    }
    {
      PelloraIPC_c client(Settings());
      client.Initialise();
      EXPECT_EQ(client.OwnIndex(), item.nExpectedIndex);
      // The timer starts even when no entry could be taken, so that later polls can pick up one
      // that becomes free.
      EXPECT_TRUE(client.HasTimer());
      if (item.nExpectedIndex != 0) {
        EXPECT_EQ(m_View.EntryProcessId(item.nExpectedIndex), m_nOwnId);
        EXPECT_EQ(m_View.EntryHeartbeat(item.nExpectedIndex), m_nNow.load());
      }
    }
  }
}

TEST_F(PelloraIPCTest, ProcessIsAliveByItsHeartbeatAlone) {
  PelloraIPC_c client(Settings());
  Start(client);
  // Clients do not take entry 0 for themselves, but the liveness scan covers it like the others.
  m_View.SetEntryProcessId(0, 500001);
  m_View.SetEntryHeartbeat(0, m_nNow);
  m_View.SetEntryProcessId(8, 500002);
  m_View.SetEntryHeartbeat(8, m_nNow - 14);
  m_View.SetEntryProcessId(9, 500003);
  m_View.SetEntryHeartbeat(9, m_nNow - 15);
  // Held twice: the fresher entry counts.
  m_View.SetEntryProcessId(6, 500004);
  m_View.SetEntryHeartbeat(6, m_nNow - 30);
  m_View.SetEntryProcessId(7, 500004);
  m_View.SetEntryHeartbeat(7, m_nNow - 3);

  EXPECT_TRUE(client.IsProcessAlive(500001));
  EXPECT_TRUE(client.IsProcessAlive(500002));
  EXPECT_FALSE(client.IsProcessAlive(500003));
  // The stale entry 6 comes first in the scan, so a search that stopped at the first matching id
  // would answer false.
  EXPECT_TRUE(client.IsProcessAlive(500004));
  EXPECT_FALSE(client.IsProcessAlive(500005)) << "no entry";
  EXPECT_TRUE(client.IsProcessAlive(m_nOwnId));
}

TEST_F(PelloraIPCTest, OwnerIdInEntryZeroCreatesNoWindow) {
  m_View.SetEntryProcessId(0, m_nOwnId);
  PelloraIPC_c client(Settings());
  Start(client);
  EXPECT_TRUE(client.IsInitialised());
  EXPECT_FALSE(client.HasTimer());
  EXPECT_EQ(client.OwnIndex(), 0);
  // The own index stays 0 and entry 0 holds the own id, so a poll takes that as its own entry and
  // does not claim another.
  for (int nEntry = 1; nEntry <= 9; ++nEntry) EXPECT_EQ(m_View.EntryProcessId(nEntry), 0);
  std::string expected =
      "Unable to create window because process id checks failed. processid = " + std::to_string(m_nOwnId) +
      ", currentprocessid = " + std::to_string(m_nOwnId) + "\n";
  EXPECT_EQ(LogLines(), std::vector<std::string> { expected });
}

TEST_F(PelloraIPCTest, HeldMutexDelaysEntryAndMessagesUntilItsHolderIsKilled) {
  ChildProcess_c holder;
  ChildOptions_s options;
  options.m_Arguments = { m_Names.Mutex(), m_Names.Memory(), "hold" };
  options.m_bCaptureStdout = true;
  ASSERT_TRUE(holder.Start(kIpcWriterPath, options));
  // Waits until the child reports that it holds the mutex; otherwise the client could lock it
  // first and take an entry.
  ASSERT_EQ(holder.ReadLine(10000), "locked");

  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));
  // One line although the first poll failed to lock as well: a poll gives up silently and leaves
  // the work to the next.
  EXPECT_EQ(LogLines(), std::vector<std::string> { "QuilletIPC failed to Lock() in CreateIPCWindow()\n" });
  EXPECT_EQ(client.OwnIndex(), 0);
  EXPECT_FALSE(client.HasTimer());

  // Written without the lock: the holder stands for a writer that is in the middle of it.
  m_View.FillSlot(0, m_nOwnId, 1, 1, "waits", 5);
  m_View.SetChangeCounter(1);
  client.Poll();
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(client.OwnIndex(), 0);

  // The killed process cannot unlock, so the next Lock has to recover the mutex from a dead
  // holder. Waiting for its exit ensures that it is dead before the poll.
  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(10000), 128 + SIGKILL);
  client.Poll();
  // The same poll first takes a directory entry and then collects the message, each under its own
  // lock.
  EXPECT_EQ(client.OwnIndex(), 1);
  EXPECT_EQ(m_View.EntryProcessId(1), m_nOwnId);
  EXPECT_EQ(Texts(recorder), std::vector<std::string> { "waits" });
}

TEST_F(PelloraIPCTest, HeartbeatThreadKeepsTheEntryFreshAndPollsWhenTheOwnerDoesNot) {
  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));
  // Sets the last poll time to the current clock value. The moves below bring the gap to 3, then
  // 5, then 6 seconds, and 6 is the first that exceeds the limit.
  client.Poll();
  ASSERT_EQ(client.OwnIndex(), 1);

  m_nNow += 3;
  EXPECT_TRUE(WaitUntil([&] { return m_View.EntryHeartbeat(1) == m_nNow.load(); }, 10000));
  Send(0, m_nOwnId, 1, 1, "late");
  BumpCounter();
  // Not yet more than 5 seconds since the owner's last poll.
  m_nNow += 2;
  EXPECT_TRUE(WaitUntil([&] { return m_View.EntryHeartbeat(1) == m_nNow.load(); }, 10000));
  EXPECT_EQ(m_View.SlotRecipient(0), m_nOwnId);

  m_nNow += 1;
  ASSERT_TRUE(WaitUntil([&] { return !Texts(recorder).empty(); }, 10000));
  EXPECT_NE(recorder.messages[0].thread, std::this_thread::get_id());
}

TEST_F(PelloraIPCTest, TimerPollsOncePerPeriod) {
  PelloraIPC_c client(Settings());
  Start(client);
  Recorder_s recorder;
  ASSERT_TRUE(client.RegisterHandler(RecordMessage, &recorder));
  // Well past the tick stored at initialisation, so the first call is sure to poll and fixes the
  // last tick at a known value. From there 99 ms is too early and 100 ms is due.
  uint64_t nStart = CompanionPlatform_n::MonotonicMilliseconds() + 1000;
  client.DispatchTimer(nStart);

  Send(0, m_nOwnId, 1, 1, "tick");
  BumpCounter();
  client.DispatchTimer(nStart + 99);
  EXPECT_TRUE(recorder.messages.empty());
  client.DispatchTimer(nStart + 100);
  EXPECT_EQ(recorder.messages.size(), 1u);
}

TEST_F(PelloraIPCTest, ShutdownEmptiesOwnSlotsAndKeepsTheEntry) {
  {
    PelloraIPC_c client(Settings());
    // No handler is registered, so polls leave the slots alone and their emptying can be put down
    // to the destructor.
    client.Initialise();
    ASSERT_EQ(client.OwnIndex(), 1);
    Send(0, m_nOwnId, 1, 1, "never read");
    Send(1, m_nOtherId, 1, 1, "someone else's");
  }
  EXPECT_TRUE(SlotIsEmpty(0));
  EXPECT_EQ(m_View.SlotRecipient(1), m_nOtherId);
  EXPECT_EQ(m_View.EntryProcessId(1), m_nOwnId);
}

TEST_F(PelloraIPCTest, ClientThatCannotOpenTheExchangeStaysUninitialised) {
  // An object under the mutex's name that is no mutex.
  TestExchangeNames_c foreign;
  CompanionPlatform_n::SharedMapping_c occupied;
  ASSERT_TRUE(occupied.Open(foreign.Mutex(), 64));

  struct FailureCase_s {
    const char* pzName;
    std::string mutexName;
    std::string memoryName;
    const char* pzLog;
  };
  const FailureCase_s cases[] = {
    { "mutex name taken by another object", foreign.Mutex(), m_Names.Memory(), "failed to created mutex" },
    { "unusable memory name", m_Names.Mutex(), "no/such", "failed to created shared memory" },
  };
  for (const FailureCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    // Needs no lock: the previous round's client is gone, and a failed initialisation starts no
    // thread.
    m_Log.clear();
    PelloraIPCSettings_s settings = Settings();
    settings.m_MutexName = item.mutexName;
    settings.m_SharedMemoryName = item.memoryName;
    PelloraIPC_c client(settings);
    client.Initialise();
    EXPECT_FALSE(client.IsInitialised());
    EXPECT_EQ(LogLines(), std::vector<std::string> { item.pzLog });
    Recorder_s recorder;
    EXPECT_FALSE(client.RegisterHandler(RecordMessage, &recorder));
    // Without a mapped view the poll returns at once, and the liveness check below answers false
    // even for the own process.
    client.Poll();
    EXPECT_FALSE(client.IsProcessAlive(m_nOwnId));
  }
}

}  // namespace
