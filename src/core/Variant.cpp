#include "core/Variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/Assert.h"
#include "core/Message.h"

namespace {

// Copies with memcpy because a payload is a plain byte array: reading it through a cast pointer
// would break the aliasing rules. The offset is in bytes, and offset plus sizeof(T) must lie
// within the payload, which callers ensure by checking the type first.
template <typename T>
T LoadAt(const uint8_t* pData, size_t nOffset) {
  T value;
  memcpy(&value, pData + nOffset, sizeof(T));
  return value;
}

// Floating value to an integer type: truncated towards zero, saturated at the type's limits; NaN
// gives 0 (a plain cast of such values is undefined).
template <typename T>
T TruncateFloat(double fValue) {
  if (std::isnan(fValue)) return 0;
  if (fValue <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The comparison must include equality: for int64_t the limit rounds up to 2^63 as a double,
  // which no longer fits the type, so a value of exactly 2^63 has to be caught here and not reach
  // the cast.
  if (fValue >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(fValue);
}

// strtoll on a zero-terminated copy: leading white space, a sign, decimal digits, saturating at
// the 64-bit limits (what "%d"/"%Ld" read). False when no digit is read.
bool ScanInteger(std::string_view text, int64_t& nValue) {
  // The view need not be terminated, so strtoll works on a copy. Cutting at the first zero byte
  // makes a text with an embedded zero read like a C string.
  String copy(text.substr(0, text.find('\0')));
  char* pEnd = nullptr;
  errno = 0;
  long long nRead = strtoll(copy.c_str(), &pEnd, 10);
  // An end pointer that has not moved means no digit was read; nValue is then left as the caller
  // set it.
  if (pEnd == copy.c_str()) return false;
  nValue = nRead;
  return true;
}

// "%f"/"%lf": a floating number at the start of the text (after white space); 0 when none.
double ScanDouble(std::string_view text) {
  String copy(text.substr(0, text.find('\0')));
  char* pEnd = nullptr;
  double fValue = strtod(copy.c_str(), &pEnd);
  return pEnd == copy.c_str() ? 0.0 : fValue;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The number branch of FromText: an optional sign or the prefix "0x", then decimal digits with
// at most one "." or hexadecimal digits after "0x". A text without any digit also counts.
bool ParseNumber(std::string_view text, Variant& out) {
  // Index of the first character after the sign or prefix, where the digit check starts.
  size_t i = 0;
  bool bHex = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    // A sign rules out the hexadecimal prefix, because only one of the two branches runs: "+0x10"
    // is checked as decimal digits, fails at the "x" and ends up as a String in FromText.
    i = 1;
  } else if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    i = 2;
    bHex = true;
  }
  bool bPoint = false;
  for (size_t j = i; j < text.size(); ++j) {
    char c = text[j];
    if (bHex) {
      if (!IsHexDigit(c)) return false;
    } else if (c == '.') {
      // A second point means the text is no number: "1.2.3" returns false here and out stays
      // untouched, so FromText can go on to its other forms.
      if (bPoint) return false;
      bPoint = true;
    } else if (!IsDecimalDigit(c)) {
      return false;
    }
  }
  String copy(text);
  if (bPoint) {
    // A text without digits ("." or "-.") reads nothing: 0.
    char* pEnd = nullptr;
    float fValue = strtof(copy.c_str(), &pEnd);
    out = Variant(pEnd == copy.c_str() ? 0.0f : fValue);
    return true;
  }
  int64_t nValue = 0;
  if (bHex) {
    // Hexadecimal digits read as a 64-bit pattern; more than 16 digits saturate.
    if (copy.size() > 2) {
      errno = 0;
      unsigned long long nRead = strtoull(copy.c_str() + 2, nullptr, 16);
      // The upper half of the unsigned range turns negative: 0xFFFFFFFFFFFFFFFF becomes -1, which
      // then fits the Int32 case below. 0xFFFFFFFF stays 4294967295 and becomes an Int64.
      nValue = static_cast<int64_t>(static_cast<uint64_t>(nRead));
    }
  } else if (!ScanInteger(copy, nValue)) {
    nValue = 0;  // "", "+" or "-" alone
  }
  // The narrowest fitting type wins: -2147483648 is still an Int32, while 4294967296 becomes an
  // Int64.
  if (nValue >= std::numeric_limits<int32_t>::min() && nValue <= std::numeric_limits<int32_t>::max()) {
    out = Variant(static_cast<int32_t>(nValue));
  } else {
    out = Variant(nValue);
  }
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Compares two byte strings: -1, 0 or 1.
int CompareBytes(std::string_view a, std::string_view b) {
  // compare promises only the sign of its result, so the sign is mapped to exactly -1, 0 or 1.
  // Characters are ordered as unsigned bytes: "B" (66) comes before "a" (97).
  int nResult = a.compare(b);
  return nResult < 0 ? -1 : (nResult > 0 ? 1 : 0);
}

}  // namespace

// The results are string literals, so callers may keep the pointers and must not free them.
const char* GetVariantTypeName(uint32_t nType) {
  switch (nType) {
    case T_VOID: return "void";
    case T_INT8: return "Int8";
    case T_INT16: return "Int16";
    case T_INT32: return "Int32";
    case T_INT64: return "Int64";
    case T_BOOL: return "Bool";
    case T_FLOAT: return "Float";
    case T_DOUBLE: return "Double";
    case T_STRING: return "String";
    case T_IRECT: return "IRect";
    case T_IPOINT: return "IPoint";
    case T_ARCHIVE: return "Archive";
    case T_RECT: return "Rect";
    case T_POINT: return "Point";
    case T_IDENTITY: return "Identity";
    case T_VECTOR3: return "Vector3";
    case T_RESOURCEID: return "ResourceID";
    default: return "";
  }
}

// SetPayload starts by releasing the old payload, so these constructors depend on the member
// initialisers having already set type void and size 0.
Variant::Variant(int8_t nValue) { SetPayload(T_INT8, &nValue, sizeof(nValue)); }
Variant::Variant(int16_t nValue) { SetPayload(T_INT16, &nValue, sizeof(nValue)); }
Variant::Variant(int32_t nValue) { SetPayload(T_INT32, &nValue, sizeof(nValue)); }
Variant::Variant(int64_t nValue) { SetPayload(T_INT64, &nValue, sizeof(nValue)); }
Variant::Variant(bool bValue) {
  // Stored as one byte of 0 or 1, independent of the size of bool, which is what ToInt64 reads
  // back from p[0].
  uint8_t nByte = bValue ? 1 : 0;
  SetPayload(T_BOOL, &nByte, 1);
}
Variant::Variant(float fValue) { SetPayload(T_FLOAT, &fValue, sizeof(fValue)); }
Variant::Variant(double fValue) { SetPayload(T_DOUBLE, &fValue, sizeof(fValue)); }
Variant::Variant(const char* pzText) : Variant(std::string_view(pzText != nullptr ? pzText : "")) {}

Variant::Variant(std::string_view text) {
  String bytes(text);
  // The terminating zero is part of the payload, so an empty text takes 1 byte and the longest
  // text that fits is 65534 characters.
  bytes.push_back('\0');
  SetPayload(T_STRING, bytes.data(), bytes.size());
}

Variant::Variant(const IRect_t& value) {
  // The array fixes the payload layout: left, top, right, bottom at byte offsets 0, 4, 8 and 12.
  // Rect uses the same order, and points put x and y at 0 and 4, which lets the conversions share
  // code.
  int32_t aValues[4] = { value.m_nLeft, value.m_nTop, value.m_nRight, value.m_nBottom };
  SetPayload(T_IRECT, aValues, sizeof(aValues));
}
Variant::Variant(const Rect_t& value) {
  float aValues[4] = { value.m_fLeft, value.m_fTop, value.m_fRight, value.m_fBottom };
  SetPayload(T_RECT, aValues, sizeof(aValues));
}
Variant::Variant(const IPoint_t& value) {
  int32_t aValues[2] = { value.m_nX, value.m_nY };
  SetPayload(T_IPOINT, aValues, sizeof(aValues));
}
Variant::Variant(const Point_t& value) {
  float aValues[2] = { value.m_fX, value.m_fY };
  SetPayload(T_POINT, aValues, sizeof(aValues));
}
Variant::Variant(const Identity_t& value) {
  uint32_t aValues[2] = { value.m_nFirst, value.m_nSecond };
  SetPayload(T_IDENTITY, aValues, sizeof(aValues));
}
Variant::Variant(const Vector3_t& value) {
  float aValues[3] = { value.m_fX, value.m_fY, value.m_fZ };
  SetPayload(T_VECTOR3, aValues, sizeof(aValues));
}
Variant::Variant(const VariantResourceID_s& value) {
  // Type and instance, then the key when there is one: 8 or 24 bytes.
  uint8_t aBytes[24];
  memcpy(aBytes, &value.m_nType, 4);
  memcpy(aBytes + 4, &value.m_nInstance, 4);
  memcpy(aBytes + 8, value.m_aKey, 16);
  // The size alone records whether there is a key; ToResourceID tests it for 24 bytes. With a key
  // the payload no longer fits the 16 inline bytes and goes to the heap.
  SetPayload(T_RESOURCEID, aBytes, value.m_bHasKey ? 24 : 8);
}

Variant::Variant(const Message& message) {
  size_t nSize = message.FlattenedSize();
  if (nSize > VARIANT_MaxPayload) {
    // Report through the one payload check, without flattening a block that cannot be kept.
    SetPayload(T_ARCHIVE, nullptr, nSize);
    return;
  }
  std::vector<uint8_t> bytes(nSize);
  // When flattening fails the variant stays void, as the member initialisers left it.
  if (message.Flatten(bytes.data(), bytes.size()) != 0) return;
  SetPayload(T_ARCHIVE, bytes.data(), bytes.size());
}

Variant Variant::FromArchiveBytes(const void* pData, size_t nSize) {
  Variant result;
  result.SetPayload(T_ARCHIVE, pData, nSize);
  return result;
}

Variant::~Variant() { Release(); }

Variant::Variant(const Variant& other) { SetPayload(other.m_nType, other.GetData(), other.m_nSize); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // The copy is made before the old value is dropped, so if its allocation throws, this variant
    // keeps its value. The move that follows cannot throw.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant::Variant(Variant&& other) noexcept : m_nType(other.m_nType), m_nSize(other.m_nSize) {
  memcpy(m_aInline, other.m_aInline, sizeof(m_aInline));  // the heap pointer travels with it
  // The source must be void with size 0, otherwise its destructor would free the heap block that
  // now belongs to this object.
  other.m_nType = T_VOID;
  other.m_nSize = 0;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  // Without this check a self-move would release the very payload it is about to take over.
  if (this != &other) {
    Release();
    m_nType = other.m_nType;
    m_nSize = other.m_nSize;
    memcpy(m_aInline, other.m_aInline, sizeof(m_aInline));
    other.m_nType = T_VOID;
    other.m_nSize = 0;
  }
  return *this;
}

void Variant::Release() {
  // Must run before the size is reset, because the size decides which union member is in use. The
  // pointer is meaningful only for sizes above 16.
  if (m_nSize > VARIANT_InlineSize) delete[] m_pHeap;
  m_nType = T_VOID;
  m_nSize = 0;
  memset(m_aInline, 0, sizeof(m_aInline));
}

// The one place where a payload is stored. It copies the bytes, so the caller keeps ownership of
// pData. Because the old payload is released first, pData must not point into this variant's own
// payload.
void Variant::SetPayload(uint16_t nType, const void* pData, size_t i_nSize) {
  Release();
  if (!(i_nSize <= std::numeric_limits<uint16_t>::max())) {
    AssertFailedFormat("i_nSize <= std::numeric_limits<uint16>::max()", "Variant", __LINE__, ASSERTFLAG_ReturnToBreak,
                       "Variant payload of %zu bytes", i_nSize);
    return;  // stays void
  }
  // Exactly 16 bytes, such as an IRect or Rect, still fit inline. Type and size are set only after
  // the copy, so if the allocation throws, the variant is left void with nothing to free.
  if (i_nSize > VARIANT_InlineSize) {
    m_pHeap = new uint8_t[i_nSize];
    memcpy(m_pHeap, pData, i_nSize);
  } else if (i_nSize > 0) {
    memcpy(m_aInline, pData, i_nSize);
  }
  m_nType = nType;
  m_nSize = static_cast<uint16_t>(i_nSize);
}

// The view points into the payload and is valid only until this variant is changed, moved from or
// destroyed. Short texts lie inside the object itself, so even a move does not carry the view
// along.
std::string_view Variant::GetString() const {
  if (m_nType != T_STRING) {
    AssertFailed("GetType() == T_STRING", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    return {};
  }
  if (m_nSize == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(GetData()), m_nSize - 1u);
}

// Bool counts as an integer, which is why a true Bool equals an Int32 of 1 and can be ordered
// against other numbers.
bool Variant::IsInteger() const {
  switch (m_nType) {
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_BOOL: return true;
    default: return false;
  }
}

bool Variant::IsNumber() const { return IsInteger() || m_nType == T_FLOAT || m_nType == T_DOUBLE; }

bool Variant::FromText(std::string_view text) {
  // Every form stores at most the text itself; a longer one cannot be kept in a payload.
  if (text.size() >= VARIANT_MaxPayload) return false;
  Variant result;
  String copy(text);  // the scans below need a terminated text
  const char* pz = copy.c_str();
  if (EqualsNoCase(text, "false") || EqualsNoCase(text, "true")) {
    result = Variant(EqualsNoCase(text, "true"));
  } else if (ParseNumber(text, result)) {
    // result set
  } else if (!text.empty() && text[0] == '"') {
    result = Variant(text.size() < 3 ? std::string_view() : text.substr(1, text.size() - 2));
  } else if (Rect_t rect;
             sscanf(pz, "Rect(%f,%f,%f,%f)", &rect.m_fLeft, &rect.m_fTop, &rect.m_fRight, &rect.m_fBottom) == 4) {
    result = Variant(rect);
  } else if (StartsWith(text, "Point(")) {
    char aX[31] = {};
    char aY[31] = {};
    (void)sscanf(pz + 5, "( %30[^, \t)] , %30[^, \t)] )", aX, aY);
    result = Variant(Point_t { static_cast<float>(ScanDouble(aX)), static_cast<float>(ScanDouble(aY)) });
  } else if (Identity_t identity; sscanf(pz, "Identity(%u,%u)", &identity.m_nFirst, &identity.m_nSecond) == 2) {
    result = Variant(identity);
  } else if (VariantResourceID_s id; sscanf(pz, "ResourceID(%u,%u)", &id.m_nType, &id.m_nInstance) == 2) {
    result = Variant(id);
  } else if (Vector3_t vector; sscanf(pz, "Vector3(%f,%f,%f)", &vector.m_fX, &vector.m_fY, &vector.m_fZ) == 3) {
    result = Variant(vector);
  } else if (IRect_t irect;
             sscanf(pz, "IRect(%d,%d,%d,%d)", &irect.m_nLeft, &irect.m_nTop, &irect.m_nRight, &irect.m_nBottom) == 4) {
    result = Variant(irect);
  } else if (IPoint_t ipoint; sscanf(pz, "IPoint(%d,%d)", &ipoint.m_nX, &ipoint.m_nY) == 2) {
    result = Variant(ipoint);
  } else if (EqualsNoCase(text, "void")) {
    result = Variant();
  } else {
    result = Variant(text);
  }
  *this = std::move(result);
  return true;
}

String Variant::ToText() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_VOID: return "void";
    case T_INT8:
    case T_INT16:
    case T_INT32: return StringPrintf("%d", ToInt32());
    case T_INT64: return StringPrintf("%lld", static_cast<long long>(ToInt64()));
    case T_BOOL: return ToBool() ? "true" : "false";
    case T_FLOAT:
    // "%f" writes six decimals, and its point makes FromText read the text back as a Float, also
    // when the value was a Double.
    case T_DOUBLE: return StringPrintf("%f", ToDouble());
    case T_STRING: return "\"" + String(GetString()) + "\"";
    case T_IRECT:
      return StringPrintf("IRect(%d,%d,%d,%d)", LoadAt<int32_t>(p, 0), LoadAt<int32_t>(p, 4), LoadAt<int32_t>(p, 8),
                          LoadAt<int32_t>(p, 12));
    case T_IPOINT: return StringPrintf("IPoint(%d,%d)", LoadAt<int32_t>(p, 0), LoadAt<int32_t>(p, 4));
    case T_RECT:
      return StringPrintf("Rect(%f,%f,%f,%f)", LoadAt<float>(p, 0), LoadAt<float>(p, 4), LoadAt<float>(p, 8),
                          LoadAt<float>(p, 12));
    case T_POINT: return StringPrintf("Point(%f,%f)", LoadAt<float>(p, 0), LoadAt<float>(p, 4));
    case T_IDENTITY: return StringPrintf("Identity(%u,%u)", LoadAt<uint32_t>(p, 0), LoadAt<uint32_t>(p, 4));
    case T_VECTOR3:
      return StringPrintf("Vector3(%f,%f,%f)", LoadAt<float>(p, 0), LoadAt<float>(p, 4), LoadAt<float>(p, 8));
    case T_RESOURCEID: return StringPrintf("ResourceID(%u,%u)", LoadAt<uint32_t>(p, 0), LoadAt<uint32_t>(p, 4));
    default: return String();  // Archive and unknown types have no text form
  }
}

String Variant::ToDisplayText() const {
  switch (m_nType) {
    case T_VOID: return "void";
    case T_INT8:
    case T_INT16:
    case T_INT32: return StringPrintf("%d", ToInt32());
    case T_INT64: return StringPrintf("%lld", static_cast<long long>(ToInt64()));
    case T_BOOL: return ToBool() ? "true" : "false";
    case T_FLOAT:
    case T_DOUBLE: return StringPrintf("%f", ToDouble());
    case T_STRING: return String(GetString());
    case T_ARCHIVE: return "[Archive]";
    default: return String();
  }
}

int64_t Variant::ToInt64() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_INT8: return LoadAt<int8_t>(p, 0);
    case T_INT16: return LoadAt<int16_t>(p, 0);
    case T_INT32: return LoadAt<int32_t>(p, 0);
    case T_INT64: return LoadAt<int64_t>(p, 0);
    case T_BOOL: return p[0] != 0 ? 1 : 0;
    case T_FLOAT: return TruncateFloat<int64_t>(LoadAt<float>(p, 0));
    case T_DOUBLE: return TruncateFloat<int64_t>(LoadAt<double>(p, 0));
    case T_STRING: {
      int64_t nValue = 0;
      return ScanInteger(GetString(), nValue) ? nValue : 0;
    }
    default: return 0;
  }
}

