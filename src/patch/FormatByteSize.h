// The byte-count formatter of the status texts (the stand-in for StrFormatByteSizeW): "532
// bytes", "1.50 KB", "10.0 MB", "999 GB": below 1024 the count in bytes, else three
// significant digits, truncated, in the largest unit (KB, MB, GB, TB, PB, EB; 1024 each) that
// keeps the number below 1000. Pure: any thread.
#pragma once

#include <cstdint>

#include "core/String.h"

[[nodiscard]] String FormatByteSize(uint64_t nBytes);
// The same, cut to at most nMaxCharacters - 1 characters (the size of the caller's buffer); an
// empty text when nMaxCharacters is 0.
[[nodiscard]] String FormatByteSize(uint64_t nBytes, size_t nMaxCharacters);
