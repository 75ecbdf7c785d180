// Message: a compact container of named fields, each an array of elements of one type (the
// type numbers of Variant). It flattens into one contiguous little-endian byte buffer (the payload
// of Archive variants) and is written to and read from XML.
//
// Flattened layout: uint32 total size (including itself; an empty message is 4), then the
// fields one after another. A field: uint32 link (ignored), uint32 capacity (ignored, set to the
// field size when read), uint32 field size (from the field's start to the end of its last
// element), uint32 element size (0 for elements of varying size), uint32 element count (at least
// 1), uint32 type, uint32 name length n, n name bytes, then the elements: count x element size
// bytes, or for varying sizes a uint32 length and the bytes of each element.
//
// The fields form a list: new fields go to its head, Flatten writes from the head and Unflatten
// puts each field read at the head again, so the order reverses with every flatten-and-read
// cycle. Order carries no meaning (names are the keys), but equality compares in list order.
// A Message is a plain value: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/String.h"
#include "core/Variant.h"

namespace tinyxml2 {
class XMLElement;
}

// Size of a field's fixed part before its name.
constexpr size_t MESSAGE_FieldHeaderSize = 28;
// Archive nesting followed by ToXml; deeper archives are written empty.
constexpr int MESSAGE_MaxXmlDepth = 100;

struct MessageField_s {
  String m_Name;
  uint32_t m_nType { T_VOID };
  uint32_t m_nElementSize { 0 };  // 0: elements of varying size, each with a uint32 length
  uint32_t m_nCount { 0 };
  std::vector<uint8_t> m_Elements;  // the element region as it is flattened

  size_t GetFieldSize() const { return MESSAGE_FieldHeaderSize + m_Name.size() + m_Elements.size(); }
};

class Message {
 public:
  Message() = default;
  // Copies keep the list order (so a copy compares equal to its original).
  Message(const Message& other) = default;
  Message& operator=(const Message& other) = default;
  Message(Message&& other) noexcept = default;
  Message& operator=(Message&& other) noexcept = default;

  void Clear();
  bool IsEmpty() const { return m_Fields.empty(); }
  // Fields in list order (the head first).
  const std::deque<MessageField_s>& GetFields() const { return m_Fields; }

  // Appends one element to the field of this name and type, or creates that field at the head.
  // With bFixedSize the elements of a field all have one size: a different size gives -1.
  // -1 also when the message would outgrow 32-bit sizes.
  [[nodiscard]] int AddData(std::string_view name, uint32_t nType, const void* pData, size_t nSize, bool bFixedSize);
  // One element of an Archive field: the flattened form of the other message.
  [[nodiscard]] int AddMessage(std::string_view name, const Message& message);
  // Stores a variant under its own type (ResourceID as an Identity of type and instance, Vector3
  // as 16 bytes). Void and unknown types are an internal inconsistency (assertion) and give -1.
  [[nodiscard]] int AddVariant(std::string_view name, const Variant& value);
  // Removes the field of that name (any type); -1 when there is none.
  int RemoveName(std::string_view name);

  // The first field in list order with this exact name and, unless nType is negative, this type.
  const MessageField_s* FindField(std::string_view name, int nType = -1) const;
  // The first element of the named field as an integer (Int8..Int64 (low 32 bits), Bool, Float,
  // Double). -1 with nOut unchanged when the field is missing, empty or of another type.
  [[nodiscard]] int FindInt(std::string_view name, int32_t& nOut) const;
  // Element nIndex of a field: a pointer into the field and its size. -1 when out of range.
  [[nodiscard]] static int GetElement(const MessageField_s& field, uint32_t nIndex, const uint8_t*& pData,
                                      size_t& nSize);
  // Element nIndex as a variant of the field's type; false when out of range or when the
  // element's size does not fit the type.
  [[nodiscard]] static bool GetElementVariant(const MessageField_s& field, uint32_t nIndex, Variant& out);

  size_t FlattenedSize() const { return m_nTotalSize; }
  // -1 when the buffer is too small (nothing written beyond nCapacity).
  [[nodiscard]] int Flatten(void* pBuffer, size_t nCapacity) const;
  [[nodiscard]] std::vector<uint8_t> Flatten() const;
  // Replaces the contents with the buffer's fields (reversing their order). A damaged buffer (a
  // total beyond nSize, a field beyond the total, elements that do not fill their field) logs a
  // line, leaves the message empty and gives -1.
  [[nodiscard]] int Unflatten(const void* pBuffer, size_t nSize);

  // Writes each field as a child of parent: one element directly (with "name"), several inside
  // an "Array" element; each element named after its type with "value" in the text form, or an
  // "Archive" element holding the nested message.
  void ToXml(tinyxml2::XMLElement* pParent) const;
  // Replaces the contents with the named children of the element (see the .cpp for the rules).
  void FromXml(const tinyxml2::XMLElement* pElement);

  // Same field count and, pair by pair in list order, same field size and same bytes from the
  // name on.
  bool operator==(const Message& other) const;
  bool operator!=(const Message& other) const { return !(*this == other); }

 private:
  void ToXmlAtDepth(tinyxml2::XMLElement* pParent, int nDepth) const;
  void FromXmlAtDepth(const tinyxml2::XMLElement* pElement, int nDepth);

  std::deque<MessageField_s> m_Fields;
  size_t m_nTotalSize { 4 };
};