// Floating values are saturated directly at the 32-bit limits. Going through ToInt64 would be
// wrong for them: 1e20 would saturate at the 64-bit maximum, whose low 32 bits are -1.
int32_t Variant::ToInt32() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_FLOAT: return TruncateFloat<int32_t>(LoadAt<float>(p, 0));
    case T_DOUBLE: return TruncateFloat<int32_t>(LoadAt<double>(p, 0));
    default: return static_cast<int32_t>(ToInt64());  // "%d" keeps the low 32 bits
  }
}

double Variant::ToDouble() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_FLOAT: return LoadAt<float>(p, 0);
    case T_DOUBLE: return LoadAt<double>(p, 0);
    case T_STRING: return ScanDouble(GetString());
    default: return IsInteger() ? static_cast<double>(ToInt64()) : 0.0;
  }
}

float Variant::ToFloat() const {
  if (m_nType == T_STRING) {
    String copy(GetString().substr(0, GetString().find('\0')));
    char* pEnd = nullptr;
    float fValue = strtof(copy.c_str(), &pEnd);
    return pEnd == copy.c_str() ? 0.0f : fValue;
  }
  return static_cast<float>(ToDouble());
}

bool Variant::ToBool() const {
  if (IsInteger()) return ToInt64() != 0;
  if (m_nType == T_FLOAT || m_nType == T_DOUBLE) return ToDouble() != 0.0;
  if (m_nType == T_STRING) {
    std::string_view text = GetString();
    if (EqualsNoCase(text, "false")) return false;
    if (EqualsNoCase(text, "true")) return true;
    int64_t nValue = 0;
    // A text that does not start with a number is false, as is one whose number reads as 0 in
    // ToInt32.
    return ScanInteger(text, nValue) && static_cast<int32_t>(nValue) != 0;
  }
  return false;
}

