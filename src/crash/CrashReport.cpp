/*
 * Turns the address list and minidump in a crash folder into symbol text, and sends a bug report
 * if the user agrees. ParseCrashReportArguments runs first, because it stores the server and
 * sender in the shared settings that TheBugReport reads when it sends. RunCrashReport then drives
 * the rest: the symbol texts feed both the log and the signature that becomes the report's unique
 * id, and the dialog decides whether anything goes further. Input files that can't be read lead to
 * shorter output, not to an early exit.
 */
#include "crash/CrashReport.h"

#include <cstdio>
#include <cstdlib>

#include "core/Debug.h"
#include "core/IOBuffer.h"
#include "crash/CallStack.h"
#include "crash/CrashHandler.h"
#include "crash/HTTPSubmit.h"
#include "crash/MiniDump.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/ProcessMemory.h"

namespace {

constexpr uint64_t kAttachmentLimit = 200000;
constexpr size_t kCallstackTextLimit = 65536;

// An empty folder yields the bare name, which then resolves against the current folder. "/a/b" and
// "/a/b/" both give "/a/b/name", without a doubled slash.
std::string InFolder(const std::string& folder, const char* pzName) {
  if (folder.empty()) return pzName;
  return folder.back() == '/' ? folder + pzName : folder + "/" + pzName;
}

// Reads one hexadecimal address per line, in file order, and stops at 256 addresses. A file that
// can't be loaded gives an empty list.
std::vector<uint64_t> ReadRawCallstack(const std::string& path) {
  std::vector<uint64_t> addresses;
  IOBuffer buffer;
  if (!IOBuffer::LoadFile(buffer, path.c_str(), true)) return addresses;
  std::string text(buffer.View());
  size_t nPosition = 0;
  while (nPosition < text.size() && addresses.size() < 256) {
    size_t nEnd = text.find('\n', nPosition);
    if (nEnd == std::string::npos) nEnd = text.size();
    std::string line = text.substr(nPosition, nEnd - nPosition);
    nPosition = nEnd + 1;
    // Without this a blank line would parse as 0 and add a false frame.
    if (line.empty() || line == "\r") continue;
    // Base 16 accepts an optional "0x" and parsing stops at the first other character, so "0x1F\r"
    // gives 31.
    addresses.push_back(std::strtoull(line.c_str(), nullptr, 16));
  }
  return addresses;
}

// The handler leaves the log ending in the call stack heading; append the symbol lines once.
void CompleteCrashLog(const std::string& path, const std::vector<std::string>& texts) {
  IOBuffer buffer;
  if (!IOBuffer::LoadFile(buffer, path.c_str(), true)) return;
  std::string_view content = buffer.View();
  static constexpr std::string_view kHeading = "\r\nCallstack\r\n";
  // The size test must come first: for a shorter log the subtraction would wrap and substr would
  // throw. Once lines are appended the log no longer ends in the heading, so a second run leaves
  // it alone.
  if (content.size() < kHeading.size() || content.substr(content.size() - kHeading.size()) != kHeading) return;
  std::string lines;
  for (const std::string& text : texts) {
    // The 2 counts the line break added below. Frames are kept whole: the first one that would
    // pass the limit ends the list.
    if (lines.size() + text.size() + 2 > kCallstackTextLimit) break;
    lines += text + "\r\n";
  }
  // The log the handler made, never a link planted at its name meanwhile.
  Platform_n::File_c file;
  if (!file.Open(path, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Append | Platform_n::FILEOPEN_NoFollow))
    return;
  if (file.Write(lines.data(), lines.size()) != lines.size())
    dbPrintError("CrashReport", "Couldn't complete %s\n", path.c_str());
}

}  // namespace

// Only the first argument without a leading '-' becomes the folder; later ones are ignored.
// Options take effect as they are met, so the settings from earlier options remain when a later
// argument makes this return false.
bool ParseCrashReportArguments(const std::vector<std::string>& arguments, std::string& folder) {
  folder.clear();
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-crashreport") continue;
    if (argument == "-bugserver" || argument == "-bugfrom") {
      if (i + 1 >= arguments.size()) return false;
      const std::string& value = arguments[++i];
      if (argument == "-bugserver") {
        if (!SetBugServerAddress(value)) return false;
      } else {
        // Copy, change and store back, so the host and port set by an earlier "-bugserver"
        // survive.
        BugReportSettings_s settings = GetBugReportSettings();
        settings.m_From = value;
        SetBugReportSettings(settings);
      }
      continue;
    }
    if (!argument.empty() && argument[0] == '-') return false;
    if (folder.empty()) folder = argument;
  }
  return !folder.empty();
}

