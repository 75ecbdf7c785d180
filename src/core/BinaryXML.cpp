/*
 * Flattens a parsed XML document into one relocatable block of bytes and reads such a block back
 * with bounds checks. Writing starts in BuildBXMLBlock, where a BlockBuilder_c walks the tree into
 * separate node, attribute and string regions and Finish joins them. WriteBXMLFile then puts the
 * header from EncodeBXMLFile in front. The top-level count must travel with the block between
 * these calls, because the block does not record it. Reading starts with ReadBXMLHeader, whose
 * view gives the pointer and size for a BXMLBlockReader_c.
 */
#include "core/BinaryXML.h"

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <tinyxml2.h>

#include "core/Debug.h"
#include "core/IOFile.h"

namespace {

constexpr uint32_t kSwappedMagic = 0x4C4D5842;  // "BXML" read as a little-endian number

// Assembles the value byte by byte, so it works at any alignment and on any host byte order. The
// caller must have checked that four bytes are there.
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t SwapU32(uint32_t n) { return __builtin_bswap32(n); }

void AppendU32(std::vector<uint8_t>& bytes, uint32_t nValue, bool bBigEndian = false) {
  for (int i = 0; i < 4; ++i) {
    int nShift = bBigEndian ? 8 * (3 - i) : 8 * i;
    bytes.push_back(static_cast<uint8_t>(nValue >> nShift));
  }
}

void AppendU16(std::vector<uint8_t>& bytes, uint16_t nValue) {
  bytes.push_back(static_cast<uint8_t>(nValue));
  bytes.push_back(static_cast<uint8_t>(nValue >> 8));
}

using AttributeRun_t = std::vector<std::pair<int32_t, int32_t>>;

// Only picks the bucket; equality is the vector's own, so a collision cannot merge different runs.
// The hash depends on order, as the same attributes in another order form another run.
struct AttributeRunHash_s {
  size_t operator()(const AttributeRun_t& run) const {
    size_t nHash = run.size();
    for (const auto& [nName, nValue] : run) {
      nHash = nHash * 1000003u ^ static_cast<uint32_t>(nName);
      nHash = nHash * 1000003u ^ static_cast<uint32_t>(nValue);
    }
    return nHash;
  }
};

// Collects the three regions with offsets relative to their own region; Finish makes them
// relative to the block.
class BlockBuilder_c {
 public:
  // Appends the records of all children before descending into any, which keeps siblings
  // consecutive. For a root a with children b and c, where b holds d, the records are a, b, c, d;
  // a gets m_nChildren 16 and b gets 48.
  void AddChildren(const tinyxml2::XMLNode& parent, int64_t nParentIndex, int nDepth) {
    std::vector<const tinyxml2::XMLNode*> children;
    for (const tinyxml2::XMLNode* pChild = parent.FirstChild(); pChild != nullptr; pChild = pChild->NextSibling()) {
      if (pChild->ToElement() == nullptr && pChild->ToText() == nullptr) continue;  // comments, declarations...
      if (children.size() == BXML_MaxChildren) {
        dbPrint(DBLEVEL_Warning, "XMLObject", "BXML: more than %zu children of one node, the rest dropped\n",
                BXML_MaxChildren);
        break;
      }
      children.push_back(pChild);
    }
    size_t nFirst = m_Nodes.size();
    for (const tinyxml2::XMLNode* pChild : children) m_Nodes.push_back(MakeRecord(*pChild));
    // The parent's record is looked up only after the children were appended, since growing
    // m_Nodes invalidates references. The document itself has no record and passes -1.
    if (nParentIndex >= 0) {
      BXMLNode_s& parentRecord = m_Nodes[static_cast<size_t>(nParentIndex)];
      parentRecord.m_nChildren = children.empty() ? 0 : static_cast<int32_t>(nFirst * BXML_NodeSize);
      parentRecord.m_nChildCount = static_cast<uint16_t>(children.size());
    }
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i]->ToElement() == nullptr) continue;
      // Top-level nodes are at depth 0, so elements at depth 255 keep their own record, with a
      // child count of 0, but their content is left out.
      if (nDepth + 1 >= BXML_MaxDepth) {
        dbPrint(DBLEVEL_Warning, "XMLObject", "BXML: elements nested deeper than %d levels dropped\n", BXML_MaxDepth);
        continue;
      }
      AddChildren(*children[i], static_cast<int64_t>(nFirst + i), nDepth + 1);
      if (m_bTooLarge) return;
    }
  }

  // Child offsets need no shift because the node table comes first. With two nodes and one
  // attribute pair, attribute offsets move by 32 and string offsets by 40, so a name at pool
  // offset 5 is written as 45. On failure the block keeps its old content.
  bool Finish(std::vector<uint8_t>& block) {
    uint64_t nNodeBytes = m_Nodes.size() * BXML_NodeSize;
    uint64_t nAttributeBytes = m_Attributes.size() * BXML_AttributeSize;
    uint64_t nTotal = nNodeBytes + nAttributeBytes + m_Pool.size();
    // This limit is what lets the additions and casts below stay within int32_t.
    if (m_bTooLarge || nTotal > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    auto nStrings = static_cast<int32_t>(nNodeBytes + nAttributeBytes);
    block.clear();
    block.reserve(static_cast<size_t>(nTotal));
    for (const BXMLNode_s& node : m_Nodes) {
      AppendU32(block, static_cast<uint32_t>(node.m_nChildren));
      AppendU32(block, static_cast<uint32_t>(node.m_nAttributes + static_cast<int32_t>(nNodeBytes)));
      AppendU32(block, static_cast<uint32_t>(node.m_nName + nStrings));
      AppendU16(block, node.m_nChildCount);
      AppendU16(block, node.m_nAttributeCount);
    }
    for (const auto& [nName, nValue] : m_Attributes) {
      AppendU32(block, static_cast<uint32_t>(nName + nStrings));
      AppendU32(block, static_cast<uint32_t>(nValue + nStrings));
    }
    block.insert(block.end(), m_Pool.begin(), m_Pool.end());
    return true;
  }

 private:
  BXMLNode_s MakeRecord(const tinyxml2::XMLNode& node) {
    BXMLNode_s record;
    const tinyxml2::XMLElement* pElement = node.ToElement();
    if (pElement == nullptr) {
      record.m_nChildren = -1;
      record.m_nName = AddString(node.Value());
      return record;
    }
    record.m_nName = AddString(pElement->Name());
    AttributeRun_t run;
    uint32_t nSeen = 0;
    for (const tinyxml2::XMLAttribute* pAttribute = pElement->FirstAttribute(); pAttribute != nullptr;
         pAttribute = pAttribute->Next()) {
      // Counting goes on past the limit so that the warning can give the real total.
      if (++nSeen > BXML_MaxAttributes) continue;
      run.emplace_back(AddString(pAttribute->Name()), AddString(pAttribute->Value()));
    }
    if (nSeen > BXML_MaxAttributes) {
      dbPrint(DBLEVEL_Warning, "XMLObject", "BXML: element '%s' has %u attributes, the first %u kept\n",
              pElement->Name(), nSeen, BXML_MaxAttributes);
    }
    record.m_nAttributeCount = static_cast<uint16_t>(run.size());
    record.m_nAttributes = AddRun(run);
    return record;
  }

  // Returns the pool offset of the text, adding it if new; null is stored as an empty string.
  // After "a" at 0 and "bc" at 2, the next new string starts at 5.
  int32_t AddString(const char* pzText) {
    std::string text(pzText != nullptr ? pzText : "");
    auto it = m_PoolIndex.find(text);
    if (it != m_PoolIndex.end()) return it->second;
    if (m_Pool.size() + text.size() + 1 > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      m_bTooLarge = true;
      // A placeholder offset that never reaches a block, since Finish refuses once m_bTooLarge is
      // set.
      return 0;
    }
    auto nOffset = static_cast<int32_t>(m_Pool.size());
    m_Pool.insert(m_Pool.end(), text.begin(), text.end());
    m_Pool.push_back('\0');
    m_PoolIndex.emplace(std::move(text), nOffset);
    return nOffset;
  }

  // Offset of an identical earlier run, or of the run appended now.
  int32_t AddRun(const AttributeRun_t& run) {
    // Finish turns this 0 into the start of the attribute region.
    if (run.empty()) return 0;
    auto it = m_RunIndex.find(run);
    if (it != m_RunIndex.end()) return it->second;
    // Checking against half the range before appending is enough, as one run adds at most 64
    // pairs, or 512 bytes.
    if (m_Attributes.size() * BXML_AttributeSize > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) {
      m_bTooLarge = true;
      return 0;
    }
    auto nOffset = static_cast<int32_t>(m_Attributes.size() * BXML_AttributeSize);
    m_Attributes.insert(m_Attributes.end(), run.begin(), run.end());
    m_RunIndex.emplace(run, nOffset);
    return nOffset;
  }

  std::vector<BXMLNode_s> m_Nodes;
  AttributeRun_t m_Attributes;
  std::vector<uint8_t> m_Pool;
  std::unordered_map<std::string, int32_t> m_PoolIndex;
  std::unordered_map<AttributeRun_t, int32_t, AttributeRunHash_s> m_RunIndex;
  // Never cleared, so a builder serves one document.
  bool m_bTooLarge { false };
};

}  // namespace

