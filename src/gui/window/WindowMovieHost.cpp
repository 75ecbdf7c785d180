/*
 * Turns signals for the movie into script text and runs it in the window's page.
 */
#include "gui/window/WindowMovieHost.h"

#include "core/Debug.h"

void WindowMovieHost_c::DeliverSignal(const std::string& method, const nlohmann::json& args) {
  std::string script = BuildSignalScript(method, args);
  if (script.empty()) {
    dbPrint(DBLEVEL_Warning, "Window", "Signal %s is not a script path; not delivered\n", method.c_str());
    return;
  }
  m_Window.RunScript(script);
}

void WindowMovieHost_c::SetOpaque(bool bOpaque) {
  // Nothing is queued here: OnReady sends the current state later.
  if (!IsReady()) return;
  m_Window.RunScript(BuildSignalScript(WINDOWHOST_SetOpaqueFunction, nlohmann::json::array({ bOpaque })));
}
