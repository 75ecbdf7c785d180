// pellora64: the chat client's 64-bit companion. Started as "pellora64 /pid <process id>".
#include "companion/Companion.h"

#include <string>

int main(int argc, char** argv) {
  // The option is looked for in the command line as one text, as the client writes it.
  std::string commandLine;
  for (int n = 1; n < argc; ++n) {
    if (n > 1) commandLine += ' ';
    commandLine += argv[n];
  }
  return RunCompanion(commandLine, CompanionSettings_s {});
}
