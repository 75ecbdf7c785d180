// A hook module for the companion's tests, standing in for the chat client's: every export
// records its call as one line "<own file name> <call>" appended to the file named by the
// environment variable PELLORA_TEST_HOOK_LOG, and so do loading and unloading. Built twice: with
// all seventeen exports, and (HOOK_INSTALL_ONLY) with `QuilletInstallHooks` alone, which says so in
// its "load" line.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char g_OwnName[512] = "?";

void Record(const char* pzText) {
  const char* pzPath = getenv("PELLORA_TEST_HOOK_LOG");
  if (pzPath == nullptr || *pzPath == '\0') return;
  char line[1024];
  int nLength = snprintf(line, sizeof(line), "%s %s\n", g_OwnName, pzText);
  int nDescriptor = open(pzPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nDescriptor < 0) return;
  // One write per line, so that lines of several processes never mix.
  ssize_t nIgnored = write(nDescriptor, line, static_cast<size_t>(nLength));
  (void)nIgnored;
  close(nDescriptor);
}

__attribute__((constructor)) void OnLoad() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Record), &info) != 0 && info.dli_fname != nullptr) {
    char resolved[512];
    const char* pzName = info.dli_fname;
    // Loaded through an open descriptor: its link still names the file while loading runs.
    ssize_t nLength = readlink(pzName, resolved, sizeof(resolved) - 1);
    if (nLength > 0) {
      resolved[nLength] = '\0';
      pzName = resolved;
    }
    const char* pzSlash = strrchr(pzName, '/');
    snprintf(g_OwnName, sizeof(g_OwnName), "%s", pzSlash ? pzSlash + 1 : pzName);
  }
#ifdef HOOK_INSTALL_ONLY
  Record("load (install only)");
#else
  Record("load");
#endif
}

__attribute__((destructor)) void OnUnload() { Record("unload"); }

}  // namespace

#define HOOK_EXPORT extern "C" __attribute__((visibility("default")))

HOOK_EXPORT int QuilletInstallHooks(int bFirst, int bSecond, intptr_t nFirst, intptr_t nSecond, intptr_t nThird) {
  char text[160];
  snprintf(text, sizeof(text), "QuilletInstallHooks %d %d %ld %ld %ld", bFirst, bSecond, static_cast<long>(nFirst),
           static_cast<long>(nSecond), static_cast<long>(nThird));
  Record(text);
  return 1;
}

#ifndef HOOK_INSTALL_ONLY
#define RECORDING_EXPORT(name) \
  HOOK_EXPORT int name() {     \
    Record(#name);             \
    return 0;                  \
  }
RECORDING_EXPORT(QuilletGetBuildNumber)
RECORDING_EXPORT(QuilletUninstallHooks)
RECORDING_EXPORT(QuilletSetCurrentGameId)
RECORDING_EXPORT(QuilletGetCurrentGamePID)
RECORDING_EXPORT(QuilletSaveWindowPrefs)
RECORDING_EXPORT(QuilletLoadWindowPrefs)
RECORDING_EXPORT(QuilletEnableWinsockHooks)
RECORDING_EXPORT(QuilletGetIsLoadedElsewhere)
RECORDING_EXPORT(QuilletLastInputTick)
RECORDING_EXPORT(QuilletGetCommandLine)
RECORDING_EXPORT(QuilletGetExePath)
RECORDING_EXPORT(QuilletGetProcessList)
RECORDING_EXPORT(QuilletUpdateProcessList)
RECORDING_EXPORT(QuilletLoadIniFiles)
RECORDING_EXPORT(QuilletDisableAutoDetectInstall)
RECORDING_EXPORT(QuilletSetDebug)
#endif
