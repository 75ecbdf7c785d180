/*
 * Shows a dialog through the first channel that can take it and returns the id of the chosen
 * button. ShowDialog offers it to the installed front end, then to the terminal, and otherwise
 * logs the text and picks an answer without asking. Setting a value or a check mark runs the
 * dialog's m_OnChange, which can alter what is visible or enabled while the dialog is in progress.
 * One lock serialises dialogs and a second guards the front end and log sink.
 */
#include "platform/Dialog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/Environment.h"

namespace Platform_n {

namespace {

std::mutex s_DialogLock;  // one dialog at a time
// ShowDialog takes this while holding s_DialogLock, so code holding it must not wait for
// s_DialogLock. It is held just long enough to copy or replace a setting.
std::mutex s_ConfigLock;
DialogFrontEnd_t s_FrontEnd;           // Guarded by s_ConfigLock
DialogLogSink_t s_pLogSink = nullptr;  // Guarded by s_ConfigLock

// A write may take only part of the text, so the rest is sent in further rounds. An interrupted
// call is repeated; any other failure drops the remainder silently.
void WriteAll(int nFd, std::string_view text) {
  while (!text.empty()) {
    ssize_t nWritten = ::write(nFd, text.data(), text.size());
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return;
    text.remove_prefix(static_cast<size_t>(nWritten));
  }
}

// One line from the descriptor without its line end; false at the end of input.
bool ReadLine(int nFd, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    // Reads single bytes because nothing is kept between calls: a larger read could swallow the
    // start of the answer to the next prompt.
    ssize_t nRead = ::read(nFd, &c, 1);
    if (nRead < 0 && errno == EINTR) continue;
    // A last line without a line end still counts as a line; the following call then finds nothing
    // and reports the end.
    if (nRead <= 0) return !line.empty();
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Dialog texts use "\r\n" and lone "\r" as line breaks; the terminal wants "\n".
std::string TerminalText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Clip(std::string& value, size_t nMaxLength) {
  // A maximum of 0 means no limit.
  if (nMaxLength != 0 && value.size() > nMaxLength) value.resize(nMaxLength);
}

bool IsOffered(const DialogButton_s& button) { return button.m_bVisible && button.m_bEnabled; }

void LogLine(const std::string& line) {
  DialogLogSink_t pSink;
  {
    std::lock_guard<std::mutex> guard(s_ConfigLock);
    // The pointer is copied so that the sink runs without the lock and may itself call
    // SetDialogLogSink.
    pSink = s_pLogSink;
  }
  if (pSink != nullptr) {
    pSink(line.c_str());
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

// Logs the visible texts and filled read-only fields along with the answer taken. Caption "Save",
// text "Overwrite?" and an answer labelled "No" give: Dialog "Save": Overwrite? [answered "No"
// without a terminal], when no refusal button is set.
int TakeDefault(Dialog_s& dialog) {
  std::string text;
  for (const DialogItem_s& item : dialog.m_Items) {
    if (!item.m_bVisible) continue;
    if (item.m_eKind == DIALOGITEM_Text && !item.m_Label.empty()) {
      text += TerminalText(item.m_Label);
      text += ' ';
    } else if (item.m_eKind == DIALOGITEM_Field && item.m_bReadOnly && !item.m_Value.empty()) {
      if (!item.m_Label.empty()) text += item.m_Label + ": ";
      text += TerminalText(item.m_Value);
      text += ' ';
    }
  }
  int nChoice = UnansweredChoice(dialog);
  const DialogButton_s* pButton = dialog.FindButton(nChoice);
  std::string answer = pButton != nullptr ? pButton->m_Label : std::string("none");
  const char* pzWhy = dialog.m_nRefusalButton != 0 ? ", nobody consented" : "";
  LogLine("Dialog \"" + dialog.m_Caption + "\": " + text + "[answered \"" + answer + "\" without a terminal" + pzWhy +
          "]\n");
  return nChoice;
}

}  // namespace

DialogItem_s* Dialog_s::FindItem(int nId) {
  for (DialogItem_s& item : m_Items) {
    // Text items are passed over, so a label sharing an id with a field or check box cannot hide
    // it. Among the rest the first match wins.
    if (item.m_nId == nId && item.m_eKind != DIALOGITEM_Text) return &item;
  }
  return nullptr;
}

DialogButton_s* Dialog_s::FindButton(int nId) {
  for (DialogButton_s& button : m_Buttons) {
    if (button.m_nId == nId) return &button;
  }
  return nullptr;
}

std::string Dialog_s::FieldValue(int nId) const {
  for (const DialogItem_s& item : m_Items) {
    if (item.m_nId == nId && item.m_eKind == DIALOGITEM_Field) return item.m_Value;
  }
  return std::string();
}

bool Dialog_s::IsChecked(int nId) const {
  for (const DialogItem_s& item : m_Items) {
    if (item.m_nId == nId && item.m_eKind == DIALOGITEM_CheckBox) return item.m_bChecked;
  }
  return false;
}

void Dialog_s::SetFieldValue(int nId, std::string_view value) {
  DialogItem_s* pItem = FindItem(nId);
  if (pItem == nullptr) return;
  pItem->m_Value.assign(value);
  Clip(pItem->m_Value, pItem->m_nMaxLength);
  // Runs after clipping, so the callback sees the value as stored. It runs even when the new value
  // equals the old one.
  if (m_OnChange) m_OnChange(*this);
}

void Dialog_s::SetChecked(int nId, bool bChecked) {
  DialogItem_s* pItem = FindItem(nId);
  if (pItem == nullptr) return;
  pItem->m_bChecked = bChecked;
  if (m_OnChange) m_OnChange(*this);
}

int UnansweredChoice(const Dialog_s& dialog) {
  // A refusal button id of 0 means there is none; otherwise refusal outranks the default, so
  // silence does not count as consent.
  return dialog.m_nRefusalButton != 0 ? dialog.m_nRefusalButton : dialog.m_nDefaultButton;
}

void SetDialogFrontEnd(DialogFrontEnd_t frontEnd) {
  std::lock_guard<std::mutex> guard(s_ConfigLock);
  s_FrontEnd = std::move(frontEnd);
}

void SetDialogLogSink(DialogLogSink_t pSink) {
  std::lock_guard<std::mutex> guard(s_ConfigLock);
  s_pLogSink = pSink;
}

int RunTerminalDialog(Dialog_s& dialog, int nInputFd, int nOutputFd) {
  // Lets the dialog settle its initial visibility and button states before anything is printed.
  if (dialog.m_OnChange) dialog.m_OnChange(dialog);
  WriteAll(nOutputFd, "\n== " + dialog.m_Caption + " ==\n");
  bool bInputEnded = false;
  std::string line;
  for (size_t i = 0; i < dialog.m_Items.size(); ++i) {
    DialogItem_s& item = dialog.m_Items[i];
    // Checked when the item's turn comes, so an earlier answer can reveal or hide this one through
    // m_OnChange.
    if (!item.m_bVisible) continue;
    switch (item.m_eKind) {
      case DIALOGITEM_Text: WriteAll(nOutputFd, TerminalText(item.m_Label) + "\n"); break;
      case DIALOGITEM_Field:
        if (item.m_bReadOnly) {
          std::string label = item.m_Label.empty() ? std::string() : item.m_Label + ":";
          if (item.m_bMultiLine) {
            WriteAll(nOutputFd, label + "\n" + TerminalText(item.m_Value) + "\n");
          } else {
            WriteAll(nOutputFd, label + " " + TerminalText(item.m_Value) + "\n");
          }
        } else if (!bInputEnded) {
          // Once input has ended, later editable fields are skipped and keep the values they had.
          std::string value;
          if (item.m_bMultiLine) {
            WriteAll(nOutputFd, item.m_Label + " (end with an empty line):\n");
            for (;;) {
              if (!ReadLine(nInputFd, line)) {
                bInputEnded = true;
                break;
              }
              if (line.empty()) break;
              // Lines are joined with the dialog's own line break: "a", "b" and an empty line
              // store "a\r\nb".
              if (!value.empty()) value += "\r\n";
              value += line;
            }
          } else {
            WriteAll(nOutputFd, item.m_Label + ": ");
            if (ReadLine(nInputFd, line)) value = line;
            else bInputEnded = true;
          }
          dialog.SetFieldValue(item.m_nId, value);
        }
        break;
      case DIALOGITEM_CheckBox:
        if (!bInputEnded) {
          WriteAll(nOutputFd, item.m_Label + " [y/N]: ");
          bool bChecked = false;
          if (ReadLine(nInputFd, line)) bChecked = !line.empty() && (line[0] == 'y' || line[0] == 'Y');
          else bInputEnded = true;
          dialog.SetChecked(item.m_nId, bChecked);
        }
        break;
    }
  }

  for (;;) {
    std::vector<const DialogButton_s*> offered;
    for (const DialogButton_s& button : dialog.m_Buttons) {
      if (IsOffered(button)) offered.push_back(&button);
    }
    // Tested before the end of input, so a dialog without an offered button returns at once
    // instead of prompting for a choice nobody could make.
    if (offered.empty()) return dialog.m_nDefaultButton;
    if (bInputEnded) break;
    std::string menu;
    int nDefaultIndex = 0;
    for (size_t i = 0; i < offered.size(); ++i) {
      // Numbers count offered buttons only: with the second of three hidden, the third is shown as
      // [2]. The typed number therefore indexes offered, not m_Buttons.
      menu += "  [" + std::to_string(i + 1) + "] " + offered[i]->m_Label + "\n";
      if (offered[i]->m_nId == dialog.m_nDefaultButton && dialog.m_bEnterTakesDefault)
        nDefaultIndex = static_cast<int>(i) + 1;
    }
    menu += nDefaultIndex != 0 ? "Choose [" + std::to_string(nDefaultIndex) + "]: " : std::string("Choose: ");
    WriteAll(nOutputFd, menu);
    if (!ReadLine(nInputFd, line)) {
      bInputEnded = true;
      break;
    }
    if (line.empty() && nDefaultIndex != 0) return dialog.m_nDefaultButton;
    char* pEnd = nullptr;
    long nIndex = std::strtol(line.c_str(), &pEnd, 10);
    // The whole line must be a number in range. "2x" leaves pEnd at "x" and is refused, as is an
    // empty line without an Enter default; the menu is then shown again.
    if (pEnd != line.c_str() && *pEnd == '\0' && nIndex >= 1 && nIndex <= static_cast<long>(offered.size())) {
      return offered[static_cast<size_t>(nIndex - 1)]->m_nId;
    }
  }
  WriteAll(nOutputFd, "\n");
  // Input ended without a choice: refusal comes first, then the default if it is offered, then the
  // first offered button, so a disabled default is not picked while another button is available.
  if (dialog.m_nRefusalButton != 0) return dialog.m_nRefusalButton;
  const DialogButton_s* pDefault = dialog.FindButton(dialog.m_nDefaultButton);
  if (pDefault != nullptr && IsOffered(*pDefault)) return pDefault->m_nId;
  for (const DialogButton_s& button : dialog.m_Buttons) {
    if (IsOffered(button)) return button.m_nId;
  }
  return dialog.m_nDefaultButton;
}

int ShowDialog(Dialog_s& dialog) {
  // Held until the answer is known, through the front end and every m_OnChange call. Neither may
  // open another dialog on this thread, since std::mutex is not recursive.
  std::lock_guard<std::mutex> guard(s_DialogLock);
  DialogFrontEnd_t frontEnd;
  {
    std::lock_guard<std::mutex> configGuard(s_ConfigLock);
    frontEnd = s_FrontEnd;
  }
  int nResult = 0;
  // A front end that returns false declines the dialog, and its nResult is ignored.
  if (frontEnd && frontEnd(dialog, &nResult)) return nResult;
  // Prompts go to standard error, so the dialog still works when standard output is redirected.
  if (IsTerminal(0) && IsTerminal(2)) return RunTerminalDialog(dialog, 0, 2);
  if (dialog.m_OnChange) dialog.m_OnChange(dialog);
  return TakeDefault(dialog);
}

int ShowMessageBox(std::string_view caption, std::string_view text, MessageBoxStyle_e eStyle, DialogIcon_e eIcon,
                   bool bDefaultNo) {
  Dialog_s dialog;
  dialog.m_Caption.assign(caption);
  dialog.m_eIcon = eIcon;
  DialogItem_s body;
  body.m_Label.assign(text);
  dialog.m_Items.push_back(body);
  if (eStyle == MESSAGEBOX_YesNo) {
    dialog.m_Buttons.push_back({ DIALOGID_Yes, "Yes" });
    dialog.m_Buttons.push_back({ DIALOGID_No, "No" });
    dialog.m_nDefaultButton = bDefaultNo ? DIALOGID_No : DIALOGID_Yes;
  } else {
    dialog.m_Buttons.push_back({ DIALOGID_Ok, "OK" });
    dialog.m_nDefaultButton = DIALOGID_Ok;
  }
  return ShowDialog(dialog);
}

}  // namespace Platform_n
