#include "platform/Dialog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using namespace Platform_n;

// Runs the terminal front end with the given typed input; returns the button and the prompt.
int RunWithInput(Dialog_s& dialog, const std::string& typed, std::string* pShown = nullptr) {
  int input[2], output[2];
  EXPECT_EQ(::pipe(input), 0);
  EXPECT_EQ(::pipe(output), 0);
  EXPECT_EQ(::write(input[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(input[1]);
  int nResult = RunTerminalDialog(dialog, input[0], output[1]);
  ::close(output[1]);
  ::close(input[0]);
  std::string shown;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(output[0], buffer, sizeof(buffer))) > 0) shown.append(buffer, static_cast<size_t>(n));
  ::close(output[0]);
  if (pShown != nullptr) *pShown = shown;
  return nResult;
}

Dialog_s SendDialog() {
  Dialog_s dialog;
  dialog.m_Caption = "Problem";
  DialogItem_s text;
  text.m_Label = "Something broke.\rTell us more:";
  dialog.m_Items.push_back(text);
  DialogItem_s comment;
  comment.m_eKind = DIALOGITEM_Field;
  comment.m_nId = 10;
  comment.m_Label = "Comments";
  comment.m_bMultiLine = true;
  comment.m_nMaxLength = 12;
  dialog.m_Items.push_back(comment);
  DialogItem_s email;
  email.m_eKind = DIALOGITEM_Field;
  email.m_nId = 11;
  email.m_Label = "Email Address";
  dialog.m_Items.push_back(email);
  dialog.m_Buttons = { { 1, "Send" }, { 2, "Do Not Send" } };
  dialog.m_nDefaultButton = 1;
  dialog.m_OnChange = [](Dialog_s& self) {
    self.FindButton(2)->m_bEnabled = self.FieldValue(10).empty() && self.FieldValue(11).empty();
  };
  return dialog;
}

TEST(Dialog, TerminalPromptCollectsFieldsAndNumberedChoice) {
  Dialog_s dialog = SendDialog();
  std::string shown;
  int nResult = RunWithInput(dialog, "\n\n2\n", &shown);
  EXPECT_EQ(nResult, 2);
  EXPECT_NE(shown.find("== Problem =="), std::string::npos);
  EXPECT_NE(shown.find("Something broke.\nTell us more:"), std::string::npos) << "a lone \\r is a line break";
  EXPECT_NE(shown.find("[2] Do Not Send"), std::string::npos);
}

TEST(Dialog, ChangeRuleHidesADisabledButtonFromTheChoice) {
  Dialog_s dialog = SendDialog();
  std::string shown;
  // A comment of two lines (longer than the field allows), then an empty e-mail; "2" is not
  // offered any more, so the answer "2" is refused and the empty answer takes the default.
  int nResult = RunWithInput(dialog, "first line\nsecond\n\n\n2\n\n", &shown);
  EXPECT_EQ(nResult, 1);
  EXPECT_EQ(dialog.FieldValue(10), "first line\r\n") << "multi-line input joined with CRLF and cut to the limit";
  EXPECT_EQ(shown.find("Do Not Send"), std::string::npos);
}

TEST(Dialog, EnterDoesNothingWhenTheDialogHasNoEnterDefault) {
  Dialog_s dialog = SendDialog();
  dialog.m_bEnterTakesDefault = false;
  dialog.m_Items.resize(1);
  EXPECT_EQ(RunWithInput(dialog, "\n\n2\n"), 2);
}

TEST(Dialog, EndOfInputTakesTheDefaultButton) {
  Dialog_s dialog = SendDialog();
  EXPECT_EQ(RunWithInput(dialog, ""), 1);
  Dialog_s question;
  question.m_Buttons = { { DIALOGID_Yes, "Yes" }, { DIALOGID_No, "No" } };
  question.m_nDefaultButton = DIALOGID_No;
  EXPECT_EQ(RunWithInput(question, "9\n"), DIALOGID_No) << "an invalid answer then the end of input";
}

// A consent question ("Send" sends data) is never answered yes on anyone's behalf: an input that
// ends before a button is chosen refuses, even when a typed comment disabled the refusal button;
// Enter on the offered default and a chosen number still count.
TEST(Dialog, ConsentQuestionRefusesWhenNoButtonIsChosen) {
  const struct {
    const char* m_pzCase;
    const char* m_pzInput;
    int m_nAnswer;
  } kCases[] = {
    { "nothing typed", "", 2 },
    { "comment typed, then the end", "it broke\n\n", 2 },
    { "Enter on the default", "\n\n\n", 1 },
    { "chosen by number", "\n\n2\n", 2 },
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.m_pzCase);
    Dialog_s dialog = SendDialog();
    dialog.m_nRefusalButton = 2;
    EXPECT_EQ(RunWithInput(dialog, c.m_pzInput), c.m_nAnswer);
    EXPECT_EQ(UnansweredChoice(dialog), 2);
  }
}

TEST(Dialog, InstalledFrontEndAnswersInsteadOfTheTerminal) {
  Dialog_s seen;
  SetDialogFrontEnd([&](Dialog_s& dialog, int* pResult) {
    seen = dialog;
    *pResult = DIALOGID_No;
    return true;
  });
  int nResult =
      ShowMessageBox("Ashkarra Crash Detected", "Run the verification now?", MESSAGEBOX_YesNo, DIALOGICON_Warning);
  SetDialogFrontEnd(nullptr);
  EXPECT_EQ(nResult, DIALOGID_No);
  EXPECT_EQ(seen.m_Caption, "Ashkarra Crash Detected");
  ASSERT_EQ(seen.m_Buttons.size(), 2u);
  EXPECT_EQ(seen.m_nDefaultButton, DIALOGID_Yes);
}

}  // namespace
