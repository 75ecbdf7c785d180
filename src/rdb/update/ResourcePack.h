// Resource packs ("RSPK"): many resources of one type in one download ("rdb/pack/"), read as
// views into the unpacked body, without copies. The reader never trusts the count or a size:
// a damaged pack gives false with one log line and no resources. The planner's notifier
// (UpdatePlanner_c::OnPackDownloaded) stores the members that are still needed.
//
// Layout (little-endian): "RSPK", version 0, 1 or 2, type of all resources, count, then per
// resource u32 instance, the data size (u32 in version 2, u16 in versions 0 and 1) and the data.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

constexpr uint32_t RESOURCEPACK_Tag = 0x4B505352;  // bytes "RSPK"
constexpr uint32_t RESOURCEPACK_MaxVersion = 2;
constexpr uint32_t RESOURCEPACK_HeaderSize = 16;

struct PackResource_s {
  uint32_t m_nInstance { 0 };
  std::string_view m_Data;  // a view into the body given to ReadResourcePack
};

struct ResourcePack_s {
  uint32_t m_nVersion { 0 };
  uint32_t m_nType { 0 };
  uint32_t m_nCount { 0 };
  std::vector<PackResource_s> m_Resources;
};

// Reads an unpacked pack body. pzName (the URL) names the pack in the messages (category
// "RDBManager"). False on a wrong tag or version, a count the body cannot hold or a body that
// ends inside a resource; pack is then empty.
[[nodiscard]] bool ReadResourcePack(std::string_view body, const char* pzName, ResourcePack_s& pack);
