// UTF-8 on every path that reads client text: decoding keeps every byte (a malformed byte stands
// for itself), counting agrees with decoding, case folding changes no character count, and the
// session's UTF-8 detection accepts every line that holds well-formed multi-byte text, and the
// well-formedness test agrees with decoding.

#include "fuzz/fuzz_check.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "ftp/engine/command_parsing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel;

namespace {

// The bytes a decoded text stands for: characters in UTF-8, raw bytes as themselves.
std::string encode(const std::u32string& chars)
{
    std::string out;
    for (const char32_t c : chars) {
        if (c >= common::kRawByteBase) out += static_cast<char>(c - common::kRawByteBase);
        else if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::u32string chars = common::decode_utf8(text);
    FUZZ_CHECK(chars.size() == common::utf8_length(text));
    FUZZ_CHECK(encode(chars) == text);
    for (const char32_t c : chars)
        FUZZ_CHECK(c >= common::kRawByteBase ? c < common::kRawByteBase + 0x100 : c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));

    const std::string upper = common::uppertext(text);
    const std::string lower = common::lowertext(text);
    FUZZ_CHECK(upper.size() == text.size() && lower.size() == text.size());
    FUZZ_CHECK(common::utf8_length(upper) == chars.size() && common::utf8_length(lower) == chars.size());
    FUZZ_CHECK(common::lowertext(upper) == lower && common::uppertext(lower) == upper);
    FUZZ_CHECK(common::sametext(upper, lower, true));

    const bool well_formed = std::none_of(chars.begin(), chars.end(), [](char32_t c) { return c >= common::kRawByteBase; });
    const bool multi_byte = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x80; });
    if (well_formed && multi_byte) FUZZ_CHECK(ftp::engine::is_wellformed_utf8_multibyte(text));
    if (!multi_byte && well_formed) FUZZ_CHECK(!ftp::engine::is_wellformed_utf8_multibyte(text));
    FUZZ_CHECK(common::is_wellformed_utf8(text) == well_formed);
    return 0;
}
