/*
 * Converts the greeting to and from its stored Base64 text: encode_greeting feeds bytes into a bit
 * buffer and emits one digit per six bits, and decode_greeting reverses this with digit_value, the
 * inverse of kAlphabet.
 */
#include "settings/greeting_code.hpp"

namespace korvel::settings {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digit_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string encode_greeting(std::string_view greeting)
{
    std::string out;
    // Only the low count bits of bits are still pending; older bits shift out of the unsigned
    // value harmlessly because every output is masked.
    unsigned bits = 0;
    int count = 0;
    for (const char c : greeting) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += kAlphabet[(bits >> count) & 0x3F];
        }
    }
    // Example: "A" (0x41) emits 010000 = 'Q' and leaves the bits 01, padded here to 010000 = 'Q',
    // giving "QQ"; decoding "QQ" yields one byte 0x41 and drops the four leftover bits.
    if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

std::string decode_greeting(std::string_view stored)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : stored) {
        const int value = digit_value(c);
        if (value < 0) break;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

}  // namespace korvel::settings
