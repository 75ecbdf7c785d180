// Mark-up helpers of the text database: the tag tokeniser behind localised references written as
// mark-up ("<localized id=\"5\" category=\"Patcher\" >"), HTML entity decoding and the escaping
// that ToMarkup applies. Pure functions (apart from the malformed-tag log line): any thread.
#pragma once

#include <map>
#include <string_view>

#include "core/String.h"

// Splits a tag in angle brackets (optionally closed by "/" before the final ">") into its name
// and attributes. Attribute names are lower-cased; values are quoted with " or ' (a backslash
// before the quotation mark keeps the mark in the value) or unquoted up to a space, ">" or "/".
// A missing "=" or value logs "TokenizeHTMLTag(): Malformed tag %s" (error, "LDB") and ends the
// walk; the attributes read so far stay. Returns the tag name; tags of two characters or fewer
// give an empty name. Values are returned as written (entities not decoded).
[[nodiscard]] String TokenizeHTMLTag(std::string_view tag, std::map<String, String>& attributes);

// The length of the HTML entity at the start of text ("&#38;", "&amp;"), 0 when none starts
// there; *pCodePoint receives its code point. Named entities: amp, lt, gt, quot, nbsp (160) and
// mdash (8211); numeric ones have up to 10 decimal digits.
[[nodiscard]] size_t MatchHTMLEntity(std::string_view text, uint32_t* pCodePoint);
// Replaces every entity by its character (UTF-8); a code point no character has becomes U+FFFD.
[[nodiscard]] String DecodeHTMLEntities(std::string_view text);
// Replaces each of $ & \ < > tab, line feed, " and ' by its named entity when there is one, else
// by "&#%d;".
[[nodiscard]] String EscapeForMarkup(std::string_view text);
