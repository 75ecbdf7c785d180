/*
 * Keeps posted messages in a deque under one lock and hands them out in the order they were
 * posted. Post signals waiting threads and then runs the wake callback.
 */
#include "platform/MessageQueue.h"

#include <chrono>

namespace Platform_n {

void MessageQueue_c::Post(const QueuedMessage_s& message) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Messages.push_back(message);
    wake = m_WakeCallback;
  }
  m_Condition.notify_all();
  // The copy runs after the lock is released, so the callback may call the queue itself without a
  // deadlock.
  if (wake) wake();
}

bool MessageQueue_c::Peek(QueuedMessage_s& message) {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (m_Messages.empty()) return false;
  message = m_Messages.front();
  m_Messages.pop_front();
  return true;
}

bool MessageQueue_c::Wait(uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  // The predicate ignores spurious wakeups and returns at once when a message is already queued.
  // The message stays queued for Peek.
  return m_Condition.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return !m_Messages.empty(); });
}

size_t MessageQueue_c::GetCount() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Messages.size();
}

void MessageQueue_c::Clear() {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Messages.clear();
}

void MessageQueue_c::SetWakeCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_WakeCallback = std::move(callback);
}

MessageQueue_c& GetMainMessageQueue() {
  static MessageQueue_c s_Instance;
  return s_Instance;
}

}  // namespace Platform_n
