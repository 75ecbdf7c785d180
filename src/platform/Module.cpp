#include "platform/Module.h"

#include <dlfcn.h>

namespace Platform_n {

void* GetModuleSymbol(const std::string& path, const char* pzSymbol, std::string* pError) {
  // Never closed: code of the module may be running until the process ends.
  void* pModule = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (pModule == nullptr) {
    const char* pzError = ::dlerror();
    if (pError != nullptr) *pError = pzError != nullptr ? pzError : "cannot load " + path;
    return nullptr;
  }
  (void)::dlerror();
  void* pSymbol = ::dlsym(pModule, pzSymbol);
  if (pSymbol == nullptr && pError != nullptr) *pError = path + " has no " + pzSymbol;
  return pSymbol;
}

}  // namespace Platform_n
