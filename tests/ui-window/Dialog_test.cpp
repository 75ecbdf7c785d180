// The program's dialogs as GTK dialogs on a private X display, answered with real keyboard input
// (xdotool) or closed from outside.
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "gui/window/GtkDialogs.h"
#include "gui/window/MovieWindow.h"
#include "ui-window/XServer.h"

namespace WindowTest_n {
namespace {

enum : int { kComment = 10, kNoReport = 11 };

// A dialog like the crash dialog: a comment field, a check box, and the rule that "Cancel" is
// disabled while a comment is typed.
Platform_n::Dialog_s MakeDialog(const std::string& caption) {
  Platform_n::Dialog_s dialog;
  dialog.m_Caption = caption;
  dialog.m_eIcon = Platform_n::DIALOGICON_Error;
  dialog.m_Items.push_back({ Platform_n::DIALOGITEM_Text, 1, "Something went wrong.", "", true });
  dialog.m_Items.push_back({ Platform_n::DIALOGITEM_Field, kComment, "Comment", "", false });
  dialog.m_Items.push_back({ Platform_n::DIALOGITEM_CheckBox, kNoReport, "Do not send", "", false });
  dialog.m_Buttons = { { Platform_n::DIALOGID_Ok, "Send" }, { Platform_n::DIALOGID_Cancel, "Cancel" } };
  dialog.m_nDefaultButton = Platform_n::DIALOGID_Ok;
  dialog.m_OnChange = [](Platform_n::Dialog_s& d) {
    d.FindButton(Platform_n::DIALOGID_Cancel)->m_bEnabled = d.FieldValue(kComment).empty();
  };
  return dialog;
}

// Typed text reaches the field and the change rule, Enter takes the default button; a close from
// outside answers Cancel; a dialog asked for on another thread is left to the terminal.
TEST(GtkDialogTest, TypedTextRunsTheChangeRuleEnterTakesDefaultAndCloseAnswersCancel) {
  XServer_c server;
  std::string error;
  if (!server.Start(false, error)) GTEST_SKIP() << "no display server: " << error;
  ASSERT_EQ(setenv("DISPLAY", server.Name().c_str(), 1), 0);
  ASSERT_TRUE(AshkarraWindowToolkit()->m_pfnInitialise());
  InstallGtkDialogs();

  const struct {
    const char* m_pzCaption;
    bool m_bType;  // type a comment and press Enter; otherwise close the dialog from outside
    int m_nAnswer;
    const char* m_pzComment;
  } kCases[] = {
    { "Typed report", true, Platform_n::DIALOGID_Ok, "it broke" },
    { "Closed report", false, Platform_n::DIALOGID_Cancel, "" },
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.m_pzCaption);
    Platform_n::Dialog_s dialog = MakeDialog(c.m_pzCaption);
    std::string caption = c.m_pzCaption;
    auto input = std::async(std::launch::async, [&] {
      std::string find = "search --sync --name '" + caption + "' ";
      if (c.m_bType)
        return server.XDoTool(find + "windowfocus --sync type --delay 20 '" + std::string(c.m_pzComment) + "'") &&
               server.XDoTool(find + "windowfocus --sync key Return");
      WindowFrame_s frame;
      return WaitUntil([&] { return server.FindWindow(caption, frame); }, 60000) &&
             server.RequestClose(frame.m_nWindow);
    });
    int nAnswer = Platform_n::ShowDialog(dialog);
    EXPECT_TRUE(input.get());
    EXPECT_EQ(nAnswer, c.m_nAnswer);
    EXPECT_EQ(dialog.FieldValue(kComment), c.m_pzComment);
    EXPECT_EQ(dialog.FindButton(Platform_n::DIALOGID_Cancel)->m_bEnabled, std::string(c.m_pzComment).empty());
  }

  Platform_n::Dialog_s dialog = MakeDialog("Other thread");
  int nAnswer = 0;
  bool bShown = true;
  std::thread([&] { bShown = ShowGtkDialog(dialog, &nAnswer); }).join();
  EXPECT_FALSE(bShown);
  RemoveGtkDialogs();
}

}  // namespace
}  // namespace WindowTest_n
