#include "core/Message.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include <tinyxml2.h>

#include "core/Assert.h"
#include "core/Debug.h"

// Element payloads are copied as the host stores them; the flattened format is little-endian.
static_assert(std::endian::native == std::endian::little, "Message element bytes assume a little-endian host");

namespace {

// The flattened form stores the total and each field size in 32-bit words, so nothing larger can
// be represented.
constexpr size_t kMaxMessageSize = std::numeric_limits<uint32_t>::max();

// Builds the value byte by byte, so p needs no alignment; four readable bytes are required. The
// bytes 04 01 00 00 give 4 + 256 = 260.
uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void StoreU32(uint8_t* p, uint32_t nValue) {
  p[0] = static_cast<uint8_t>(nValue);
  p[1] = static_cast<uint8_t>(nValue >> 8);
  p[2] = static_cast<uint8_t>(nValue >> 16);
  p[3] = static_cast<uint8_t>(nValue >> 24);
}

void AppendU32(std::vector<uint8_t>& bytes, uint32_t nValue) {
  uint8_t aBytes[4];
  StoreU32(aBytes, nValue);
  bytes.insert(bytes.end(), aBytes, aBytes + 4);
}

// The fixed element size that a type's payload has in a message; 0 for varying sizes.
size_t FixedElementSize(uint32_t nType) {
  switch (nType) {
    case T_INT8:
    case T_BOOL: return 1;
    case T_INT16: return 2;
    case T_INT32:
    case T_FLOAT: return 4;
    case T_INT64:
    case T_DOUBLE:
    case T_IPOINT:
    case T_POINT:
    case T_IDENTITY: return 8;
    case T_IRECT:
    case T_RECT:
    // A vector takes 16 bytes although only 12 carry data; AddVariant fills the rest with zeros.
    case T_VECTOR3: return 16;
    // Strings, archives and resource IDs end up here; GetElementVariant handles their sizes in the
    // individual cases.
    default: return 0;
  }
}

// Checks that a field's element region holds exactly nCount elements.
bool ElementsFillField(const uint8_t* pElements, uint64_t nBytes, uint32_t nElementSize, uint32_t nCount) {
  if (nCount == 0) return false;
  // Multiplies in 64 bits, because 65536 elements of 65536 bytes would wrap to 0 in 32 bits and
  // pass for an empty region.
  if (nElementSize != 0) return static_cast<uint64_t>(nElementSize) * nCount == nBytes;
  uint64_t nOffset = 0;
  for (uint32_t i = 0; i < nCount; ++i) {
    // nOffset never exceeds nBytes, so comparing what is left cannot wrap, whereas adding an
    // untrusted length to an offset might. Elements of 3 and 5 bytes take 4 + 3 + 4 + 5 = 16
    // bytes. Each round uses up at least 4 bytes, so a huge count fails early.
    if (nBytes - nOffset < 4) return false;
    uint32_t nLength = LoadU32(pElements + nOffset);
    nOffset += 4;
    if (nBytes - nOffset < nLength) return false;
    nOffset += nLength;
  }
  return nOffset == nBytes;
}

// The XML element name of a field type; nullptr for types without an XML form.
const char* XmlElementName(uint32_t nType) {
  switch (nType) {
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL:
    case T_FLOAT:
    case T_DOUBLE:
    case T_STRING:
    case T_RECT:
    case T_IRECT:
    case T_POINT:
    case T_IPOINT:
    case T_VECTOR3:
    case T_IDENTITY:
    // For a field to survive a round trip, this name must be one that FromXmlAtDepth or
    // ConvertToNamedType recognises.
    case T_ARCHIVE: return GetVariantTypeName(nType);
    default: return nullptr;
  }
}

// Converts a value read from XML to the type that names its element; false for unknown names.
bool ConvertToNamedType(std::string_view typeName, const Variant& parsed, const char* pzRawText, Variant& out) {
  auto is = [&](const char* pzName) { return EqualsNoCase(typeName, pzName); };
  if (is("Int8")) {
    out = Variant(parsed.ToInt8());
  } else if (is("Int16")) {
    out = Variant(parsed.ToInt16());
  } else if (is("Int32")) {
    out = Variant(parsed.ToInt32());
  } else if (is("Int64")) {
    out = Variant(parsed.ToInt64());
  } else if (is("Bool")) {
    out = Variant(parsed.ToBool());
  } else if (is("Float")) {
    out = Variant(parsed.ToFloat());
  } else if (is("Double")) {
    out = Variant(parsed.ToDouble());
  } else if (is("String")) {
    // A value written without quotes ("12", "1.5") is still the text it shows, not a number
    // printed back.
    out = parsed.GetType() == T_STRING ? parsed : Variant(pzRawText);
  } else if (is("Rect")) {
    out = Variant(parsed.ToRect());
  } else if (is("IRect")) {
    out = Variant(parsed.ToIRect());
  } else if (is("Point")) {
    out = Variant(parsed.ToPoint());
  } else if (is("IPoint")) {
    out = Variant(parsed.ToIPoint());
  } else if (is("Vector3")) {
    out = Variant(parsed.ToVector3());
  } else if (is("Identity")) {
    out = Variant(parsed.ToIdentity());
  } else {
    // "Archive" and "Variant" do not get this far, since FromXmlAtDepth handles them first. out is
    // left as it was.
    return false;
  }
  return true;
}

}  // namespace

