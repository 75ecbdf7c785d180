// Rendering of database texts. A text is split into segments: literal runs, "%" format
// directives (flags "-+0", digits, a conversion character), "#" numbered argument references
// ("#" and digits), variables in braces and tags in angle brackets. Every segment renders as its
// own source text except the variables "name" and "npcname", which take the text of their name
// provider; the renderer keeps "%" and "#" segments as literal text (no arguments are ever
// inserted). After concatenation every run of spaces becomes one space.
//
// Variables: "{name}" is the plain form. "{name|m:his|f:her}" adds alternatives after "|", each
// starting with selector letters followed by ":" or a space; the alternative whose selector shares
// the most flag bits with the provider's flags is used (the later one on equal counts).
//
// Flag letters: "a"-"z" are bits 0-25 and "0"-"5" bits 26-31, without regard to case.
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/String.h"

enum TextSegmentKind_e : uint8_t {
  TEXTSEGMENT_Literal,
  TEXTSEGMENT_Format,
  TEXTSEGMENT_Argument,
  TEXTSEGMENT_Variable,
  TEXTSEGMENT_Tag,
};

struct TextAlternative_s {
  uint32_t m_nSelector { 0 };
  String m_Text;
};

struct TextSegment_s {
  TextSegmentKind_e m_eKind { TEXTSEGMENT_Literal };
  String m_Source;
  String m_Variable;                              // variables: the name
  std::vector<TextAlternative_s> m_Alternatives;  // variables: the alternatives
};

// The text of a name provider ("name", "npcname") and its selector flags.
struct TextNameProvider_s {
  String m_Text;
  uint32_t m_nFlags { 0 };
};

[[nodiscard]] std::vector<TextSegment_s> SplitTextSegments(std::string_view text);
[[nodiscard]] String RenderTextSegments(const std::vector<TextSegment_s>& segments, const TextNameProvider_s& name,
                                        const TextNameProvider_s& npcName);
// Every run of several spaces reduced to one.
[[nodiscard]] String CollapseSpaces(std::string_view text);

// The flag bit of a letter or digit; 0 for other characters.
[[nodiscard]] uint32_t TextFlagBit(char c);
// The flags of every letter and digit of text.
[[nodiscard]] uint32_t ParseTextFlags(std::string_view text);
// The set letters in alphabetical order, then the set digits.
[[nodiscard]] String TextFlagsToLetters(uint32_t nFlags);
