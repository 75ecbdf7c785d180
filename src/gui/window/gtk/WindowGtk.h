// GTK itself, for the code of the window module: initialised once on the thread that owns it,
// iterated by that thread's frame step.
#pragma once

namespace WindowGtk_n {

// True when GTK can open the display (the result is remembered; GTK is initialised once).
[[nodiscard]] bool Initialise();
// Handles every pending event of GTK and WebKit without waiting.
void Pump();

}  // namespace WindowGtk_n
