// The crash marker "status.bin" in the current folder (the installation folder): a short text
// followed by one zero byte. The resource manager writes "Broken" into it when a resource
// could not be read; the crash handler writes its own states; the start-up code reads it.
//
// Any thread may call WriteStatusFile; writers do not coordinate (the last one wins).
#pragma once

#include <string_view>

// Name of the marker file, relative to the current folder.
inline constexpr const char* STATUSFILE_Name = "status.bin";

// Creates or truncates "status.bin" (explicit path, no search folders) and writes the bytes of
// text followed by one zero byte; an empty text leaves the file empty. False (with a log line)
// when the file cannot be written.
[[nodiscard]] bool WriteStatusFile(std::string_view text);
