// The start every libFuzzer target of this folder shares: a silent log (the readers' messages
// would only slow the run), assertions turned into aborts (so the fuzzer keeps the input as a
// crash), scratch paths of the process's own, byte builders for seeds, and the seed writer
// switch.
//
// FUZZ_WRITE_SEEDS=<folder> makes a target that builds its seeds write them there and exit
// (scripts/fuzz runs the stored seeds, tests/fuzz/seeds/<target>/, with every run).
//
// Header only; used by the fuzzing thread of one target process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/IOBuffer.h"
#include "core/Variant.h"
#include "platform/File.h"
#include "platform/Thread.h"

namespace Fuzz_n {

inline int AbortOnAssert(const char*, const char*, int, uint32_t, const void*) { abort(); }

// Silent log, aborting assertions. Call first in LLVMFuzzerInitialize.
inline void Initialise() {
  dbApplyConfigLine("TypeMode=inclusive");  // no categories listed: nothing but "important"
  dbApplyConfigLine("ShowImportant=false");
  dbApplyConfigLine("DebugLevel=9");
  SetAssertHandler(AbortOnAssert);
}

// The value types whose text form reads back as the same value (the others lose precision).
inline bool HasExactTextForm(VariantType_e nType) {
  switch (nType) {
    case T_VOID:
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL:
    case T_STRING:
    case T_IRECT:
    case T_IPOINT:
    case T_IDENTITY:
    case T_RESOURCEID: return true;
    default: return false;
  }
}

// A path in a folder of this process's own, in memory-backed storage when there is some
// ("/dev/shm/ashkarra-fuzz-<pid>/<name>", else below /tmp). The folder is created on first use
// and removed with everything in it when the process exits.
inline std::string ScratchPath(std::string_view name) {
  static const std::string s_Folder = [] {
    std::string folder = std::string(Platform_n::IsDirectory("/dev/shm") ? "/dev/shm/" : "/tmp/") + "ashkarra-fuzz-" +
                         std::to_string(Platform_n::GetCurrentProcessId()) + "/";
    if (!Platform_n::CreateFolders(folder)) abort();
    static std::string s_Removed = folder;
    atexit([] {
      std::error_code error;
      std::filesystem::remove_all(s_Removed, error);
    });
    return folder;
  }();
  return s_Folder + std::string(name);
}

// Replaces the file at path with the bytes; aborts when that fails (the target cannot work).
inline void WriteScratchFile(const std::string& path, const void* pData, size_t nSize) {
  Platform_n::File_c file;
  if (!file.Open(path, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate))
    abort();
  if (nSize != 0 && file.Write(pData, nSize) != nSize) abort();
}

// The seed folder when FUZZ_WRITE_SEEDS is set; nullptr otherwise.
inline const char* SeedFolder() { return getenv("FUZZ_WRITE_SEEDS"); }

// The prologue of a target that can write its own seeds: Initialise, then, when FUZZ_WRITE_SEEDS
// names a folder, the seeds written there and the process ended.
inline void InitialiseOrWriteSeeds(void (*pfnWriteSeeds)(const std::string& folder)) {
  Initialise();
  if (const char* pzFolder = SeedFolder()) {
    pfnWriteSeeds(pzFolder);
    exit(0);
  }
}

// Writes one seed file into folder (explicit path).
inline void SaveSeed(const std::string& folder, std::string_view name, std::string_view bytes) {
  IOBuffer buffer;
  (void)buffer.Write(bytes.data(), bytes.size());
  (void)IOBuffer::SaveFile(buffer, (folder + "/" + std::string(name)).c_str());
}

inline void Put16(std::string& bytes, uint16_t n) {
  bytes += static_cast<char>(n & 0xFF);
  bytes += static_cast<char>(n >> 8);
}
inline void Put32(std::string& bytes, uint32_t n) {
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
}

inline std::string_view AsText(const uint8_t* pData, size_t nSize) {
  return { reinterpret_cast<const char*>(pData), nSize };
}

}  // namespace Fuzz_n
