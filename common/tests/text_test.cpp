#include "common/text.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>

using namespace korvel::common;

TEST(CaseFolding, LettersAtoZAndFourNordicPairsOnly)
{
    EXPECT_EQ(uppertext("åbc"), "ÅBC");
    EXPECT_EQ(lowertext("ÖL"), "öl");
    EXPECT_EQ(uppertext("äöüå az"), "ÄÖÜÅ AZ");
    EXPECT_EQ(lowertext("ÄÖÜÅ AZ"), "äöüå az");
    // Other letters stay: é, ß, Greek, Cyrillic.
    EXPECT_EQ(uppertext("éßαж"), "éßαж");
    EXPECT_EQ(lowertext("ÉΑЖ"), "ÉΑЖ");
    // Malformed UTF-8 passes through; a stray C3 does not swallow the letter after it.
    EXPECT_EQ(uppertext("\xC3" "a\xFF"), "\xC3" "A\xFF");
}

TEST(CaseFolding, SameText)
{
    EXPECT_TRUE(sametext("Ärger", "äRGER", true));
    EXPECT_FALSE(sametext("Ärger", "äRGER", false));
    EXPECT_TRUE(sametext("abc", "abc", false));
    EXPECT_FALSE(sametext("é", "É", true));
}

TEST(Utf8, CountsCharactersNotBytes)
{
    EXPECT_EQ(utf8_length("åäö"), 3u);
    EXPECT_EQ(utf8_length("a\xFF" "b"), 3u);
    EXPECT_EQ(decode_utf8("\xC0\xAF").size(), 2u);  // overlong "/" is two raw bytes, not "/"
    EXPECT_EQ(decode_utf8("😀"), std::u32string(1, U'\U0001F600'));
}
