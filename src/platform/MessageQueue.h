// The main thread's message queue: the stand-in for PostMessage, PostQuitMessage,
// PeekMessage and MsgWaitForMultipleObjects. Any thread may post; the main thread drains the
// queue and waits on it at most a few milliseconds per main-loop pass. A window toolkit that
// must wake up on new messages registers a wake callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace Platform_n {

enum : uint32_t {
  WM_QUIT = 0x0012,
  WM_CLOSE = 0x0010,
  WM_TIMER = 0x0113,
  WM_USER = 0x0400,
};

struct QueuedMessage_s {
  uint32_t m_nMessage { 0 };
  uint64_t m_nWParam { 0 };
  uint64_t m_nLParam { 0 };
};

class MessageQueue_c {
 public:
  // Any thread.
  void Post(const QueuedMessage_s& message);
  void PostQuit(int nExitCode) { Post({ WM_QUIT, static_cast<uint64_t>(nExitCode), 0 }); }
  // Takes the oldest message; false when the queue is empty.
  bool Peek(QueuedMessage_s& message);
  // Waits until a message is queued or nTimeoutMs has passed; true when one is queued.
  bool Wait(uint32_t nTimeoutMs);
  size_t GetCount();
  void Clear();
  // Called (on the posting thread) after every Post.
  void SetWakeCallback(std::function<void()> callback);

 private:
  std::mutex m_Lock;
  std::condition_variable m_Condition;
  std::deque<QueuedMessage_s> m_Messages;  // Guarded by m_Lock
  std::function<void()> m_WakeCallback;    // Guarded by m_Lock
};

// The queue of the main thread.
MessageQueue_c& GetMainMessageQueue();

}  // namespace Platform_n
