/*
 * Reads and writes the small markup in which text references are stored. A tag is cut into a name
 * and raw attribute values first, and decoding entities is a separate step for the caller, so an
 * encoded quotation mark cannot end a value early. Decoding walks the text and asks the entity
 * matcher at each ampersand how much to consume. Escaping is the inverse, and its output can stand
 * between quotation marks in a tag. The functions share no mutable state.
 */
#include "text/HTMLTag.h"

#include <cctype>

#include "core/Debug.h"
#include "core/Utf8.h"

namespace {

struct NamedEntity_s {
  const char* m_pzName;
  uint32_t m_nCodePoint;
};

constexpr NamedEntity_s kNamedEntities[] = {
  { "amp", 38 }, { "lt", 60 }, { "gt", 62 }, { "quot", 34 }, { "nbsp", 160 }, { "mdash", 8211 },
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

String TokenizeHTMLTag(std::string_view tag, std::map<String, String>& attributes) {
  if (tag.size() <= 2 || tag.front() != '<') return {};
  // The inside of the brackets, without a closing "/".
  std::string_view body = tag.substr(1);
  if (!body.empty() && body.back() == '>') body.remove_suffix(1);
  if (!body.empty() && body.back() == '/') body.remove_suffix(1);

  size_t nPos = 0;
  while (nPos < body.size() && !IsSpace(body[nPos])) ++nPos;
  String name(body.substr(0, nPos));

  auto malformed = [&tag]() {
    dbPrint(DBLEVEL_Error, "LDB", "TokenizeHTMLTag(): Malformed tag %.*s", static_cast<int>(tag.size()), tag.data());
  };
  while (true) {
    while (nPos < body.size() && IsSpace(body[nPos])) ++nPos;
    if (nPos >= body.size()) break;
    size_t nNameStart = nPos;
    while (nPos < body.size() && !IsSpace(body[nPos]) && body[nPos] != '=') ++nPos;
    String attribute(body.substr(nNameStart, nPos - nNameStart));
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : attribute) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (nPos < body.size() && IsSpace(body[nPos])) ++nPos;
    if (nPos >= body.size() || body[nPos] != '=') {
      malformed();
      break;
    }
    ++nPos;
    while (nPos < body.size() && IsSpace(body[nPos])) ++nPos;
    if (nPos >= body.size()) {
      malformed();
      break;
    }
    String value;
    char quote = body[nPos];
    if (quote == '"' || quote == '\'') {
      ++nPos;
      bool bClosed = false;
      while (nPos < body.size()) {
        char c = body[nPos];
        // Only a backslash directly before the opening kind of quotation mark is dropped; in front
        // of anything else it stays in the value. Inside double quotes, a\"b becomes a"b, while
        // a\'b is kept unchanged.
        if (c == '\\' && nPos + 1 < body.size() && body[nPos + 1] == quote) {
          value += quote;
          nPos += 2;
          continue;
        }
        ++nPos;
        if (c == quote) {
          bClosed = true;
          break;
        }
        value += c;
      }
      if (!bClosed) {
        malformed();
        // The text up to the end of the tag is still stored, so an unclosed value is logged but
        // not lost.
        attributes[attribute] = value;
        break;
      }
    } else {
      size_t nValueStart = nPos;
      while (nPos < body.size() && body[nPos] != ' ' && body[nPos] != '>' && body[nPos] != '/') ++nPos;
      if (nPos == nValueStart) {
        malformed();
        break;
      }
      value.assign(body.substr(nValueStart, nPos - nValueStart));
      // An unquoted value ends at "/" or ">" too; what follows is not an attribute.
      if (nPos < body.size() && body[nPos] != ' ') {
        // For <a b=x/y c=1> this stores b as "x" and stops, so c is never read.
        attributes[attribute] = value;
        break;
      }
    }
    attributes[attribute] = value;
  }
  return name;
}

size_t MatchHTMLEntity(std::string_view text, uint32_t* pCodePoint) {
  if (text.size() < 3 || text[0] != '&') return 0;
  if (text[1] == '#') {
    uint64_t nValue = 0;
    size_t nPos = 2;
    // Ten digits are at most 9999999999, which fits in 64 bits. With an eleventh digit the loop
    // stops on that digit instead of ";", and the text is no entity.
    while (nPos < text.size() && nPos - 2 < 10 && text[nPos] >= '0' && text[nPos] <= '9') {
      nValue = nValue * 10 + static_cast<uint64_t>(text[nPos] - '0');
      ++nPos;
    }
    if (nPos == 2 || nPos >= text.size() || text[nPos] != ';') return 0;
    *pCodePoint = nValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(nValue);
    // nPos is the index of the ";", so "&#38;" ends with nPos 4 and gives length 5.
    return nPos + 1;
  }
  for (const NamedEntity_s& entity : kNamedEntities) {
    std::string_view name(entity.m_pzName);
    // The 2 counts "&" and ";". Testing the size first keeps the index of the ";" inside the text.
    if (text.size() >= name.size() + 2 && text.substr(1, name.size()) == name && text[name.size() + 1] == ';') {
      *pCodePoint = entity.m_nCodePoint;
      return name.size() + 2;
    }
  }
  return 0;
}

String DecodeHTMLEntities(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t nPos = 0; nPos < text.size();) {
    uint32_t nCodePoint = 0;
    // Decoding is a single pass: output is not scanned again, so "&amp;lt;" becomes "&lt;" and not
    // "<". An ampersand that starts no entity is copied as it is.
    size_t nLength = text[nPos] == '&' ? MatchHTMLEntity(text.substr(nPos), &nCodePoint) : 0;
    if (nLength == 0) {
      out += text[nPos++];
      continue;
    }
    AppendUtf8(out, nCodePoint);
    nPos += nLength;
  }
  return out;
}

String EscapeForMarkup(std::string_view text) {
  String out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // These have no name in kNamedEntities, so the number is written: "$" becomes "&#36;".
      // Encoding the backslash also keeps it from acting as an escape before a closing quotation
      // mark.
      case '$':
      case '\\':
      case '\t':
      case '\n':
      case '\'': out += StringPrintf("&#%d;", static_cast<int>(c)); break;
      default: out += c;
    }
  }
  return out;
}
