#include "app/shell/PatcherFrontEnd.h"

#include "app/shell/ConsoleFrontEnd.h"
#include "platform/SystemProbes.h"

// The window front end arrives with the user-interface host; until then every start uses the
// console.
bool FrontEndOptions_s::UseConsole() const { return true; }

FrontEndOptions_s ReadFrontEndOptions(const std::vector<String>& arguments) {
  FrontEndOptions_s options;
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "-headless") options.m_bHeadless = true;
    if (arguments[i] == "-play") options.m_bPlay = true;
  }
  options.m_bHasDisplay = Platform_n::HasDisplay();
  return options;
}

void PatcherFrontEnd_c::HandleMessage(const Platform_n::QueuedMessage_s& message) {
  if (message.m_nMessage == Platform_n::WM_CLOSE) Platform_n::GetMainMessageQueue().PostQuit(0);
}

std::unique_ptr<PatcherFrontEnd_c> CreateFrontEnd(const FrontEndOptions_s& options) {
  ConsoleFrontEnd_c::Settings_s settings;
  settings.m_bPlay = options.m_bPlay;
  return std::make_unique<ConsoleFrontEnd_c>(settings);
}
