/*
 * Decodes UTF-8 one well-formed sequence at a time. sequence_length alone decides what is well
 * formed, and decode_utf8, utf8_length and is_wellformed_utf8 all walk the text with it, so they
 * agree on where each character starts. A byte that begins no well-formed sequence is taken alone:
 * as one raw character in decode_utf8 and utf8_length, and as a failure in is_wellformed_utf8.
 */
#include "common/utf8.hpp"

namespace korvel::common {
namespace {

// Length of the well-formed sequence starting at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t& out)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) { out = lead; return 1; }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead byte fixes both the length and the smallest value that length may encode, so C0 80,
    // which decodes to 0 below the minimum 0x80, is refused as overlong.
    if ((lead & 0xE0) == 0xC0) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if ((lead & 0xF8) == 0xF0) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is malformed, and this check keeps byte() inside
    // the text.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

}  // namespace

std::u32string decode_utf8(std::string_view text)
{
    std::u32string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = sequence_length(text, i, c);
        if (length == 0) {
            // Only the unmatched byte is consumed, so the bytes after it are tried again as
            // starts: E2 41 gives kRawByteBase + 0xE2, then 'A'.
            result.push_back(kRawByteBase + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            result.push_back(c);
            i += length;
        }
    }
    return result;
}

std::size_t utf8_length(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t c = 0;
        const std::size_t length = sequence_length(text, i, c);
        i += length == 0 ? 1 : length;
    }
    return count;
}

bool is_wellformed_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = sequence_length(text, i, c);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace korvel::common
