// Helpers shared by the resource database tests (included only by *_test.cpp files): a log
// line recorder, a scoped current folder, little-endian byte builders for the file formats,
// IOz1 packing, and a local source filled through its real insert path, with its locations
// and stored bytes read back.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "platform/Environment.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBFormats.h"
#include "support/TestSupport.h"

namespace RDBTest_n {

// Records every finished log line while it exists (any thread).
class LogCapture_c {
 public:
  LogCapture_c() {
    s_pActive = this;
    (void)dbLoadConfig(nullptr);  // standard configuration with the callback enabled
    dbSetLogCallback(&LogCapture_c::Record);
  }
  ~LogCapture_c() {
    dbSetLogCallback(nullptr);
    s_pActive = nullptr;
  }
  bool Contains(const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const std::string& line : m_Lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::string all;
    for (const std::string& line : m_Lines) all += line;
    return all;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Lines.clear();
  }

 private:
  static void Record(const char* pzLine) {
    if (LogCapture_c* pSelf = s_pActive) {
      std::lock_guard<std::mutex> guard(pSelf->m_Lock);
      pSelf->m_Lines.emplace_back(pzLine);
    }
  }
  static inline LogCapture_c* s_pActive = nullptr;
  mutable std::mutex m_Lock;
  std::vector<std::string> m_Lines;
};

// Makes path the current folder (the installation folder) for its lifetime.
class CurrentFolder_c {
 public:
  explicit CurrentFolder_c(const std::string& path) : m_Old(Platform_n::GetCurrentFolder()) {
    EXPECT_TRUE(Platform_n::SetCurrentFolder(path));
  }
  ~CurrentFolder_c() { (void)Platform_n::SetCurrentFolder(m_Old); }

 private:
  std::string m_Old;
};

// Little-endian byte string builder.
class Bytes_c {
 public:
  Bytes_c& U8(uint8_t n) {
    m_Bytes.push_back(static_cast<char>(n));
    return *this;
  }
  Bytes_c& U16(uint16_t n) { return U8(static_cast<uint8_t>(n)).U8(static_cast<uint8_t>(n >> 8)); }
  Bytes_c& U32(uint32_t n) { return U16(static_cast<uint16_t>(n)).U16(static_cast<uint16_t>(n >> 16)); }
  Bytes_c& U64(uint64_t n) { return U32(static_cast<uint32_t>(n)).U32(static_cast<uint32_t>(n >> 32)); }
  Bytes_c& Raw(std::string_view bytes) {
    m_Bytes.append(bytes);
    return *this;
  }
  Bytes_c& Hash(const MD5Hash_t& hash) {
    return Raw(std::string_view(reinterpret_cast<const char*>(hash.m_aBytes.data()), 16));
  }
  Bytes_c& Zeros(size_t n) {
    m_Bytes.append(n, '\0');
    return *this;
  }
  const std::string& Str() const { return m_Bytes; }
  size_t Size() const { return m_Bytes.size(); }

