// The companion's one log call. pellora64 links nothing of the update manager, so it keeps its
// own small log: every line goes to the debugger output, which is stderr on Linux.
//
// Any thread may call these functions; a process-wide lock keeps lines whole and guards the
// sink. Tests install a sink to observe the lines.
#pragma once

#define COMPANION_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// Formats one line "Category: text" and writes it to the debugger output.
void CompanionPrint(const char* pzCategory, const char* pzFormat, ...) COMPANION_PRINTF_FORMAT(2, 3);

// Writes a finished text to the debugger output as it stands; a line end is added when the text
// has none.
void CompanionWriteDebuggerOutput(const char* pzText);

// Receives each finished text instead of stderr while installed (nullptr: stderr again).
using CompanionLogSink_t = void (*)(const char* pzText, void* pUserData);
void CompanionSetLogSink(CompanionLogSink_t pSink, void* pUserData);