IRect_t Variant::ToIRect() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_IRECT:
      return { LoadAt<int32_t>(p, 0), LoadAt<int32_t>(p, 4), LoadAt<int32_t>(p, 8), LoadAt<int32_t>(p, 12) };
    case T_RECT:
      return { TruncateFloat<int32_t>(LoadAt<float>(p, 0)), TruncateFloat<int32_t>(LoadAt<float>(p, 4)),
               TruncateFloat<int32_t>(LoadAt<float>(p, 8)), TruncateFloat<int32_t>(LoadAt<float>(p, 12)) };
    case T_IPOINT:
    case T_POINT: {
      IPoint_t point = ToIPoint();
      return { point.m_nX, point.m_nY, point.m_nX, point.m_nY };
    }
    default: return { 0, 0, -1, -1 };
  }
}

Rect_t Variant::ToRect() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_RECT: return { LoadAt<float>(p, 0), LoadAt<float>(p, 4), LoadAt<float>(p, 8), LoadAt<float>(p, 12) };
    case T_IRECT:
      return { static_cast<float>(LoadAt<int32_t>(p, 0)), static_cast<float>(LoadAt<int32_t>(p, 4)),
               static_cast<float>(LoadAt<int32_t>(p, 8)), static_cast<float>(LoadAt<int32_t>(p, 12)) };
    case T_IPOINT:
    case T_POINT: {
      Point_t point = ToPoint();
      return { point.m_fX, point.m_fY, point.m_fX, point.m_fY };
    }
    default: return { 0, 0, -1, -1 };
  }
}

