// Modules of the program's own (the stand-in for LoadLibraryW and GetProcAddress): a shared
// module is loaded once, with every symbol it needs bound at load, and stays for the rest of the
// process.
//
// Any thread.
#pragma once

#include <string>

namespace Platform_n {

// The address of pzSymbol in the module at path (loaded on the first call), or nullptr with
// *pError saying why (the module is missing, needs a library or symbol that is missing, or has
// no such symbol).
[[nodiscard]] void* GetModuleSymbol(const std::string& path, const char* pzSymbol, std::string* pError);

}  // namespace Platform_n
