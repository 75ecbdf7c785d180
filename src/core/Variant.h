// Variant: one tagged value of a fixed set of types, the value type of the named preference
// values and of the script interface. It has a text form (preference files, XML), a display form
// (logs, user interface) and conversions between the number, rectangle and point types.
//
// A variant owns its payload: up to 16 bytes inside the object, larger payloads (long strings,
// archives) in one heap block; copies are deep. A payload above 65535 bytes is an internal
// inconsistency (assertion) and leaves a void variant. Variants are plain values: one thread at
// a time per object; distinct objects on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/String.h"

class Message;

// Type numbers; the same numbers tag Message fields.
// clang-format off
enum VariantType_e : uint16_t {
  T_VOID       = 0,
  T_INT8       = 2,
  T_INT16      = 3,
  T_INT32      = 4,
  T_INT64      = 5,
  T_BOOL       = 6,
  T_FLOAT      = 7,
  T_DOUBLE     = 8,
  T_STRING     = 9,   // the characters and a terminating zero byte
  T_IRECT      = 10,
  T_IPOINT     = 11,
  T_ARCHIVE    = 12,  // a flattened Message
  T_RECT       = 16,
  T_POINT      = 17,
  T_IDENTITY   = 20,
  T_VECTOR3    = 21,
  T_RESOURCEID = 25,
};
// clang-format on

constexpr size_t VARIANT_InlineSize = 16;
constexpr size_t VARIANT_MaxPayload = 65535;

struct IRect_t {
  int32_t m_nLeft { 0 };
  int32_t m_nTop { 0 };
  int32_t m_nRight { 0 };
  int32_t m_nBottom { 0 };
  bool operator==(const IRect_t&) const = default;
};

struct Rect_t {
  float m_fLeft { 0 };
  float m_fTop { 0 };
  float m_fRight { 0 };
  float m_fBottom { 0 };
  bool operator==(const Rect_t&) const = default;
};

struct IPoint_t {
  int32_t m_nX { 0 };
  int32_t m_nY { 0 };
  bool operator==(const IPoint_t&) const = default;
};

struct Point_t {
  float m_fX { 0 };
  float m_fY { 0 };
  bool operator==(const Point_t&) const = default;
};

struct Identity_t {
  uint32_t m_nFirst { 0 };
  uint32_t m_nSecond { 0 };
  bool operator==(const Identity_t&) const = default;
};

struct Vector3_t {
  float m_fX { 0 };
  float m_fY { 0 };
  float m_fZ { 0 };
  bool operator==(const Vector3_t&) const = default;
};

// The payload of a ResourceID variant: a resource's type and instance and an optional 16-byte
// key. The resource database converts its own identifier to and from this record; the text and
// message forms carry type and instance only.
struct VariantResourceID_s {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };
  bool m_bHasKey { false };
  uint8_t m_aKey[16] {};
  bool operator==(const VariantResourceID_s&) const = default;
};

class Variant {
 public:
  Variant() = default;
  explicit Variant(int8_t nValue);
  explicit Variant(int16_t nValue);
  explicit Variant(int32_t nValue);
  explicit Variant(int64_t nValue);
  explicit Variant(bool bValue);
  explicit Variant(float fValue);
  explicit Variant(double fValue);
  // A String; texts longer than 65534 bytes raise the payload assertion.
  explicit Variant(const char* pzText);
  explicit Variant(std::string_view text);
  explicit Variant(const String& text) : Variant(std::string_view(text)) {}
  explicit Variant(const IRect_t& value);
  explicit Variant(const Rect_t& value);
  explicit Variant(const IPoint_t& value);
  explicit Variant(const Point_t& value);
  explicit Variant(const Identity_t& value);
  explicit Variant(const Vector3_t& value);
  explicit Variant(const VariantResourceID_s& value);
  // An Archive holding the flattened message.
  explicit Variant(const Message& message);
  // An Archive from already flattened bytes (not checked here; ToMessage checks them).
  [[nodiscard]] static Variant FromArchiveBytes(const void* pData, size_t nSize);

  ~Variant();
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant&& other) noexcept;

  VariantType_e GetType() const { return static_cast<VariantType_e>(m_nType); }
  bool IsVoid() const { return m_nType == T_VOID; }
  // The payload bytes (a String's include its terminating zero).
  const uint8_t* GetData() const { return m_nSize > VARIANT_InlineSize ? m_pHeap : m_aInline; }
  size_t GetSize() const { return m_nSize; }

  // The characters of a String (without the terminating zero). Asserts the type and gives an
  // empty text for other types.
  std::string_view GetString() const;

  // Parses a text form: "true"/"false", numbers (Int32, Int64 when it does not fit, Float with a
  // "."), "\"text\"", "Rect(...)", "Point(...)", "Identity(...)", "ResourceID(...)",
  // "Vector3(...)", "IRect(...)", "IPoint(...)", "void"; anything else is a String of the whole
  // text. False (variant unchanged) only for a text too long to be stored.
  [[nodiscard]] bool FromText(std::string_view text);
  // The text form; empty for types without one (Archive).
  String ToText() const;
  // The display form: Strings as their plain text (no quotes), "[Archive]", "void"; empty for
  // the rectangle, point and identity types. Use this wherever the plain string is meant.
  String ToDisplayText() const;

  // Conversions; types without a conversion give the stated defaults.
  int8_t ToInt8() const { return static_cast<int8_t>(ToInt32()); }
  int16_t ToInt16() const { return static_cast<int16_t>(ToInt32()); }
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  float ToFloat() const;
  double ToDouble() const;
  bool ToBool() const;
  IRect_t ToIRect() const;  // others: (0, 0, -1, -1)
  Rect_t ToRect() const;    // others: (0, 0, -1, -1)
  IPoint_t ToIPoint() const;
  Point_t ToPoint() const;
  Identity_t ToIdentity() const;
  Vector3_t ToVector3() const;
  VariantResourceID_s ToResourceID() const;
  // An Archive read back from its payload; other types (and damaged archives) an empty message.
  Message ToMessage() const;

  // Equality as used for change detection: numbers by value across types, strings byte by
  // byte, IRect/Rect as four integers, IPoint/Point as two, Archives by their messages.
  bool operator==(const Variant& other) const;
  bool operator!=(const Variant& other) const { return !(*this == other); }

  // Order for limit checks: numbers by value, strings byte by byte. -1, 0 or 1; nothing when the
  // two cannot be ordered (other types, a NaN).
  static std::optional<int> CompareForLimits(const Variant& a, const Variant& b);

 private:
  void SetPayload(uint16_t nType, const void* pData, size_t nSize);
  void Release();
  bool IsNumber() const;
  bool IsInteger() const;

  uint16_t m_nType { T_VOID };
  uint16_t m_nSize { 0 };
  union {
    alignas(8) uint8_t m_aInline[VARIANT_InlineSize] {};
    uint8_t* m_pHeap;
  };
};

// The name of a type number ("Int32", "String", ...); "" for numbers that are not types.
const char* GetVariantTypeName(uint32_t nType);