bool BuildBXMLBlock(const tinyxml2::XMLDocument& document, std::vector<uint8_t>& block, uint32_t& nTopLevelCount) {
  BlockBuilder_c builder;
  builder.AddChildren(document, -1, 0);
  nTopLevelCount = 0;
  for (const tinyxml2::XMLNode* pChild = document.FirstChild(); pChild != nullptr; pChild = pChild->NextSibling()) {
    // Must apply the same filter and cap as AddChildren, or the count would not match the records
    // at the front of the block.
    if ((pChild->ToElement() != nullptr || pChild->ToText() != nullptr) && nTopLevelCount < BXML_MaxChildren) {
      ++nTopLevelCount;
    }
  }
  if (!builder.Finish(block)) {
    dbPrint(DBLEVEL_Error, "XMLObject", "BXML: document too large for a data block\n");
    return false;
  }
  return true;
}

std::vector<uint8_t> EncodeBXMLFile(const std::vector<uint8_t>& block, uint32_t nTopLevelCount, bool bBigEndianHeader) {
  std::vector<uint8_t> file;
  file.reserve(block.size() + 16);
  AppendU32(file, BXML_Magic, bBigEndianHeader);
  // A count of 0 also gives version 2; the reader recognises it by a block shorter than one
  // record.
  AppendU32(file, nTopLevelCount <= 1 ? 2 : 3, bBigEndianHeader);
  if (nTopLevelCount > 1) AppendU32(file, nTopLevelCount, bBigEndianHeader);
  AppendU32(file, static_cast<uint32_t>(block.size()), bBigEndianHeader);
  file.insert(file.end(), block.begin(), block.end());
  return file;
}

