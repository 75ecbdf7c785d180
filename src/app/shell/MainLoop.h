// The main loop of the update manager: one pass after another on the main thread until WM_QUIT.
//
// A pass: (1) drain the message queue, handing every message except WM_QUIT to the front end
// and remembering WM_QUIT (the messages after it are still handed on); a close signal becomes a
// WM_CLOSE for the next pass; (2) run the timers; (3) run the deferred resource deliveries;
// (4) advance the clock; (5) one frame of the front end; (6) unless WM_QUIT was seen, wait at
// most 10 ms for a new message. So after WM_QUIT the timers, the clock and one more frame run
// before the loop ends.
#pragma once

#include <cstdint>

class ApplicationClock_c;
class PatcherFrontEnd_c;
class TimerService_c;
namespace Platform_n {
class MessageQueue_c;
}

constexpr uint32_t MAINLOOP_WaitMs = 10;

// Runs passes until WM_QUIT; returns the number of passes made.
uint64_t RunMainLoop(PatcherFrontEnd_c& frontEnd, Platform_n::MessageQueue_c& queue, TimerService_c& timers,
                     ApplicationClock_c& clock);
