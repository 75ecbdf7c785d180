// The dialog service: the stand-in for MessageBoxW and the program's dialog resources.
//
// A dialog is described as data (Dialog_s: caption, texts, edit fields, check boxes, buttons and
// a change rule) and shown by ShowDialog, which picks the front end:
//  1. the window front end, when one is installed (SetDialogFrontEnd; the user interface adds a
//     native GTK dialog there) and it accepts the dialog;
//  2. a prompt on the terminal, when standard input and standard error are terminals: the
//     texts and read-only fields are printed on stderr, editable fields and check boxes are
//     asked for on stdin, then the enabled buttons are offered by number;
//  3. otherwise the default button is taken and the dialog's text goes to the log sink; but a
//     question whose yes would send data or install code (it names its refusal,
//     m_nRefusalButton) is answered with the refusal: silence is never consent.
// A consent question also takes its refusal when the terminal's input ends before an answer and
// when its window is closed without a button: only a chosen button is a yes.
// The change rule (m_OnChange) runs after every change of a field or check box in every front
// end, so rules like "Do Not Send is disabled while a comment is typed" hold everywhere.
//
// ShowDialog is modal and may be called from any thread; dialogs are shown one at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform_n {

// Button ids of message boxes (the Windows values).
// clang-format off
enum : int {
  DIALOGID_Ok     = 1,
  DIALOGID_Cancel = 2,
  DIALOGID_Yes    = 6,
  DIALOGID_No     = 7,
};
// clang-format on

enum DialogIcon_e : int {
  DIALOGICON_None,
  DIALOGICON_Information,
  DIALOGICON_Warning,
  DIALOGICON_Error,
};

enum DialogItemKind_e : int {
  DIALOGITEM_Text,   // static text
  DIALOGITEM_Field,  // edit box (read-only or editable)
  DIALOGITEM_CheckBox,
};

struct DialogItem_s {
  DialogItemKind_e m_eKind { DIALOGITEM_Text };
  int m_nId { 0 };
  std::string m_Label;  // static text, field label or check box text
  std::string m_Value;  // field contents
  bool m_bReadOnly { false };
  bool m_bMultiLine { false };
  bool m_bChecked { false };
  bool m_bVisible { true };
  size_t m_nMaxLength { 0 };  // 0: unlimited
};

struct DialogButton_s {
  int m_nId { 0 };
  std::string m_Label;
  bool m_bVisible { true };
  bool m_bEnabled { true };
};

struct Dialog_s {
  int m_nResourceId { 0 };  // the dialog template it stands for (149, 150); 0 for message boxes
  std::string m_Caption;
  DialogIcon_e m_eIcon { DIALOGICON_None };
  std::vector<DialogItem_s> m_Items;  // in layout order
  std::vector<DialogButton_s> m_Buttons;
  int m_nDefaultButton { 0 };  // taken without a terminal; 0: none
  // The "no" of a question whose yes sends data or installs code (a report, a module), taken
  // whenever nobody chose a button; 0: an ordinary question.
  int m_nRefusalButton { 0 };
  bool m_bEnterTakesDefault { true };  // an empty answer on the terminal takes the default
  std::function<void(Dialog_s& dialog)> m_OnChange;

  DialogItem_s* FindItem(int nId);
  DialogButton_s* FindButton(int nId);
  // The text of the field, empty when there is none.
  std::string FieldValue(int nId) const;
  bool IsChecked(int nId) const;
  // Sets a field or check box and runs the change rule.
  void SetFieldValue(int nId, std::string_view value);
  void SetChecked(int nId, bool bChecked);
};

// The answer when nobody chose a button (no one to ask, input ended, window closed): the refusal
// of a consent question, else the default button.
[[nodiscard]] int UnansweredChoice(const Dialog_s& dialog);

// The window front end: returns true when it showed the dialog (*pResult is the button id).
using DialogFrontEnd_t = std::function<bool(Dialog_s& dialog, int* pResult)>;
void SetDialogFrontEnd(DialogFrontEnd_t frontEnd);
// Where the text of dialogs answered without a terminal goes (the log facility installs itself
// here); the default writes to stderr. The sink receives complete lines ending in "\n".
using DialogLogSink_t = void (*)(const char* pzLine);
void SetDialogLogSink(DialogLogSink_t pSink);

// Shows the dialog and returns the chosen button id (0 when there was no choice to make). The
// fields and check boxes of the dialog hold the user's input afterwards.
int ShowDialog(Dialog_s& dialog);
// The terminal front end on explicit descriptors (for tests): prompts on nOutputFd, reads
// nInputFd. An end of input takes the default button (the refusal of a consent question).
int RunTerminalDialog(Dialog_s& dialog, int nInputFd, int nOutputFd);

enum MessageBoxStyle_e : int {
  MESSAGEBOX_Ok,
  MESSAGEBOX_YesNo,
};
// A message box: DIALOGID_Ok, DIALOGID_Yes or DIALOGID_No. Without a terminal: Ok, or Yes for
// a Yes/No question unless bDefaultNo.
int ShowMessageBox(std::string_view caption, std::string_view text, MessageBoxStyle_e eStyle, DialogIcon_e eIcon,
                   bool bDefaultNo = false);

}  // namespace Platform_n
