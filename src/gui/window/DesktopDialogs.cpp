#include "gui/window/DesktopDialogs.h"

#include <thread>

#include "gui/window/MovieWindow.h"
#include "platform/Dialog.h"
#include "platform/SystemProbes.h"

namespace {

// The module with its dialogs installed, once; nullptr when no dialog can be shown on a display.
const WindowToolkit_s* OpenDesktop() {
  static const WindowToolkit_s* s_pToolkit = []() -> const WindowToolkit_s* {
    if (!Platform_n::HasDisplay()) return nullptr;
    const WindowToolkit_s* pToolkit = LoadWindowToolkit();
    if (pToolkit == nullptr || !pToolkit->m_pfnInitialise()) return nullptr;
    // From here on the module's own front end answers (it checks the thread itself).
    pToolkit->m_pfnInstallDialogs();
    return pToolkit;
  }();
  return s_pToolkit;
}

}  // namespace

void UseDesktopDialogs() {
  std::thread::id owner = std::this_thread::get_id();
  Platform_n::SetDialogFrontEnd([owner](Platform_n::Dialog_s& dialog, int* pResult) {
    if (std::this_thread::get_id() != owner) return false;
    const WindowToolkit_s* pToolkit = OpenDesktop();
    return pToolkit != nullptr && pToolkit->m_pfnShowDialog(dialog, pResult);
  });
}
