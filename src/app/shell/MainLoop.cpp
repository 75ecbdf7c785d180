/*
 * Ties the front end, timers, deferred resource jobs and clock to one thread, with a quit message
 * in the queue as the only way out of the loop.
 */
#include "app/shell/MainLoop.h"

#include "app/shell/ApplicationClock.h"
#include "app/shell/EventTimer.h"
#include "app/shell/PatcherFrontEnd.h"
#include "platform/CloseSignals.h"
#include "platform/MessageQueue.h"
#include "rdb/store/RDBSource.h"

uint64_t RunMainLoop(PatcherFrontEnd_c& frontEnd, Platform_n::MessageQueue_c& queue, TimerService_c& timers,
                     ApplicationClock_c& clock) {
  uint64_t nPasses = 0;
  for (;;) {
    ++nPasses;
    bool bQuit = false;
    Platform_n::QueuedMessage_s message;
    while (queue.Peek(message)) {
      if (message.m_nMessage == Platform_n::WM_QUIT) {
        bQuit = true;
      } else {
        frontEnd.HandleMessage(message);
      }
    }
    // A close signal closes the program as the window's close button does.
    if (Platform_n::TakeCloseRequest()) queue.Post({ Platform_n::WM_CLOSE, 0, 0 });
    // Timers run after the drain, so a quit posted by a handler is seen one pass later: posted in
    // pass 3, the function returns 4.
    timers.RunTimers();
    (void)RunDeferredResourceJobs();
    clock.Update();
    frontEnd.RenderFrame();
    if (bQuit) return nPasses;
    (void)queue.Wait(MAINLOOP_WaitMs);
  }
}