IPoint_t Variant::ToIPoint() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_IRECT:
    // Left and top lie at the same offsets as x and y, so a rectangle yields its top left corner
    // without a case of its own.
    case T_IPOINT: return { LoadAt<int32_t>(p, 0), LoadAt<int32_t>(p, 4) };
    case T_RECT:
    case T_POINT: return { TruncateFloat<int32_t>(LoadAt<float>(p, 0)), TruncateFloat<int32_t>(LoadAt<float>(p, 4)) };
    default: return {};
  }
}

Point_t Variant::ToPoint() const {
  const uint8_t* p = GetData();
  switch (m_nType) {
    case T_IRECT:
    case T_IPOINT: return { static_cast<float>(LoadAt<int32_t>(p, 0)), static_cast<float>(LoadAt<int32_t>(p, 4)) };
    case T_RECT:
    case T_POINT: return { LoadAt<float>(p, 0), LoadAt<float>(p, 4) };
    default: return {};
  }
}

Identity_t Variant::ToIdentity() const {
  if (m_nType != T_IDENTITY) return {};
  return { LoadAt<uint32_t>(GetData(), 0), LoadAt<uint32_t>(GetData(), 4) };
}

Vector3_t Variant::ToVector3() const {
  if (m_nType != T_VECTOR3) return {};
  const uint8_t* p = GetData();
  return { LoadAt<float>(p, 0), LoadAt<float>(p, 4), LoadAt<float>(p, 8) };
}

