// Helpers shared by the update, patch and prepatch tests (included only by *_test.cpp files):
// VCDIFF patches from the real xdelta3 program and from the library's encoder, pack writers,
// and the store's helpers (RDBTestSupport.h) under this namespace too.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "core/Hash.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBTestSupport.h"
#include "support/TestSupport.h"

extern "C" {
#include <xdelta3.h>
}

namespace UpdateTest_n {

using RDBTest_n::Bytes_c;
using RDBTest_n::EditLocation;
using RDBTest_n::HashOf;
using RDBTest_n::LocationOf;
using RDBTest_n::LogCase;
using RDBTest_n::NewSource;
using RDBTest_n::PackIOz1;
using RDBTest_n::ShowAllLogLines_c;
using RDBTest_n::StoredBytes;

// A patch from old to new made by `xdelta3 -e <options>` in folder.
inline std::string CliPatch(const Test_n::TempFolder_c& folder, const std::string& old, const std::string& now,
                            const std::string& options = "") {
  Test_n::WriteFile(folder / "cli.old", old);
  Test_n::WriteFile(folder / "cli.new", now);
  int nExit = -1;
  std::string output = Test_n::RunCommand(
      "cd '" + folder.Path() + "' && xdelta3 -e -f " + options + " -s cli.old cli.new cli.patch 2>&1", {}, &nExit);
  EXPECT_EQ(nExit, 0) << options << ": " << output;
  return Test_n::ReadFile(folder / "cli.patch");
}

// A patch made by the library's encoder with the Adler-32 window checksums.
inline std::string LibraryPatch(const std::string& old, const std::string& now) {
  std::string patch(now.size() * 2 + old.size() / 8 + 4096, '\0');
  usize_t nSize = 0;
  int nResult = xd3_encode_memory(reinterpret_cast<const uint8_t*>(now.data()), static_cast<usize_t>(now.size()),
                                  reinterpret_cast<const uint8_t*>(old.data()), static_cast<usize_t>(old.size()),
                                  reinterpret_cast<uint8_t*>(patch.data()), &nSize, static_cast<usize_t>(patch.size()),
                                  XD3_ADLER32);
  EXPECT_EQ(nResult, 0) << xd3_strerror(nResult);
  patch.resize(nResult == 0 ? nSize : 0);
  return patch;
}

// Text-like old data and a changed version of it (so that both copies and adds occur).
inline std::string OldText(size_t nLines, uint32_t nSeed = 1) {
  std::string text;
  for (size_t n = 0; n < nLines; ++n) {
    text += "resource " + std::to_string(n * nSeed) + " of bundle " + std::to_string((n * 7919 + nSeed) % 97) + "\n";
  }
  return text;
}
inline std::string Changed(const std::string& old) {
  std::string now =
      old.substr(0, old.size() / 3) + "inserted " + Test_n::RandomBytes(300, 7) + old.substr(old.size() / 2);
  if (!now.empty()) now[now.size() / 4] ^= 0x20;
  return now;
}

// "RSPK" body: version, type, then (instance, size, bytes) per resource.
struct PackItem_s {
  uint32_t m_nInstance;
  std::string m_Bytes;
};
inline std::string PackBytes(uint32_t nVersion, uint32_t nType, const std::vector<PackItem_s>& items) {
  Bytes_c bytes;
  bytes.Raw("RSPK").U32(nVersion).U32(nType).U32(static_cast<uint32_t>(items.size()));
  for (const PackItem_s& item : items) {
    bytes.U32(item.m_nInstance);
    if (nVersion == 2) {
      bytes.U32(static_cast<uint32_t>(item.m_Bytes.size()));
    } else {
      bytes.U16(static_cast<uint16_t>(item.m_Bytes.size()));
    }
    bytes.Raw(item.m_Bytes);
  }
  return bytes.Str();
}

// Makes the stored resource out of date: its expected MD5 becomes that of newBytes.
inline void ExpectVersion(LocalRDBSource_c& source, uint32_t nType, uint32_t nInstance, const std::string& newBytes) {
  EditLocation(source, nType, nInstance, [&](RDBLocation_s& location) {
    location.m_ExpectedHash = HashOf(newBytes);
    location.m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
  });
}

}  // namespace UpdateTest_n
