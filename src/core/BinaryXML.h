// BXML: the compact binary copy of a parsed XML document that XMLDataContainerRoot keeps next to
// each XML file (".bxml") and reads instead of the XML text while it is newer.
//
// File: uint32 magic 0x42584D4C in the writer's byte order ("LMXB" little-endian, "BXML"
// big-endian; a reader swaps the header fields for the latter), uint32 version (2 with at most
// one top-level node, else 3; 1 is read too), version 3 only: uint32 top-level node count,
// versions 2 and 3: uint32 size of the data block, then the data block (version 1: the rest of
// the file). The block itself is always little-endian.
//
// Data block, offsets counted from its start:
//   node table: 16-byte records: int32 children (offset of the first child record, -1 for a text
//     node, 0 for none), int32 attributes (offset of the first pair; the start of the attribute
//     region when there are none), int32 name (element name or text), uint16 child count,
//     uint16 attribute count (at most 64). Top-level nodes first; the children of a node are
//     consecutive records; blocks in depth-first order.
//   attribute pairs: int32 name offset, int32 value offset; identical runs are stored once.
//   string pool: zero-terminated strings, each distinct one once.
//
// Pure functions over caller-owned data: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

constexpr uint32_t BXML_Magic = 0x42584D4C;
constexpr uint32_t BXML_MaxAttributes = 64;
constexpr size_t BXML_NodeSize = 16;
constexpr size_t BXML_AttributeSize = 8;
constexpr size_t BXML_MaxChildren = 0xFFFF;
// Nesting followed when building or reading a tree (XML text itself is limited further by the
// parser); deeper nodes are dropped.
constexpr int BXML_MaxDepth = 256;

struct BXMLNode_s {
  int32_t m_nChildren { 0 };
  int32_t m_nAttributes { 0 };
  int32_t m_nName { 0 };
  uint16_t m_nChildCount { 0 };
  uint16_t m_nAttributeCount { 0 };
};

// Builds the data block of a parsed document: element and text nodes only, at most 64
// attributes and 65535 children per element (the rest is dropped with a log line). False when the
// block would not fit 31-bit offsets.
[[nodiscard]] bool BuildBXMLBlock(const tinyxml2::XMLDocument& document, std::vector<uint8_t>& block,
                                  uint32_t& nTopLevelCount);

// Header and block as a file image; the header in big-endian order when asked.
std::vector<uint8_t> EncodeBXMLFile(const std::vector<uint8_t>& block, uint32_t nTopLevelCount,
                                    bool bBigEndianHeader = false);
// Writes the file image (explicit path, safe save: the old file or the new one, never a mix).
[[nodiscard]] bool WriteBXMLFile(const char* pzPath, const std::vector<uint8_t>& block, uint32_t nTopLevelCount);

enum BXMLHeader_e {
  BXMLHEADER_NotBXML,  // no magic: XML text
  BXMLHEADER_Valid,
  BXMLHEADER_Damaged,  // magic but a short header or an unknown version
};

struct BXMLView_s {
  const uint8_t* m_pBlock { nullptr };
  size_t m_nBlockSize { 0 };
  uint32_t m_nVersion { 0 };
  uint32_t m_nTopLevelCount { 0 };
  bool m_bTruncated { false };  // the header announced more block bytes than the file holds
};

BXMLHeader_e ReadBXMLHeader(const uint8_t* pData, size_t nSize, BXMLView_s& view);

// Bounds-checked reads from a data block; every read fails (false) when any byte it needs lies
// outside the block.
class BXMLBlockReader_c {
 public:
  BXMLBlockReader_c(const uint8_t* pBlock, size_t nSize) : m_pBlock(pBlock), m_nSize(nSize) {}

  [[nodiscard]] bool ReadNode(int64_t nOffset, BXMLNode_s& node) const;
  [[nodiscard]] bool ReadAttribute(int64_t nOffset, int32_t& nName, int32_t& nValue) const;
  // A zero-terminated string that ends inside the block.
  [[nodiscard]] bool ReadString(int64_t nOffset, std::string_view& text) const;
  size_t GetSize() const { return m_nSize; }

 private:
  bool Contains(int64_t nOffset, size_t nBytes) const {
    return nOffset >= 0 && static_cast<uint64_t>(nOffset) <= m_nSize &&
           nBytes <= m_nSize - static_cast<size_t>(nOffset);
  }

  const uint8_t* m_pBlock;
  size_t m_nSize;
};
