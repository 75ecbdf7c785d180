// libFuzzer entry: a prepatch file through the whole import (ReadPrepatch, the item reads, the
// MD5 check of resources, ApplyResourcePatch of patches) into a small local source whose tables
// are reset before each input. Counts, list offsets and item offsets and sizes beyond the file
// must give their message and nothing else: no crash, no read out of bounds, no allocation the
// file cannot back.
//
// FUZZ_WRITE_SEEDS=<folder> writes a version 2 file that the source needs everything
// of (a resource and a patch) and a version 1 file, then exits.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

extern "C" {
#include <xdelta3.h>
}

#include "FuzzSupport.h"
#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/update/Prepatch.h"

namespace {

const std::string kAlpha = "alpha resource bytes";
const std::string kOld = std::string(600, 'o') + "old version of the text";
const std::string kNew = std::string(600, 'o') + "new version of the text, longer";

LocalRDBSource_c* s_pSource = nullptr;
LocalRDBSource_c::Tables_s* s_pTables = nullptr;
std::filesystem::path* s_pFolder = nullptr;

// The installation folder goes with the process.
void RemoveInstallation() {
  delete s_pSource;
  s_pSource = nullptr;
  std::error_code error;
  if (s_pFolder) std::filesystem::remove_all(*s_pFolder, error);
}

void PutHash(std::string& bytes, const std::string& data) {
  MD5Hash_t hash = ComputeMD5(data.data(), data.size());
  bytes.append(reinterpret_cast<const char*>(hash.m_aBytes.data()), 16);
}

std::string Prepatch(uint32_t nVersion) {
  std::string patch(4096, '\0');
  usize_t nPatch = 0;
  if (xd3_encode_memory(reinterpret_cast<const uint8_t*>(kNew.data()), static_cast<usize_t>(kNew.size()),
                        reinterpret_cast<const uint8_t*>(kOld.data()), static_cast<usize_t>(kOld.size()),
                        reinterpret_cast<uint8_t*>(patch.data()), &nPatch, 4096, XD3_ADLER32) != 0) {
    nPatch = 0;
  }
  patch.resize(nPatch);
  std::string data = kAlpha + (nVersion == 2 ? patch : "");
  std::string bytes = "PRPA";
  Fuzz_n::Put32(bytes, nVersion);
  Fuzz_n::Put32(bytes, 0);  // expired long ago
  Fuzz_n::Put32(bytes, static_cast<uint32_t>(16 + data.size()));
  bytes += data;
  bytes += "PPRL";
  Fuzz_n::Put32(bytes, 1);
  if (nVersion == 2) Fuzz_n::Put32(bytes, 1);
  Fuzz_n::Put32(bytes, 1);
  Fuzz_n::Put32(bytes, 1);
  Fuzz_n::Put32(bytes, 16);
  Fuzz_n::Put32(bytes, static_cast<uint32_t>(kAlpha.size()));
  PutHash(bytes, kAlpha);
  if (nVersion == 2) {
    Fuzz_n::Put32(bytes, 1);
    Fuzz_n::Put32(bytes, 2);
    Fuzz_n::Put32(bytes, static_cast<uint32_t>(16 + kAlpha.size()));
    Fuzz_n::Put32(bytes, static_cast<uint32_t>(patch.size()));
    PutHash(bytes, kOld);
    PutHash(bytes, kNew);
  }
  return bytes;
}

void Save(const std::string& path, const std::string& bytes) {
  IOBuffer buffer;
  (void)buffer.Write(bytes.data(), bytes.size());
  (void)IOBuffer::SaveFile(buffer, path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  if (const char* pzFolder = Fuzz_n::SeedFolder()) {
    Fuzz_n::SaveSeed(pzFolder, "v2.prepatch", Prepatch(2));
    Fuzz_n::SaveSeed(pzFolder, "v1.prepatch", Prepatch(1));
    exit(0);
  }
  // The installation: a fresh folder with "prepatches" and a source on "RDB/".
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("prepatch-fuzz-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder / "prepatches");
  if (!Platform_n::SetCurrentFolder(folder.string())) abort();
  s_pFolder = new std::filesystem::path(folder);
  atexit(RemoveInstallation);
  s_pSource = new LocalRDBSource_c(0, "RDB/");
  s_pSource->SetFreeSpaceFunction([](const String&) { return uint64_t { 200 } << 20; });
  // 1:1 missing, 1:2 stored in its old version (a patch applies), 1:3 current.
  LocalRDBSource_c::Tables_s tables;
  for (uint32_t n = 1; n <= 3; ++n) {
    tables.m_Index.push_back({ 1, n });
    RDBLocation_s location;
    const std::string& stored = n == 1 ? kAlpha : n == 2 ? kOld : kAlpha;
    location.m_ExpectedHash = ComputeMD5(stored.data(), stored.size());
    tables.m_Locations.push_back(location);
  }
  if (!s_pSource->ReplaceTables(tables)) abort();
  IOBuffer old(kOld.data(), kOld.size()), three(kAlpha.data(), kAlpha.size());
  if (!s_pSource->InsertResource(old, 1u) || !s_pSource->InsertResource(three, 2u)) abort();
  s_pTables =
      new LocalRDBSource_c::Tables_s(s_pSource->WithTables([](const LocalRDBSource_c::Tables_s& t) { return t; }));
  s_pTables->m_Locations[1].m_ExpectedHash = ComputeMD5(kNew.data(), kNew.size());
  s_pTables->m_Locations[1].m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (!s_pSource->ReplaceTables(*s_pTables)) abort();
  Save("prepatches/fuzz.prepatch", std::string(reinterpret_cast<const char*>(pData), nSize));
  (void)ImportPrepatches(*s_pSource, [](uint32_t, uint32_t, uint64_t, uint64_t) { return true; });
  return 0;
}