VariantResourceID_s Variant::ToResourceID() const {
  VariantResourceID_s id;
  if (m_nType != T_RESOURCEID) return id;
  const uint8_t* p = GetData();
  id.m_nType = LoadAt<uint32_t>(p, 0);
  id.m_nInstance = LoadAt<uint32_t>(p, 4);
  if (m_nSize >= 24) {
    id.m_bHasKey = true;
    memcpy(id.m_aKey, p + 8, 16);
  }
  return id;
}

Message Variant::ToMessage() const {
  Message message;
  if (m_nType == T_ARCHIVE) (void)message.Unflatten(GetData(), m_nSize);
  return message;
}

bool Variant::operator==(const Variant& other) const {
  if (IsNumber() && other.IsNumber()) {
    // Two integers are compared as 64-bit values to stay exact; a double cannot hold every
    // int64_t.
    if (IsInteger() && other.IsInteger()) return ToInt64() == other.ToInt64();
    return ToDouble() == other.ToDouble();
  }
  auto isRect = [](uint16_t nType) { return nType == T_IRECT || nType == T_RECT; };
  auto isPoint = [](uint16_t nType) { return nType == T_IPOINT || nType == T_POINT; };
  // Both sides are truncated first, so a Rect of (1.2, 2, 3, 4.7) equals the IRect (1, 2, 3, 4),
  // and two Rects that differ only in their fractions are equal too.
  if (isRect(m_nType) && isRect(other.m_nType)) return ToIRect() == other.ToIRect();
  if (isPoint(m_nType) && isPoint(other.m_nType)) return ToIPoint() == other.ToIPoint();
  if (m_nType != other.m_nType) return false;
  switch (m_nType) {
    case T_VOID: return true;
    case T_STRING: return GetString() == other.GetString();
    case T_VECTOR3: return ToVector3() == other.ToVector3();
    case T_ARCHIVE: {
      // Identical bytes settle the matter without parsing, even for archives that cannot be read.
      // Different bytes are parsed and compared as messages, and an archive that fails to parse
      // then equals nothing.
      if (m_nSize == other.m_nSize && memcmp(GetData(), other.GetData(), m_nSize) == 0) return true;
      Message a;
      Message b;
      if (a.Unflatten(GetData(), m_nSize) != 0 || b.Unflatten(other.GetData(), other.m_nSize) != 0) return false;
      return a == b;
    }
    // Reached by Identity and ResourceID. The size test comes first so memcmp stays within both
    // payloads; a ResourceID with a key (24 bytes) never equals one without (8 bytes).
    default: return m_nSize == other.m_nSize && memcmp(GetData(), other.GetData(), m_nSize) == 0;
  }
}

std::optional<int> Variant::CompareForLimits(const Variant& a, const Variant& b) {
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsInteger() && b.IsInteger()) {
      int64_t x = a.ToInt64();
      int64_t y = b.ToInt64();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.ToDouble();
    double y = b.ToDouble();
    // A NaN is neither less nor greater, so without this test it would come out as 0, equal to
    // everything.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.m_nType == T_STRING && b.m_nType == T_STRING) return CompareBytes(a.GetString(), b.GetString());
  return std::nullopt;
}
