// The dialogs of the program (message boxes, the crash and assertion dialogs) as native GTK
// dialogs, for the window front end: InstallGtkDialogs makes them the dialog front end of
// Platform_n::ShowDialog, RemoveGtkDialogs gives the dialogs back to the terminal.
//
// A dialog shows its caption, an icon, its texts, its fields (one line or many, read-only or
// editable, with their length limit), its check boxes and its buttons, each visible or hidden,
// enabled or not as the Dialog_s says. After every change of a field or check box the dialog's
// change rule runs and the dialog is shown again as the rule left it. Closing the dialog from the
// window manager answers the refusal of a consent question, else Cancel when the dialog has that
// button, else its default button.
//
// GTK belongs to the thread that installed the dialogs. ShowGtkDialog runs a modal loop on that
// thread; called from any other thread it shows nothing and returns false, so the dialog service
// falls back to the terminal or the default answer (a worker never waits on a main thread that may
// be waiting on it).
#pragma once

#include "platform/Dialog.h"

// Shows the dialog modally; *pResult is the chosen button id. False when not called on GTK's
// thread or when there is no display.
[[nodiscard]] bool ShowGtkDialog(Platform_n::Dialog_s& dialog, int* pResult);

void InstallGtkDialogs();
void RemoveGtkDialogs();
