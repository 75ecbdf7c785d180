// UTF-8 checks and conversions by the published Unicode rules (well-formed sequences only: no
// overlong forms, no surrogates, nothing above U+10FFFF), over the one code-point coder of
// core/Utf8.h (header only: the companion still links nothing of the update manager). Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace Utf8_n {

[[nodiscard]] bool IsWellFormed(std::string_view text);
// Decodes well-formed text into code points. False (and `codePoints` empty) on ill-formed input.
[[nodiscard]] bool Decode(std::string_view text, std::u32string& codePoints);
// The text folded to lower case code point by code point. Ill-formed text is folded in its
// ASCII letters only, every other byte kept as it stands.
std::string FoldToLowerCase(std::string_view text);

}  // namespace Utf8_n
