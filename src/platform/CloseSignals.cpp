/*
 * The handler stores the signal number in two atomics: the pending one is emptied by whoever takes
 * the request, the last one stays readable afterwards. Installing saves the earlier actions, which
 * restoring puts back.
 */
#include "platform/CloseSignals.h"

#include <signal.h>

#include <atomic>

namespace Platform_n {

namespace {

constexpr int kSignals[] = { SIGINT, SIGTERM, SIGHUP };

// Lock-free atomics are async-signal-safe.
std::atomic<int> s_nPendingSignal { 0 };
std::atomic<int> s_nLastSignal { 0 };
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction s_Previous[3] {};
bool s_bInstalled = false;

void OnCloseSignal(int nSignal) {
  s_nPendingSignal.store(nSignal);
  s_nLastSignal.store(nSignal);
}

}  // namespace

bool InstallCloseSignals() {
  // Installing twice would save our own handler as the previous action.
  if (s_bInstalled) return true;
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  // One-shot: the next signal of the kind gets the default action and ends the process.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int i = 0; i < 3; ++i) {
    if (::sigaction(kSignals[i], &action, &s_Previous[i]) != 0) {
      for (int j = 0; j < i; ++j) ::sigaction(kSignals[j], &s_Previous[j], nullptr);
      return false;
    }
  }
  s_bInstalled = true;
  return true;
}

void RestoreCloseSignals() {
  if (!s_bInstalled) return;
  for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &s_Previous[i], nullptr);
  s_bInstalled = false;
}

// Reads and clears in one step, so a signal arriving meanwhile is not lost; several signals before
// a take count as one request.
bool TakeCloseRequest() { return s_nPendingSignal.exchange(0) != 0; }

int GetLastCloseSignal() { return s_nLastSignal.load(); }

}  // namespace Platform_n
