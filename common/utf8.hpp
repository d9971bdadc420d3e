#pragma once
// Splitting UTF-8 text into characters (code points). A byte that does not start a well-formed
// sequence stands for itself as one character (kRawByteBase + byte), so malformed text still
// compares byte for byte and never merges with a real character.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::common {

inline constexpr char32_t kRawByteBase = 0x110000;

std::u32string decode_utf8(std::string_view text);
// Number of characters as decode_utf8 counts them.
std::size_t utf8_length(std::string_view text);
// True when every byte belongs to a well-formed sequence (no overlong forms, surrogates or values
// above U+10FFFF); the empty text is well formed.
bool is_wellformed_utf8(std::string_view text);

}  // namespace korvel::common
