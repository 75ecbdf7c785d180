// The program's side of the window module: finding and loading it.
#include "gui/window/MovieWindow.h"

#include <string>

#include "core/Debug.h"
#include "platform/Environment.h"
#include "platform/Module.h"
#include "platform/Process.h"

namespace {

// What the module takes from the program beyond the dialog service, the log and the clock, which
// every program that loads it uses itself: a program that opens no web page (the crash-report
// program) keeps it all the same, since a module with an unresolved symbol does not load.
[[gnu::used]] const void* const s_ModuleImports[] = {
  reinterpret_cast<const void*>(&Platform_n::OpenUrl),
};

}  // namespace

const WindowToolkit_s* LoadWindowToolkit() {
  static const WindowToolkit_s* s_pToolkit = []() -> const WindowToolkit_s* {
    std::string program = Platform_n::GetExecutablePath();
    std::string path = program.substr(0, program.rfind('/') + 1) + WINDOWTOOLKIT_ModuleName;
    std::string error;
    using Entry_t = const WindowToolkit_s* (*)();
    auto pfnEntry = reinterpret_cast<Entry_t>(Platform_n::GetModuleSymbol(path, "AshkarraWindowToolkit", &error));
    const WindowToolkit_s* pToolkit = pfnEntry != nullptr ? pfnEntry() : nullptr;
    if (pToolkit != nullptr && pToolkit->m_nVersion != WINDOWTOOLKIT_Version) {
      error = path + " belongs to another version of the program";
      pToolkit = nullptr;
    }
    if (pToolkit == nullptr) dbPrint(DBLEVEL_Error, "Window", "The window cannot be shown: %s\n", error.c_str());
    return pToolkit;
  }();
  return s_pToolkit;
}
