#include "app/shell/PatcherFrontEnd.h"

#include "app/shell/BrowserFrontEnd.h"
#include "app/shell/CommandLine.h"
#include "app/shell/ConsoleFrontEnd.h"
#include "app/shell/WindowFrontEnd.h"
#include "gui/window/MovieWindow.h"
#include "platform/SystemProbes.h"

bool FrontEndOptions_s::UseConsole() const { return m_bHeadless || !m_bHasDisplay; }

FrontEndOptions_s ParseOwnOptions(const std::vector<String>& arguments) {
  FrontEndOptions_s options;
  for (const String& option : ParseArguments(arguments).m_IgnoredOptions) {
    if (option == "-headless") {
      options.m_bHeadless = true;
    } else if (option == "-play") {
      options.m_bPlay = true;
    } else if (option == "-browser") {
      options.m_bBrowser = true;
    } else if (option == "-browser-noopen") {
      options.m_bBrowser = true;
      options.m_bOpenBrowser = false;
    } else if (option == "-verbose") {
      options.m_eVerbosity = ConsoleVerbosity_e::Verbose;
    } else if (option == "-quiet") {
      options.m_eVerbosity = ConsoleVerbosity_e::Quiet;
    } else if (option == "-h" || option == "-help" || option == "--help") {
      options.m_bUsage = true;
    } else if (option == "--version") {
      options.m_bVersion = true;
    } else {
      options.m_UnknownOptions.push_back(option);
    }
  }
  return options;
}

FrontEndOptions_s ReadFrontEndOptions(const std::vector<String>& arguments) {
  FrontEndOptions_s options = ParseOwnOptions(arguments);
  options.m_bHasDisplay = Platform_n::HasDisplay();
  // A display named in the environment that cannot be opened (a stale DISPLAY over ssh) counts as
  // none, and so does a window module that cannot be loaded: the console takes over, with its
  // exit statuses. Only a window loads the module (and GTK with it).
  if (options.m_bHasDisplay && !options.m_bHeadless && !options.m_bBrowser) {
    const WindowToolkit_s* pToolkit = LoadWindowToolkit();
    options.m_bHasDisplay = pToolkit != nullptr && pToolkit->m_pfnInitialise();
  }
  return options;
}

void PatcherFrontEnd_c::HandleMessage(const Platform_n::QueuedMessage_s& message) {
  if (message.m_nMessage == Platform_n::WM_CLOSE) Platform_n::GetMainMessageQueue().PostQuit(0);
}

std::unique_ptr<PatcherFrontEnd_c> CreateFrontEnd(const FrontEndOptions_s& options, ConsoleOutput_c& output) {
  // The browser front end needs no display; "-headless" still wins.
  if (options.m_bBrowser && !options.m_bHeadless) {
    BrowserFrontEnd_c::Settings_s browser;
    browser.m_bOpenBrowser = options.m_bOpenBrowser;
    return std::make_unique<BrowserFrontEnd_c>(browser);
  }
  if (!options.UseConsole()) return std::make_unique<WindowFrontEnd_c>();
  ConsoleFrontEnd_c::Settings_s settings;
  settings.m_bPlay = options.m_bPlay;
  settings.m_pOutput = &output;
  return std::make_unique<ConsoleFrontEnd_c>(settings);
}