// The items appear in the order they are pushed. The ids given to the fields and buttons are the
// ones RunCrashReport and the change handler look up later, so they must stay in step.
Platform_n::Dialog_s MakeCrashDialog() {
  using namespace Platform_n;
  Dialog_s dialog;
  dialog.m_nResourceId = CRASHDIALOG_Resource;
  dialog.m_Caption = "The Update Manager has encountered a problem and needs to close...";
  dialog.m_eIcon = DIALOGICON_Error;
  auto text = [&](const char* pzText) {
    DialogItem_s item;
    item.m_Label = pzText;
    dialog.m_Items.push_back(item);
  };
  auto field = [&](int nId, const char* pzLabel, bool bMultiLine, size_t nMax) {
    DialogItem_s item;
    item.m_eKind = DIALOGITEM_Field;
    item.m_nId = nId;
    item.m_Label = pzLabel;
    item.m_bMultiLine = bMultiLine;
    item.m_nMaxLength = nMax;
    dialog.m_Items.push_back(item);
  };
  text(
      "Vantor is committed to constantly improving the quality of Ashkarra.  To do this effectively, however, we "
      "need your help. Information regarding this problem can be automatically sent back to Vantor.");
  text(
      "If you would like to add any additional details or comments regarding what you were doing when this problem "
      "was encountered please enter them in the box provided.");
  field(CRASHDIALOG_Comment, "Comments", true, 8191);
  text(
      "We may need to contact you for further information concerning this problem. If this is ok, please enter your "
      "email address.");
  field(CRASHDIALOG_Email, "Email Address", false, 1023);
  text(
      "Please note that the data sent to Vantor will not contain any personal information, nor will it be possible "
      "for Vantor to identify you from the information sent.");
  dialog.m_Buttons.push_back({ CRASHDIALOG_Send, "Send Report to Vantor" });
  dialog.m_Buttons.push_back({ CRASHDIALOG_DoNotSend, "Do Not Send" });
  dialog.m_nDefaultButton = CRASHDIALOG_Send;
  // Sending is the player's choice: nobody at the screen, or a dialog closed, sends nothing.
  dialog.m_nRefusalButton = CRASHDIALOG_DoNotSend;
  // Captures nothing and works on the dialog passed in, so it stays valid after this function's
  // local dialog has been returned by value. Clearing both boxes enables the button again.
  dialog.m_OnChange = [](Dialog_s& self) {
    bool bTyped = !self.FieldValue(CRASHDIALOG_Comment).empty() || !self.FieldValue(CRASHDIALOG_Email).empty();
    if (DialogButton_s* pButton = self.FindButton(CRASHDIALOG_DoNotSend)) pButton->m_bEnabled = !bTyped;
  };
  return dialog;
}

// Gives one text per address in the same order. An unreadable minidump is only logged; the
// addresses still go through the symbolizer with whatever module list info holds.
std::vector<std::string> SymboliseCrashCallstack(const std::string& folder) {
  MiniDumpInfo_s info;
  std::string error;
  if (!ReadMiniDump(InFolder(folder, CRASHFILE_MiniDump), info, &error)) {
    dbPrintError("CrashReport", "Couldn't read the minidump: %s\n", error.c_str());
  }
  std::vector<uint64_t> addresses = ReadRawCallstack(InFolder(folder, CRASHFILE_RawCallstack));
  vxCallstack_n::Symbolizer_c symbolizer(info.m_Modules);
  std::vector<std::string> texts;
  for (size_t i = 0; i < addresses.size(); ++i) texts.push_back(symbolizer.Symbolize(addresses[i], i == 0));
  return texts;
}

// The log is completed before the dialog is shown, so a refusal still leaves the symbol lines on
// disk. A failed send doesn't change the exit code either.
int RunCrashReport(const std::string& folder) {
  std::vector<std::string> texts = SymboliseCrashCallstack(folder);
  CompleteCrashLog(InFolder(folder, CRASHFILE_Log), texts);
  uint32_t nSignature = vxCallstack_n::CrashSignature(texts);

  Platform_n::Dialog_s dialog = MakeCrashDialog();
  if (Platform_n::ShowDialog(dialog) != CRASHDIALOG_Send) return 0;
  std::string comment = dialog.FieldValue(CRASHDIALOG_Comment);
  std::string email = dialog.FieldValue(CRASHDIALOG_Email);

  // The standard attachments are files of the installation folder, the crashed process's
  // current folder.
  if (!Platform_n::SetCurrentFolder(folder)) dbPrintError("CrashReport", "Couldn't enter %s\n", folder.c_str());
  MiniDumpInfo_s info;
  if (ReadMiniDump(CRASHFILE_MiniDump, info) && info.m_bHasMisc) {
    // The recorded process id is used only while it is this process's parent. An id from a dump
    // could otherwise belong to an unrelated process by now, and its memory figures would be
    // reported.
    int nPid = static_cast<int>(info.m_nProcessId) == Platform_n::GetParentProcessId()
                   ? static_cast<int>(info.m_nProcessId)
                   : 0;
    // Guards the unsigned subtraction: created at 1000 and dumped at 1600 gives 600 seconds, while
    // the reverse gives 0 and not a huge wrapped number.
    uint32_t nRunning =
        info.m_nTimeStamp >= info.m_nProcessCreateTime ? info.m_nTimeStamp - info.m_nProcessCreateTime : 0;
    // Must come before BeginReport, which writes the memory and running time fields at once.
    TheBugReport.SetSubjectProcess(nPid, nRunning);
  }
  char uniqueId[16];
  // Padded to eight digits, so signature 0x1A2B becomes "00001A2B". BeginReport inserts the id
  // unescaped, which hex digits allow.
  std::snprintf(uniqueId, sizeof(uniqueId), "%08X", nSignature);
  TheBugReport.BeginReport("PatcherCrash", "", uniqueId, email);
  // Fields and files must follow BeginReport, since it clears all parts. An empty comment adds no
  // element.
  TheBugReport.AddField(comment, "UserComment");
  (void)TheBugReport.AddFile(CRASHFILE_Log, kAttachmentLimit);
  (void)TheBugReport.AddFile(CRASHFILE_RawCallstack, kAttachmentLimit);
  (void)TheBugReport.AddFile(CRASHFILE_MiniDump, kAttachmentLimit, "application/octetstream");
  (void)TheBugReport.Submit();
  return 0;
}
