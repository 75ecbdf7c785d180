/*
 * Splits a text into literal, format, argument, variable and tag segments and joins them again
 * with the two known variables filled in. Splitting keeps the exact source of each segment, so
 * whatever the renderer does not replace comes out as written, up to the final collapsing of
 * spaces. Selector letters in a variable and the flags of a name provider share one 32-bit mask,
 * and the number of common bits picks the alternative. Nothing is kept between calls.
 */
#include "text/TextRender.h"

#include <bit>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Must accept the same characters as TextFlagBit; digits stop at 5 because 26 letters and 6 digits
// fill the 32 bits.
bool IsSelectorCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '5'); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Expects source to include both braces, as SplitTextSegments passes it. "{name|m:his|f:her}"
// gives the variable "name" and the alternatives "his" (bit 12) and "her" (bit 5).
TextSegment_s MakeVariable(std::string_view source) {
  TextSegment_s segment;
  segment.m_eKind = TEXTSEGMENT_Variable;
  segment.m_Source.assign(source);
  std::string_view inside = source.substr(1, source.size() - 2);
  size_t nBar = inside.find('|');
  segment.m_Variable.assign(Trim(inside.substr(0, nBar)));
  // Runs once per bar, so "{name|}" gets one empty alternative and no longer counts as the plain
  // form.
  while (nBar != std::string_view::npos) {
    inside.remove_prefix(nBar + 1);
    nBar = inside.find('|');
    std::string_view piece = inside.substr(0, nBar);
    size_t nLetters = 0;
    while (nLetters < piece.size() && IsSelectorCharacter(piece[nLetters])) ++nLetters;
    TextAlternative_s alternative;
    // Without ":" or a space after the letters the whole piece is text with selector 0. A space
    // does count, so "big dog" reads as selector "big" with the text "dog".
    if (nLetters < piece.size() && (piece[nLetters] == ':' || piece[nLetters] == ' ')) {
      alternative.m_nSelector = ParseTextFlags(piece.substr(0, nLetters));
      alternative.m_Text.assign(piece.substr(nLetters + 1));
    } else {
      alternative.m_Text.assign(piece);
    }
    segment.m_Alternatives.push_back(std::move(alternative));
  }
  return segment;
}

}  // namespace

std::vector<TextSegment_s> SplitTextSegments(std::string_view text) {
  std::vector<TextSegment_s> segments;
  String literal;
  auto flushLiteral = [&]() {
    if (literal.empty()) return;
    segments.push_back({ TEXTSEGMENT_Literal, std::move(literal), {}, {} });
    // A moved-from string has no guaranteed content, so it is emptied before it collects again.
    literal.clear();
  };
  size_t nPos = 0;
  while (nPos < text.size()) {
    char c = text[nPos];
    size_t nEnd = nPos;
    TextSegmentKind_e eKind = TEXTSEGMENT_Literal;
    if (c == '%') {
      nEnd = nPos + 1;
      while (nEnd < text.size() && (text[nEnd] == '-' || text[nEnd] == '+' || text[nEnd] == '0')) ++nEnd;
      while (nEnd < text.size() && IsDigit(text[nEnd])) ++nEnd;
      // A "%" with nothing left for a conversion character stays literal, as in "100%". In "%5.2f"
      // the "." is taken as that character, and "2f" follows as literal text.
      if (nEnd < text.size()) {
        ++nEnd;  // the conversion character
        eKind = TEXTSEGMENT_Format;
      }
    } else if (c == '#') {
      nEnd = nPos + 1;
      while (nEnd < text.size() && IsDigit(text[nEnd])) ++nEnd;
      if (nEnd > nPos + 1) eKind = TEXTSEGMENT_Argument;
    } else if (c == '{') {
      size_t nClose = text.find('}', nPos + 1);
      // Without a closing brace only the "{" itself becomes literal, and scanning goes on right
      // behind it.
      if (nClose != std::string_view::npos) {
        nEnd = nClose + 1;
        eKind = TEXTSEGMENT_Variable;
      }
    } else if (c == '<') {
      size_t nClose = text.find('>', nPos + 1);
      // An unclosed "<" takes the whole rest of the text as a tag. Braces inside a tag are never
      // split off, so a "{name}" there is not replaced.
      nEnd = nClose == std::string_view::npos ? text.size() : nClose + 1;
      eKind = TEXTSEGMENT_Tag;
    }
    // Advances by one character and ignores nEnd, which a failed "%" or "#" match may already have
    // moved.
    if (eKind == TEXTSEGMENT_Literal) {
      literal += c;
      ++nPos;
      continue;
    }
    // Collected literal text has to go out first to keep the segments in source order.
    flushLiteral();
    std::string_view source = text.substr(nPos, nEnd - nPos);
    if (eKind == TEXTSEGMENT_Variable) {
      segments.push_back(MakeVariable(source));
    } else {
      segments.push_back({ eKind, String(source), {}, {} });
    }
    nPos = nEnd;
  }
  flushLiteral();
  return segments;
}

String RenderTextSegments(const std::vector<TextSegment_s>& segments, const TextNameProvider_s& name,
                          const TextNameProvider_s& npcName) {
  String out;
  for (const TextSegment_s& segment : segments) {
    const TextNameProvider_s* pProvider = nullptr;
    if (segment.m_eKind == TEXTSEGMENT_Variable) {
      if (segment.m_Variable == "name") pProvider = &name;
      if (segment.m_Variable == "npcname") pProvider = &npcName;
    }
    if (pProvider == nullptr) {
      out += segment.m_Source;
    } else if (segment.m_Alternatives.empty()) {
      out += pProvider->m_Text;
    } else {
      const TextAlternative_s* pBest = nullptr;
      // Starts below zero so that an alternative sharing no bits can still win, which keeps pBest
      // from staying null. If none shares a bit, the last one is used.
      int nBest = -1;
      for (const TextAlternative_s& alternative : segment.m_Alternatives) {
        int nShared = std::popcount(alternative.m_nSelector & pProvider->m_nFlags);
        if (nShared >= nBest) {
          nBest = nShared;
          pBest = &alternative;
        }
      }
      out += pBest->m_Text;
    }
  }
  // Collapsing after the join also catches spaces that meet at segment borders, and those inside
  // names and tags.
  return CollapseSpaces(out);
}

String CollapseSpaces(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

uint32_t TextFlagBit(char c) {
  if (c >= 'a' && c <= 'z') return 1u << (c - 'a');
  if (c >= 'A' && c <= 'Z') return 1u << (c - 'A');
  // "5" gives bit 31, which is why the shifted 1 is unsigned.
  if (c >= '0' && c <= '5') return 1u << (26 + (c - '0'));
  return 0;
}

uint32_t ParseTextFlags(std::string_view text) {
  uint32_t nFlags = 0;
  for (char c : text) nFlags |= TextFlagBit(c);
  return nFlags;
}

// Reverses ParseTextFlags up to order, case and repeats: "Zb3a0" comes back as "abz03".
String TextFlagsToLetters(uint32_t nFlags) {
  String out;
  for (int i = 0; i < 26; ++i) {
    if (nFlags & (1u << i)) out += static_cast<char>('a' + i);
  }
  for (int i = 0; i < 6; ++i) {
    if (nFlags & (1u << (26 + i))) out += static_cast<char>('0' + i);
  }
  return out;
}
