#include "common/text.hpp"

namespace korvel::common {
namespace {

// Å Ä Ö Ü and å ä ö ü are C3 85/84/96/9C and C3 A5/A4/B6/BC in UTF-8: the case differs by 0x20
// in the second byte, as for the ASCII letters.
bool is_upper_nordic(unsigned char second) { return second == 0x85 || second == 0x84 || second == 0x96 || second == 0x9C; }
bool is_lower_nordic(unsigned char second) { return second == 0xA5 || second == 0xA4 || second == 0xB6 || second == 0xBC; }

std::string fold(std::string_view text, bool to_upper)
{
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto c = static_cast<unsigned char>(result[i]);
        if (to_upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) {
            result[i] = static_cast<char>(c ^ 0x20);
        } else if (c == 0xC3 && i + 1 < result.size()) {
            const auto second = static_cast<unsigned char>(result[i + 1]);
            if ((second & 0xC0) != 0x80) continue;  // malformed: the next byte stands alone
            if (to_upper ? is_lower_nordic(second) : is_upper_nordic(second))
                result[i + 1] = static_cast<char>(second ^ 0x20);
            ++i;
        }
    }
    return result;
}

}  // namespace

std::string ascii_upper(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return result;
}

std::string ascii_lower(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

std::string uppertext(std::string_view text) { return fold(text, true); }
std::string lowertext(std::string_view text) { return fold(text, false); }

bool sametext(std::string_view a, std::string_view b, bool ignorecase)
{
    if (!ignorecase) return a == b;
    return a.size() == b.size() && lowertext(a) == lowertext(b);
}

}  // namespace korvel::common
