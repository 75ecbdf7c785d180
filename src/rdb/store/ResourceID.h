// ResourceID_t: the identifier of one resource of the resource database: a 32-bit type, a
// 32-bit instance and an optional 128-bit TEA key that decrypts the stored resource.
//
// A plain value (24 bytes: key words, instance, type). Identity and ordering use (type,
// instance) only, compared unsigned, type first; the key never takes part. Any thread.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "core/String.h"

// The four TEA key words k0..k3. All zero means "no key".
struct ResourceKey_t {
  uint32_t m_aWords[4] {};

  [[nodiscard]] bool IsNull() const { return (m_aWords[0] | m_aWords[1] | m_aWords[2] | m_aWords[3]) == 0; }
  friend bool operator==(const ResourceKey_t&, const ResourceKey_t&) = default;
};

// Type numbers the system itself names.
// clang-format off
enum : uint32_t {
  RESOURCETYPE_TextCategory     = 1030002,  // text database category files
  RESOURCETYPE_Texture          = 1010004,  // excluded with low-quality textures
  RESOURCETYPE_AudioA           = 1020003,  // excluded with low-quality audio
  RESOURCETYPE_AudioB           = 1020005,  // excluded with low-quality audio
  RESOURCETYPE_KeptUnpacked1    = 1010013,  // kept unpacked after a download (with 1010004,
  RESOURCETYPE_KeptUnpacked2    = 1020002,  //   1020003 and 1020005)
};
// clang-format on

struct ResourceID_t {
  ResourceKey_t m_Key;
  uint32_t m_nInstance { 0 };
  uint32_t m_nType { 0 };

  ResourceID_t() = default;
  ResourceID_t(uint32_t nType, uint32_t nInstance) : m_nInstance(nInstance), m_nType(nType) {}
  ResourceID_t(uint32_t nType, uint32_t nInstance, const ResourceKey_t& key)
      : m_Key(key), m_nInstance(nInstance), m_nType(nType) {}

  const ResourceKey_t& GetDecryptionKey() const { return m_Key; }

  // "[ResourceID type:instance]", or "[ResourceID type:instance kkkkkkkk...]" with the four
  // key words as 8 hexadecimal digits each when the key is not null.
  [[nodiscard]] String ToText() const;

  friend bool operator==(const ResourceID_t& a, const ResourceID_t& b) {
    return a.m_nType == b.m_nType && a.m_nInstance == b.m_nInstance;
  }
  friend bool operator<(const ResourceID_t& a, const ResourceID_t& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  }
};
static_assert(sizeof(ResourceID_t) == 24);

// The stream form (ToText).
std::ostream& operator<<(std::ostream& stream, const ResourceID_t& id);
