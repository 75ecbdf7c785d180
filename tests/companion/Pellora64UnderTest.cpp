// pellora64 as the end-to-end tests run it: the same program, except that the names of the
// exchange's mutex and shared memory come from PELLORA_TEST_IPC_MUTEX and
// PELLORA_TEST_IPC_SHARED_MEMORY, so that parallel test runs never share the product's exchange.
#include "companion/Companion.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* pzMutex = getenv("PELLORA_TEST_IPC_MUTEX");
  const char* pzMemory = getenv("PELLORA_TEST_IPC_SHARED_MEMORY");
  if (pzMutex == nullptr || pzMemory == nullptr) {
    fprintf(stderr, "pellora64_under_test: PELLORA_TEST_IPC_MUTEX and PELLORA_TEST_IPC_SHARED_MEMORY must be set\n");
    return 99;
  }
  CompanionSettings_s settings;
  settings.m_IpcMutexName = pzMutex;
  settings.m_IpcSharedMemoryName = pzMemory;
  std::string commandLine;
  for (int n = 1; n < argc; ++n) {
    if (n > 1) commandLine += ' ';
    commandLine += argv[n];
  }
  return RunCompanion(commandLine, settings);
}
