// Names, search folders and file helpers of the installation.
//
// The native separator is "/". NormalisePath turns every run of "/" and "\" into one "/"
// (a leading pair stays a pair). Installation data names the same folders with different
// letter case, so every look-up resolves components case-insensitively when the exact name is
// missing (exact first), and creating a file reuses an existing case-variant of its folders.
//
// The search folder list is filled at start-up (main thread) and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/File.h"

// Longest names accepted by the resolution rules.
constexpr size_t IOPATH_MaxExplicit = 1024;
constexpr size_t IOPATH_MaxRelative = 700;
constexpr size_t IOPATH_MaxSearchFolder = 300;

// Appends a folder (normalised, ending in "/"); refuses empty names and names of 300
// characters or more.
[[nodiscard]] bool AddSearchFolder(const char* pzName);
void ClearSearchFolders();
const std::vector<std::string>& GetSearchFolders();

// Normalises in place; returns the new length.
size_t NormalisePath(std::string& name);
std::string NormalisedPath(std::string_view name);

// Resolves a name for IOFile (flags are IOFILEFLAG_*): search folders in order, then the name as
// given; for writing the folder part is created. False when nothing fits (see the .cpp).
[[nodiscard]] bool ResolvePath(std::string& out, const char* pzName, uint32_t nFlags);

// A path that stays inside its base folder: relative, "/"-separated, with no empty, "." or ".."
// component, no "\" or ":" and no control character.
[[nodiscard]] bool IsSafeRelativePath(std::string_view path);

// Folder part of a path (everything before the last "/"), empty when none.
std::string GetFolderPart(std::string_view path);
// Name part (after the last "/").
std::string GetNamePart(std::string_view path);
// a + "/" + b with exactly one separator between them.
std::string JoinPath(std::string_view a, std::string_view b);

// Creates the folder and its parents; logs "Created directory: " (level 5, "IOFile") for a
// new folder. Paths of 1000 characters or more fail.
[[nodiscard]] bool CreateDirectoryPath(const std::string& path);
// Deletes everything below path, then path.
[[nodiscard]] bool DeleteDirectoryTree(const std::string& path);
bool IsDirectory(const std::string& path);
bool FileExists(const std::string& path);
// Resolves like IOFile::Open; a name that cannot be resolved counts as deleted.
bool DeleteFile(uint32_t nFlags, const char* pzName);
// Normalises both, creates the destination folder, moves with replace (copy across volumes).
[[nodiscard]] bool MoveFileReplace(const std::string& from, const std::string& to);
// Normalises both, creates the destination folder, copies over an existing file.
[[nodiscard]] bool CopyFileReplace(const std::string& from, const std::string& to);
uint64_t GetFileWriteTime(const std::string& path);
bool SetFileWriteTime(const std::string& path, uint64_t nFileTime);
// Bytes free for the caller on the volume of the resolved name; 0 when unknown.
uint64_t GetFreeDiskSpace(const std::string& name);
// The user's application-data folder + the program's folder name (SetUserDataFolderName),
// created when missing.
[[nodiscard]] bool GetUserDataFolder(std::string& out);
void SetUserDataFolderName(const std::string& name);
// The entries of a folder pattern ("Data/*.rdbdata"), "." and ".." skipped.
[[nodiscard]] bool FindFiles(const std::string& pattern, std::vector<Platform_n::FolderEntry_s>& entries);
// The decimal number after "$Change:" in the first 200 bytes of a file; 0 when absent.
int ReadChangeNumber(const char* pzName);
