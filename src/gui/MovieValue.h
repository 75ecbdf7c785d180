// MovieValue_t: one value passed between the movie and the program (an argument of an external
// call, its result, an argument of a signal). The kinds and their numbers are the movie runtime's:
// undefined (0) is a kind of its own, distinct from null (1). Objects and arrays are carried as
// their JSON text; the program never looks inside them.
//
// A plain value: one thread at a time per object.
#pragma once

#include <cstdint>

#include "core/String.h"

// clang-format off
enum MovieValueKind_e : int32_t {
  MOVIEVALUE_Undefined = 0,
  MOVIEVALUE_Null      = 1,
  MOVIEVALUE_Boolean   = 2,
  MOVIEVALUE_Number    = 3,
  MOVIEVALUE_String    = 4,
  MOVIEVALUE_Object    = 6,
  MOVIEVALUE_Array     = 7,
};
// clang-format on

class MovieValue_t {
 public:
  // Undefined.
  MovieValue_t() = default;

  [[nodiscard]] static MovieValue_t Null() { return MovieValue_t(MOVIEVALUE_Null); }
  [[nodiscard]] static MovieValue_t Boolean(bool bValue) {
    MovieValue_t value(MOVIEVALUE_Boolean);
    value.m_bValue = bValue;
    return value;
  }
  [[nodiscard]] static MovieValue_t Number(double fValue) {
    MovieValue_t value(MOVIEVALUE_Number);
    value.m_fValue = fValue;
    return value;
  }
  [[nodiscard]] static MovieValue_t Text(String text) {
    MovieValue_t value(MOVIEVALUE_String);
    value.m_Text = std::move(text);
    return value;
  }
  // An object or array given by its JSON text.
  [[nodiscard]] static MovieValue_t Composite(MovieValueKind_e eKind, String json) {
    MovieValue_t value(eKind);
    value.m_Text = std::move(json);
    return value;
  }

  MovieValueKind_e GetKind() const { return m_eKind; }
  bool IsUndefined() const { return m_eKind == MOVIEVALUE_Undefined; }
  bool IsString() const { return m_eKind == MOVIEVALUE_String; }
  bool GetBool() const { return m_bValue; }
  double GetNumber() const { return m_fValue; }
  // The text of a String, the JSON text of an object or array; empty otherwise.
  const String& GetText() const { return m_Text; }

  friend bool operator==(const MovieValue_t& a, const MovieValue_t& b) {
    if (a.m_eKind != b.m_eKind) return false;
    switch (a.m_eKind) {
      case MOVIEVALUE_Boolean: return a.m_bValue == b.m_bValue;
      case MOVIEVALUE_Number: return a.m_fValue == b.m_fValue;
      case MOVIEVALUE_String:
      case MOVIEVALUE_Object:
      case MOVIEVALUE_Array: return a.m_Text == b.m_Text;
      default: return true;
    }
  }

 private:
  explicit MovieValue_t(MovieValueKind_e eKind) : m_eKind(eKind) {}

  MovieValueKind_e m_eKind { MOVIEVALUE_Undefined };
  bool m_bValue { false };
  double m_fValue { 0.0 };
  String m_Text;
};
