/*
 * Sends the same five messages through dbPrint once per verbosity, with a fresh ConsoleOutput_c
 * installed each time, and compares the text captured from its error stream.
 */
#include "app/shell/ConsoleOutput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

// What of the log reaches the terminal, by verbosity: the real log facility with this console
// installed, writing into memory.
TEST(ConsoleOutput, LogLinesFollowTheVerbosity) {
  struct Case_s {
    ConsoleVerbosity_e m_eVerbosity;
    const char* m_pzExpected;
  } cases[] = {
    { ConsoleVerbosity_e::Normal, "Warning: low disk\nError: no server\nError: dump follows [...]\n" },
    { ConsoleVerbosity_e::Quiet, "Error: no server\nError: dump follows [...]\n" },
    { ConsoleVerbosity_e::Verbose,
      "status line\nWarning: low disk\nError: no server\nError: planner count\nError: dump "
      "follows\n<Config>\n</Config>\n" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(static_cast<int>(test.m_eVerbosity));
    char* pzErr = nullptr;
    size_t nErr = 0;
    // pzErr and nErr are only dependable after a flush or close, so the stream is closed before
    // they are read and the buffer is freed last.
    std::FILE* pErr = open_memstream(&pzErr, &nErr);
    ConsoleOutput_c::Settings_s settings;
    settings.m_pErr = pErr;
    settings.m_nOutTerminal = 0;
    settings.m_nErrTerminal = 0;
    settings.m_eVerbosity = test.m_eVerbosity;
    ConsoleOutput_c output(settings);
    dbResetConfig();
    dbSetConsole(&output);
    dbPrint(DBLEVEL_Important, "Test", "status line\n");
    dbPrint(DBLEVEL_Warning, "Test", "low disk\n");
    dbPrint(DBLEVEL_Error, "Test", "no server\n");
    // Despite its error level, the flag keeps this line out of Normal and Quiet; Verbose alone
    // prints it.
    dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, "Test", "planner count\n");
    dbPrint(DBLEVEL_Error, "Test", "dump follows\n<Config>\n</Config>\n");
    // Uninstalled here because output goes out of scope at the end of the pass.
    dbSetConsole(nullptr);
    std::fclose(pErr);
    EXPECT_EQ(std::string(pzErr, nErr), test.m_pzExpected);
    std::free(pzErr);
  }
}

}  // namespace