 private:
  std::string m_Bytes;
};

inline MD5Hash_t HashOf(std::string_view bytes) { return ComputeMD5(bytes.data(), bytes.size()); }

// A hash with every byte set to n (distinct, recognisable values).
inline MD5Hash_t FilledHash(uint8_t n) {
  MD5Hash_t hash;
  hash.m_aBytes.fill(n);
  return hash;
}

struct Resource_s {
  uint32_t m_nType;
  uint32_t m_nInstance;
  std::string m_Bytes;
};

// Tables for the resources (expected MD5 = MD5 of the bytes, out of date, not stored), sorted.
inline LocalRDBSource_c::Tables_s TablesFor(std::vector<Resource_s> resources) {
  std::sort(resources.begin(), resources.end(), [](const Resource_s& a, const Resource_s& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  });
  LocalRDBSource_c::Tables_s tables;
  for (const Resource_s& resource : resources) {
    tables.m_Index.push_back({ resource.m_nType, resource.m_nInstance });
    RDBLocation_s location;
    location.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
    location.m_ExpectedHash = HashOf(resource.m_Bytes);
    tables.m_Locations.push_back(location);
  }
  return tables;
}

// Puts the resources into the source's tables and stores each through InsertResource.
inline void Fill(LocalRDBSource_c& source, const std::vector<Resource_s>& resources) {
  ASSERT_TRUE(source.ReplaceTables(TablesFor(resources)));
  for (const Resource_s& resource : resources) {
    IOBuffer data(resource.m_Bytes.data(), resource.m_Bytes.size());
    ASSERT_TRUE(source.InsertResource(data, ResourceID_t(resource.m_nType, resource.m_nInstance)));
  }
}

// Sets up a state of the tables that no operation makes: edit(Tables_s&) changes a copy, which
// then replaces the tables (ReplaceTables: the index is marked changed).
template <typename F>
void EditTables(LocalRDBSource_c& source, F&& edit) {
  LocalRDBSource_c::Tables_s tables =
      source.WithTables([](const LocalRDBSource_c::Tables_s& current) { return current; });
  edit(tables);
  ASSERT_TRUE(source.ReplaceTables(std::move(tables)));
}

// Free disk space reported to a source, so data files stay small in tests.
inline LocalRDBSource_c::FreeSpaceFunction_t FreeSpace(uint64_t nBytes) {
  return [nBytes](const String&) { return nBytes; };
}

constexpr uint64_t kMiB = 1048576;

// "IOz1" + unpacked size + zlib stream.
inline std::string PackIOz1(const std::string& plain) {
  uLongf nSize = compressBound(plain.size());
  std::string packed(nSize, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &nSize, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), 6),
            Z_OK);
  packed.resize(nSize);
  return Bytes_c().Raw("IOz1").U32(static_cast<uint32_t>(plain.size())).Raw(packed).Str();
}

// A source on folder/RDB/ whose data files are 200 MiB (sparse) instead of 1 GiB.
inline std::unique_ptr<LocalRDBSource_c> NewSource(const Test_n::TempFolder_c& folder) {
  auto pSource = std::make_unique<LocalRDBSource_c>(0, folder.Path() + "/RDB/");
  pSource->SetFreeSpaceFunction(FreeSpace(200 * kMiB));
  return pSource;
}

// The location of (type, instance); fails the test when there is none.
inline RDBLocation_s LocationOf(LocalRDBSource_c& source, uint32_t nType, uint32_t nInstance) {
  RDBLocation_s location;
  EXPECT_TRUE(source.FindLocation(ResourceID_t(nType, nInstance), false, &location)) << nType << ":" << nInstance;
  return location;
}

// Changes one location (EditTables).
template <typename F>
void EditLocation(LocalRDBSource_c& source, uint32_t nType, uint32_t nInstance, F&& edit) {
  EditTables(source, [&](LocalRDBSource_c::Tables_s& tables) {
    for (size_t n = 0; n < tables.m_Index.size(); ++n) {
      if (tables.m_Index[n] == RDBIndex_s { nType, nInstance }) edit(tables.m_Locations[n]);
    }
  });
}

// The stored bytes of a resource as they are in its data file.
inline std::string StoredBytes(LocalRDBSource_c& source, uint32_t nType, uint32_t nInstance) {
  RDBLocation_s location = LocationOf(source, nType, nInstance);
  if (!location.IsStored()) return {};
  Platform_n::File_c file;
  if (!file.Open(source.GetDataFileName(location.m_nRDBFile), Platform_n::FILEOPEN_Read)) return {};
  std::string bytes(location.m_nSize, '\0');
  if (file.ReadAt(bytes.data(), bytes.size(), location.m_nOffset) != bytes.size()) return {};
  return bytes;
}

// Lets every log line through (all levels, important lines included) while it exists; make it
// before the LogCapture_c so the capture sees them.
class ShowAllLogLines_c {
 public:
  ShowAllLogLines_c() {
    dbResetConfig();
    dbApplyConfigLine("DebugLevel=0");
  }
  ~ShowAllLogLines_c() { dbResetConfig(); }
};

// Logs a line that separates the cases of a table: the log folds repeated lines, so the same
// message in two cases in a row would otherwise reach the capture only once.
inline void LogCase(const char* pzName) { dbPrint(DBLEVEL_Error, "Test", "case: %s", pzName); }

}  // namespace RDBTest_n