bool WriteBXMLFile(const char* pzPath, const std::vector<uint8_t>& block, uint32_t nTopLevelCount) {
  std::vector<uint8_t> image = EncodeBXMLFile(block, nTopLevelCount);
  IOFile file;
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, pzPath)) {
    return false;
  }
  (void)file.Write(image.data(), image.size());
  return file.Close();
}

// The view points into pData, which must outlive it. Its block fields are set only when the result
// is Valid.
BXMLHeader_e ReadBXMLHeader(const uint8_t* pData, size_t nSize, BXMLView_s& view) {
  view = BXMLView_s {};
  if (pData == nullptr || nSize < 4) return BXMLHEADER_NotBXML;
  uint32_t nMagic = LoadU32(pData);
  if (nMagic != BXML_Magic && nMagic != kSwappedMagic) return BXMLHEADER_NotBXML;
  bool bSwap = nMagic == kSwappedMagic;
  size_t nOffset = 4;
  auto readHeaderWord = [&](uint32_t& nValue) {
    // The subtraction cannot wrap: nOffset starts at 4, within nSize, and advances only after this
    // check.
    if (nSize - nOffset < 4) return false;
    nValue = LoadU32(pData + nOffset);
    if (bSwap) nValue = SwapU32(nValue);
    nOffset += 4;
    return true;
  };
  if (!readHeaderWord(view.m_nVersion)) return BXMLHEADER_Damaged;
  if (view.m_nVersion < 1 || view.m_nVersion > 3) return BXMLHEADER_Damaged;
  uint32_t nCount = 1;
  if (view.m_nVersion == 3 && !readHeaderWord(nCount)) return BXMLHEADER_Damaged;
  size_t nBlockSize = nSize - nOffset;
  if (view.m_nVersion >= 2) {
    uint32_t nAnnounced = 0;
    if (!readHeaderWord(nAnnounced)) return BXMLHEADER_Damaged;
    nBlockSize = nSize - nOffset;
    // A short block is still Valid, only flagged. If 100 bytes follow the header, an announced 120
    // gives a truncated block of 100, while an announced 80 gives 80 and ignores the rest.
    if (nAnnounced > nBlockSize) {
      view.m_bTruncated = true;
    } else {
      nBlockSize = nAnnounced;
    }
  }
  view.m_pBlock = pData + nOffset;
  view.m_nBlockSize = nBlockSize;
  // Versions 1 and 2 hold one top-level node, none in an empty block.
  view.m_nTopLevelCount = view.m_nVersion == 3 ? nCount : (nBlockSize >= BXML_NodeSize ? 1 : 0);
  return BXMLHEADER_Valid;
}