void Message::Clear() {
  m_Fields.clear();
  // An empty message still flattens to its own 4-byte size word.
  m_nTotalSize = 4;
}

// Appends to the field with the same name and type, or creates one. The same name with another
// type becomes a separate field. Returns 0 on success and -1 when sizes do not fit or memory runs
// out.
int Message::AddData(std::string_view name, uint32_t nType, const void* pData, size_t nSize, bool bFixedSize) {
  try {
    for (MessageField_s& field : m_Fields) {
      if (field.m_nType != nType || field.m_Name != name) continue;
      // The existing field's layout decides here, not bFixedSize. In a field of varying size an
      // element of 5 bytes adds 9, because its length word counts too.
      size_t nAdded = field.m_nElementSize != 0 ? nSize : nSize + 4;
      if (field.m_nElementSize != 0 && nSize != field.m_nElementSize) return -1;
      // Checked before anything is appended, so an element that is too large leaves the field as
      // it was. Testing nSize first also makes the cast to 32 bits below lossless.
      if (nSize > kMaxMessageSize || m_nTotalSize + nAdded > kMaxMessageSize) return -1;
      if (field.m_nElementSize == 0) AppendU32(field.m_Elements, static_cast<uint32_t>(nSize));
      const auto* pBytes = static_cast<const uint8_t*>(pData);
      field.m_Elements.insert(field.m_Elements.end(), pBytes, pBytes + nSize);
      ++field.m_nCount;
      m_nTotalSize += nAdded;
      return 0;
    }
    MessageField_s field;
    field.m_Name = String(name);
    field.m_nType = nType;
    // An element size of 0 marks varying sizes, so a fixed element of 0 bytes is stored as a
    // varying one with a length word.
    field.m_nElementSize = bFixedSize ? static_cast<uint32_t>(nSize) : 0;
    field.m_nCount = 1;
    if (field.m_nElementSize == 0) AppendU32(field.m_Elements, static_cast<uint32_t>(nSize));
    const auto* pBytes = static_cast<const uint8_t*>(pData);
    field.m_Elements.insert(field.m_Elements.end(), pBytes, pBytes + nSize);
    // Testing after the copy is enough here: the field is still local, so returning drops it and
    // the message keeps its old contents.
    if (nSize > kMaxMessageSize || m_nTotalSize + field.GetFieldSize() > kMaxMessageSize) return -1;
    m_nTotalSize += field.GetFieldSize();
    // The front position means that FindField without a type returns the most recently created
    // field of a name.
    m_Fields.push_front(std::move(field));
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Message::AddMessage(std::string_view name, const Message& message) {
  try {
    // Flattening into a separate buffer first makes the nested message a snapshot: later changes
    // to it have no effect here, and a message can even be added to itself.
    std::vector<uint8_t> bytes = message.Flatten();
    return AddData(name, T_ARCHIVE, bytes.data(), bytes.size(), false);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int Message::AddVariant(std::string_view name, const Variant& value) {
  const uint8_t* pData = value.GetData();
  switch (value.GetType()) {
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL:
    case T_FLOAT:
    case T_DOUBLE:
    case T_IRECT:
    case T_IPOINT:
    case T_RECT:
    case T_POINT:
    case T_IDENTITY: return AddData(name, value.GetType(), pData, value.GetSize(), true);
    // Widens the 12 bytes of the vector to the 16-byte element that GetElementVariant expects; the
    // last four are zero.
    case T_VECTOR3: {
      uint8_t aBytes[16] = {};
      memcpy(aBytes, pData, 12);
      return AddData(name, T_VECTOR3, aBytes, sizeof(aBytes), true);
    }
    case T_STRING: return AddData(name, T_STRING, pData, value.GetSize(), false);
    // The payload already is the flattened message.
    case T_ARCHIVE: return AddData(name, T_ARCHIVE, pData, value.GetSize(), false);
    // Keeps only the first 8 bytes and stores them as T_IDENTITY, so the value reads back as an
    // identity and not as a resource ID.
    case T_RESOURCEID: return AddData(name, T_IDENTITY, pData, 8, true);
    default:
      AssertFailed("!\"Message::AddVariant(): unknown type\"", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
      return -1;
  }
}

int Message::RemoveName(std::string_view name) {
  for (auto it = m_Fields.begin(); it != m_Fields.end(); ++it) {
    if (it->m_Name == name) {
      // The size must be taken before the erase, which destroys the field. Only the first match
      // goes; a field of the same name but another type stays.
      m_nTotalSize -= it->GetFieldSize();
      m_Fields.erase(it);
      return 0;
    }
  }
  return -1;
}

// A negative nType accepts any type. The result points into m_Fields, so it must not be used after
// the field is removed or the message cleared.
const MessageField_s* Message::FindField(std::string_view name, int nType) const {
  for (const MessageField_s& field : m_Fields) {
    if (field.m_Name == name && (nType < 0 || field.m_nType == static_cast<uint32_t>(nType))) return &field;
  }
  return nullptr;
}

int Message::FindInt(std::string_view name, int32_t& nOut) const {
  const MessageField_s* pField = FindField(name);
  if (pField == nullptr || pField->m_nCount == 0) return -1;
  // Only numbers and booleans are converted; a string such as "12" is refused. nOut changes only
  // on success, and only the first element is read.
  switch (pField->m_nType) {
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL:
    case T_FLOAT:
    case T_DOUBLE: break;
    default: return -1;
  }
  Variant value;
  if (!GetElementVariant(*pField, 0, value)) return -1;
  nOut = value.ToInt32();
  return 0;
}

// Hands out a pointer into the field's own bytes, without a copy, so it lasts only until the field
// changes. Fixed sizes are found by multiplication; varying ones need a walk from the start, so
// reading a late index costs more.
int Message::GetElement(const MessageField_s& field, uint32_t nIndex, const uint8_t*& pData, size_t& nSize) {
  if (nIndex >= field.m_nCount) return -1;
  const uint8_t* pElements = field.m_Elements.data();
  size_t nBytes = field.m_Elements.size();
  if (field.m_nElementSize != 0) {
    size_t nOffset = static_cast<size_t>(nIndex) * field.m_nElementSize;
    if (nOffset + field.m_nElementSize > nBytes) return -1;
    pData = pElements + nOffset;
    nSize = field.m_nElementSize;
    return 0;
  }
  size_t nOffset = 0;
  // Has no end condition because each round either returns or skips one element. With elements of
  // 3 and 5 bytes, index 1 skips 4 + 3 = 7 bytes, reads its length there and finds its data at
  // offset 11.
  for (uint32_t i = 0;; ++i) {
    if (nBytes - nOffset < 4) return -1;
    uint32_t nLength = LoadU32(pElements + nOffset);
    nOffset += 4;
    if (nBytes - nOffset < nLength) return -1;
    if (i == nIndex) {
      pData = pElements + nOffset;
      nSize = nLength;
      return 0;
    }
    nOffset += nLength;
  }
}

bool Message::GetElementVariant(const MessageField_s& field, uint32_t nIndex, Variant& out) {
  const uint8_t* pData = nullptr;
  size_t nSize = 0;
  if (GetElement(field, nIndex, pData, nSize) != 0) return false;
  // Elements may start at any address, so values are copied out instead of being read through a
  // cast pointer.
  auto load = [&](auto value) {
    memcpy(&value, pData, sizeof(value));
    return value;
  };
  size_t nExpected = FixedElementSize(field.m_nType);
  // Must come before the switch: the cases for fixed-size types copy a set number of bytes without
  // looking at nSize again.
  if (nExpected != 0 && nSize != nExpected) return false;
  switch (field.m_nType) {
    case T_INT8: out = Variant(load(int8_t {})); return true;
    case T_INT16: out = Variant(load(int16_t {})); return true;
    case T_INT32: out = Variant(load(int32_t {})); return true;
    case T_INT64: out = Variant(load(int64_t {})); return true;
    case T_BOOL: out = Variant(pData[0] != 0); return true;
    case T_FLOAT: out = Variant(load(float {})); return true;
    case T_DOUBLE: out = Variant(load(double {})); return true;
    case T_IRECT: {
      int32_t a[4];
      memcpy(a, pData, sizeof(a));
      out = Variant(IRect_t { a[0], a[1], a[2], a[3] });
      return true;
    }
    case T_RECT: {
      float a[4];
      memcpy(a, pData, sizeof(a));
      out = Variant(Rect_t { a[0], a[1], a[2], a[3] });
      return true;
    }
    case T_IPOINT: {
      int32_t a[2];
      memcpy(a, pData, sizeof(a));
      out = Variant(IPoint_t { a[0], a[1] });
      return true;
    }
    case T_POINT: {
      float a[2];
      memcpy(a, pData, sizeof(a));
      out = Variant(Point_t { a[0], a[1] });
      return true;
    }
    case T_IDENTITY: {
      uint32_t a[2];
      memcpy(a, pData, sizeof(a));
      out = Variant(Identity_t { a[0], a[1] });
      return true;
    }
    case T_VECTOR3: {
      float a[3];
      memcpy(a, pData, sizeof(a));
      out = Variant(Vector3_t { a[0], a[1], a[2] });
      return true;
    }
    case T_STRING: {
      std::string_view text(reinterpret_cast<const char*>(pData), nSize);
      // Cuts the text at the first zero byte, if there is one; the field itself keeps all its
      // bytes.
      out = Variant(text.substr(0, text.find('\0')));
      return true;
    }
    case T_ARCHIVE:
      if (nSize > VARIANT_MaxPayload) return false;
      out = Variant::FromArchiveBytes(pData, nSize);
      return true;
    case T_RESOURCEID: {
      // Two layouts are accepted: type and instance alone, 4 + 4 = 8 bytes, or both followed by a
      // 16-byte key, 24 bytes.
      if (nSize != 8 && nSize != 24) return false;
      VariantResourceID_s id;
      memcpy(&id.m_nType, pData, 4);
      memcpy(&id.m_nInstance, pData + 4, 4);
      if (nSize == 24) {
        id.m_bHasKey = true;
        memcpy(id.m_aKey, pData + 8, 16);
      }
      out = Variant(id);
      return true;
    }
    default: return false;
  }
}

int Message::Flatten(void* pBuffer, size_t nCapacity) const {
  if (nCapacity < m_nTotalSize) return -1;
  auto* p = static_cast<uint8_t*>(pBuffer);
  StoreU32(p, static_cast<uint32_t>(m_nTotalSize));
  size_t nOffset = 4;
  for (const MessageField_s& field : m_Fields) {
    uint8_t* pField = p + nOffset;
    auto nFieldSize = static_cast<uint32_t>(field.GetFieldSize());
    StoreU32(pField + 0, 0);           // link
    StoreU32(pField + 4, nFieldSize);  // capacity
    StoreU32(pField + 8, nFieldSize);
    StoreU32(pField + 12, field.m_nElementSize);
    StoreU32(pField + 16, field.m_nCount);
    StoreU32(pField + 20, field.m_nType);
    StoreU32(pField + 24, static_cast<uint32_t>(field.m_Name.size()));
    memcpy(pField + MESSAGE_FieldHeaderSize, field.m_Name.data(), field.m_Name.size());
    if (!field.m_Elements.empty()) {
      memcpy(pField + MESSAGE_FieldHeaderSize + field.m_Name.size(), field.m_Elements.data(), field.m_Elements.size());
    }
    nOffset += nFieldSize;
  }
  return 0;
}

std::vector<uint8_t> Message::Flatten() const {
  // Sized exactly to m_nTotalSize, so the capacity check below cannot fail and its result can be
  // ignored.
  std::vector<uint8_t> bytes(m_nTotalSize);
  (void)Flatten(bytes.data(), bytes.size());
  return bytes;
}

int Message::Unflatten(const void* pBuffer, size_t nSize) {
  // Runs before any check, so every failing return leaves an empty message and not the previous
  // contents.
  Clear();
  const auto* p = static_cast<const uint8_t*>(pBuffer);
  if (p == nullptr || nSize < 4) {
    dbPrint(DBLEVEL_Error, "Message", "Message::Unflatten() buffer of %zu bytes is too short\n", nSize);
    return -1;
  }
  uint32_t nTotal = LoadU32(p);
  // The buffer may be longer than the message; bytes after nTotal are ignored. A total below 4
  // could not even cover its own size word.
  if (nTotal < 4 || nTotal > nSize) {
    dbPrint(DBLEVEL_Error, "Message", "Message::Unflatten() mismatch between size %ld, and bytes read %ld\n",
            static_cast<long>(nTotal), static_cast<long>(nSize));
    return -1;
  }
  size_t nOffset = 4;
  while (nOffset < nTotal) {
    size_t nLeft = nTotal - nOffset;
    // The field size occupies bytes 8 to 11 of the header, so it is read only when 12 bytes are
    // left. Otherwise the header check below rejects the field anyway.
    uint32_t nFieldSize = nLeft >= 12 ? LoadU32(p + nOffset + 8) : 0;
    if (nLeft < MESSAGE_FieldHeaderSize || nFieldSize > nLeft) {
      size_t nReached = nOffset + (nLeft < MESSAGE_FieldHeaderSize ? MESSAGE_FieldHeaderSize : nFieldSize);
      dbPrint(DBLEVEL_Error, "Message", "Message::Unflatten() mismatch between size %ld, and bytes read %ld\n",
              static_cast<long>(nTotal), static_cast<long>(nReached));
      Clear();
      return -1;
    }
    const uint8_t* pField = p + nOffset;
    uint32_t nNameLength = LoadU32(pField + 24);
    MessageField_s field;
    field.m_nElementSize = LoadU32(pField + 12);
    field.m_nCount = LoadU32(pField + 16);
    field.m_nType = LoadU32(pField + 20);
    // The first test keeps the subtraction from wrapping and also guarantees that nOffset moves
    // forward, since a field size of 0 would loop forever. Comparing the name length with the
    // remainder avoids a sum that might overflow 32 bits.
    bool bValid = nFieldSize >= MESSAGE_FieldHeaderSize && nNameLength <= nFieldSize - MESSAGE_FieldHeaderSize;
    if (bValid) {
      const uint8_t* pElements = pField + MESSAGE_FieldHeaderSize + nNameLength;
      uint64_t nElementBytes = nFieldSize - MESSAGE_FieldHeaderSize - nNameLength;
      bValid = ElementsFillField(pElements, nElementBytes, field.m_nElementSize, field.m_nCount);
      if (bValid) {
        try {
          field.m_Name.assign(reinterpret_cast<const char*>(pField + MESSAGE_FieldHeaderSize), nNameLength);
          field.m_Elements.assign(pElements, pElements + nElementBytes);
        } catch (const std::bad_alloc&) {
          dbPrint(DBLEVEL_Error, "Message", "Message::Unflatten() out of memory\n");
          Clear();
          return -1;
        }
      }
    }
    if (!bValid) {
      dbPrint(DBLEVEL_Error, "Message", "Message::Unflatten() damaged field at offset %zu (size %u, %u elements)\n",
              nOffset, nFieldSize, field.m_nCount);
      Clear();
      return -1;
    }
    // Fields are taken over as they stand: two with the same name and type are not merged as
    // AddData would do.
    m_Fields.push_front(std::move(field));
    nOffset += nFieldSize;
  }
  // Set only now, when the fields have filled nTotal exactly. Until then m_nTotalSize is still 4,
  // which is why the error paths above have to drop the fields already read.
  m_nTotalSize = nTotal;
  return 0;
}

void Message::ToXml(tinyxml2::XMLElement* pParent) const { ToXmlAtDepth(pParent, 0); }

void Message::ToXmlAtDepth(tinyxml2::XMLElement* pParent, int nDepth) const {
  if (pParent == nullptr) return;
  for (const MessageField_s& field : m_Fields) {
    const char* pzElementName = XmlElementName(field.m_nType);
    if (pzElementName == nullptr || field.m_nCount == 0) continue;
    tinyxml2::XMLElement* pContainer = pParent;
    // Several elements share an Array element that carries the name; a single one carries the name
    // itself. FromXmlAtDepth depends on this difference.
    if (field.m_nCount > 1) {
      pContainer = pParent->InsertNewChildElement("Array");
      pContainer->SetAttribute("name", field.m_Name.c_str());
    }
    for (uint32_t i = 0; i < field.m_nCount; ++i) {
      Variant value;
      if (!GetElementVariant(field, i, value)) continue;
      tinyxml2::XMLElement* pElement = pContainer->InsertNewChildElement(pzElementName);
      if (field.m_nCount == 1) pElement->SetAttribute("name", field.m_Name.c_str());
      if (field.m_nType == T_ARCHIVE) {
        Message nested;
        // Depth starts at 0, so with a limit of 3 the levels 0, 1 and 2 are written. This bounds
        // the recursion for archives nested in archives; a deeper one keeps its element and name
        // but loses its contents.
        if (nDepth + 1 >= MESSAGE_MaxXmlDepth) {
          dbPrint(DBLEVEL_Warning, "Message", "Message::ToXml() archive '%s' nested too deeply, written empty\n",
                  field.m_Name.c_str());
        } else if (nested.Unflatten(value.GetData(), value.GetSize()) == 0) {
          nested.ToXmlAtDepth(pElement, nDepth + 1);
        }
      } else {
        pElement->SetAttribute("value", value.ToText().c_str());
      }
    }
  }
}

void Message::FromXml(const tinyxml2::XMLElement* pElement) { FromXmlAtDepth(pElement, 0); }

void Message::FromXmlAtDepth(const tinyxml2::XMLElement* pElement, int nDepth) {
  Clear();
  if (pElement == nullptr) return;
  // Adds one XML element under the given name. Items without a value, with text that does not
  // parse or with an unknown type name are skipped, and the rest of the message is still read.
  auto addElement = [&](const char* pzName, const tinyxml2::XMLElement* pItem) {
    std::string_view typeName = pItem->Name();
    if (EqualsNoCase(typeName, "Archive")) {
      // Unlike ToXmlAtDepth, which writes an empty element, reading leaves out an archive beyond
      // the limit altogether.
      if (nDepth + 1 >= MESSAGE_MaxXmlDepth) return;
      Message nested;
      nested.FromXmlAtDepth(pItem, nDepth + 1);
      (void)AddMessage(pzName, nested);
      return;
    }
    const char* pzValue = pItem->Attribute("value");
    if (pzValue == nullptr) return;
    Variant parsed;
    if (!parsed.FromText(pzValue)) return;
    // A "Variant" element takes whatever type the text parses to, while other names force a
    // conversion.
    if (EqualsNoCase(typeName, "Variant")) {
      if (!parsed.IsVoid()) (void)AddVariant(pzName, parsed);
      return;
    }
    Variant converted;
    if (ConvertToNamedType(typeName, parsed, pzValue, converted) && !converted.IsVoid()) {
      (void)AddVariant(pzName, converted);
    }
  };
  for (const tinyxml2::XMLElement* pChild = pElement->FirstChildElement(); pChild != nullptr;
       pChild = pChild->NextSiblingElement()) {
    const char* pzName = pChild->Attribute("name");
    if (pzName == nullptr) continue;
    if (EqualsNoCase(pChild->Name(), "Array")) {
      for (const tinyxml2::XMLElement* pItem = pChild->FirstChildElement(); pItem != nullptr;
           pItem = pItem->NextSiblingElement()) {
        // Items get the array's name, and any name of their own is ignored. Those of equal type
        // join one field through AddData; a differing type starts another field.
        addElement(pzName, pItem);
      }
    } else {
      addElement(pzName, pChild);
    }
  }
}

// Compares the fields by position, so the same fields created in another order make two messages
// unequal.
bool Message::operator==(const Message& other) const {
  if (m_Fields.size() != other.m_Fields.size()) return false;
  for (size_t i = 0; i < m_Fields.size(); ++i) {
    const MessageField_s& a = m_Fields[i];
    const MessageField_s& b = other.m_Fields[i];
    // Settles most differences cheaply, before the copies below are built.
    if (a.GetFieldSize() != b.GetFieldSize()) return false;
    // Same total length, so the name-and-elements byte strings are compared as one.
    String bytesA = a.m_Name;
    bytesA.append(a.m_Elements.begin(), a.m_Elements.end());
    String bytesB = b.m_Name;
    bytesB.append(b.m_Elements.begin(), b.m_Elements.end());
    if (bytesA != bytesB) return false;
  }
  return true;
}
