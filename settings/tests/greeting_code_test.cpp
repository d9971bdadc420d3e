/*
 * Checks that greeting text is stored as base64 without '=' padding, and that decoding stops at
 * the first character outside the alphabet.
 */
#include "settings/greeting_code.hpp"

#include <gtest/gtest.h>

using namespace korvel::settings;

TEST(GreetingCode, Base64WithoutPadding)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"M", "TQ"}, {"Ma", "TWE"}, {"Man", "TWFu"},
        {"Hi\r\nyou", "SGkNCnlvdQ"}, {"Grüße", "R3LDvMOfZQ"},
        {"Welcome!\r\nSecond line", "V2VsY29tZSENClNlY29uZCBsaW5l"},
    };
    // Each pair is checked in both directions, so encoding and decoding have to be exact inverses
    // on these inputs.
    for (const auto& [plain, stored] : cases) {
        EXPECT_EQ(encode_greeting(plain), stored) << plain;
        EXPECT_EQ(decode_greeting(stored), plain) << stored;
    }
    // A string holding every byte value 0..255 once, so the round trip covers control and high
    // bytes as well as text.
    const std::string all_bytes = [] { std::string s; for (int c = 0; c < 256; ++c) s += static_cast<char>(c); return s; }();
    EXPECT_EQ(decode_greeting(encode_greeting(all_bytes)), all_bytes);
}

TEST(GreetingCode, DecodingStopsOutsideTheAlphabet)
{
    // Decoding stops at '=', so only the four characters before it count. That gives three bytes,
    // and the second "TWFu" is never read.
    EXPECT_EQ(decode_greeting("TWFu=TWFu"), "Man");
    EXPECT_EQ(decode_greeting("TWE="), "Ma");   // padded text from elsewhere still reads
    EXPECT_EQ(decode_greeting("TW Fu"), "M");
    // A single base64 character carries six bits, less than one byte, so the output is empty.
    EXPECT_EQ(decode_greeting("T"), "");        // six bits make no byte
    EXPECT_EQ(decode_greeting("!TWFu"), "");
}