// Child i of a node is at m_nChildren + i * 16; the 64-bit offset lets callers compute that
// without overflow. The -1 of a text node fails here. The offsets inside the record are not
// checked until they are used.
bool BXMLBlockReader_c::ReadNode(int64_t nOffset, BXMLNode_s& node) const {
  if (!Contains(nOffset, BXML_NodeSize)) return false;
  const uint8_t* p = m_pBlock + nOffset;
  node.m_nChildren = static_cast<int32_t>(LoadU32(p));
  node.m_nAttributes = static_cast<int32_t>(LoadU32(p + 4));
  node.m_nName = static_cast<int32_t>(LoadU32(p + 8));
  node.m_nChildCount = static_cast<uint16_t>(p[12] | (p[13] << 8));
  node.m_nAttributeCount = static_cast<uint16_t>(p[14] | (p[15] << 8));
  return true;
}

bool BXMLBlockReader_c::ReadAttribute(int64_t nOffset, int32_t& nName, int32_t& nValue) const {
  if (!Contains(nOffset, BXML_AttributeSize)) return false;
  nName = static_cast<int32_t>(LoadU32(m_pBlock + nOffset));
  nValue = static_cast<int32_t>(LoadU32(m_pBlock + nOffset + 4));
  return true;
}

// The text is a view into the block, not a copy, and is valid only as long as the block's memory.
bool BXMLBlockReader_c::ReadString(int64_t nOffset, std::string_view& text) const {
  if (!Contains(nOffset, 1)) return false;
  const auto* pStart = reinterpret_cast<const char*>(m_pBlock + nOffset);
  size_t nRoom = m_nSize - static_cast<size_t>(nOffset);
  // The search stops at the end of the block: at offset 40 of a 45-byte block it sees five bytes,
  // enough for four characters and the terminator.
  const void* pEnd = memchr(pStart, '\0', nRoom);
  if (pEnd == nullptr) return false;
  text = std::string_view(pStart, static_cast<size_t>(static_cast<const char*>(pEnd) - pStart));
  return true;
}
