// The program's dialogs on the desktop when there is one: UseDesktopDialogs makes the GTK dialogs
// of the window module (GtkDialogs.h) the dialog front end of Platform_n::ShowDialog for the
// calling thread, which becomes GTK's thread. Used before a window exists (the start-up messages)
// and in the crash-report process, which has no window at all.
//
// Nothing is loaded up front: the first dialog loads the module and opens the display, and only
// when the environment names one (DISPLAY or WAYLAND_DISPLAY). When the display cannot be opened
// or the module cannot be loaded (one log line says why), and for dialogs asked for on other
// threads, the dialog service goes on as without a front end: the terminal, else the default
// answer (never a yes to a consent question).
//
// Call on the thread that is to own GTK for the rest of the process (the main thread).
#pragma once

void UseDesktopDialogs();
