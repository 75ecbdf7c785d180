// The program's string and its text helpers. Text is UTF-8 inside the program; UTF-16 appears
// only where an outside interface wants it. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

using String = std::string;

// UTF-8 to UTF-16. Each ill-formed part (a stray continuation byte, a truncated or overlong
// sequence, an encoded surrogate, a value above U+10FFFF) becomes one U+FFFD per maximal
// subpart, as Unicode recommends; characters above U+FFFF become surrogate pairs.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8. Surrogate pairs are combined; a surrogate without its partner becomes U+FFFD.
[[nodiscard]] String Utf16ToUtf8(std::u16string_view text);

// printf into a String (any length).
[[nodiscard]] String StringPrintf(const char* pzFormat, ...) __attribute__((format(printf, 1, 2)));

// Equal when the texts differ only in the case of ASCII letters.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
// The text with its ASCII letters in lower case (other bytes as they are).
[[nodiscard]] std::string LowerAscii(std::string_view text);
