/*
 * Tests wildcardmatch in three ways: on hand-picked cases, against the recursive reference matcher
 * on random texts, and on long and hostile inputs that must still finish. Either side may carry
 * '*' and '?'. '?' takes one UTF-8 character, not one byte.
 */
#include "common/text.hpp"
#include "common/test_support/wildcard_reference.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace korvel::common;
using korvel::common::test_support::reference_wildcard_match;

namespace {

// a and b are the two sides passed to wildcardmatch, in that order.
struct Case { const char* a; const char* b; bool ignorecase; bool expected; };

}  // namespace

TEST(WildcardMatch, EdgeCases)
{
    // "*ÅR" against "går" matches only because ignorecase folds Å/å as well as A to Z.
    const Case cases[] = {
        {"FILES*", "files2", true, true},
        {"*.txt", "a.TXT", true, true},
        {"a?c", "abc", false, true},
        {"abc", "ab", true, false},
        {"", "", true, true},
        {"**", "", true, true},
        {"*x", "", true, false},
        {"", "*", false, true},
        {"", "x", false, false},
        {"abc", "a*", true, true},        // a "*" on the name side matches too
        {"a*", "a*", false, true},
        {"*", "?x", false, false},        // "?" steps both sides, so this "*" takes one character
        {"*x", "?x", false, true},
        {"a*b*c", "aXbYc", false, true},
        {"a*b*c", "aXbY", false, false},
        {"*.txt", "a.TXT", false, false},  // case counts without ignorecase, after a "*" too
        {"*ÅR", "går", true, true},
        {"?", "å", false, true},           // one character, two bytes
        {"??", "å", false, false},
        {"*.example.org", "ftp.example.org", true, true},
        {"*.example.org", "example.org", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcardmatch(c.a, c.b, c.ignorecase), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
}

TEST(WildcardMatch, AgreesWithTheRecursiveRuleOnRandomTexts)
{
    // The fixed seed makes every run check the same 20000 pairs, so a failure repeats.
    std::mt19937 random(12345);
    // Both texts draw from the same four characters, so wildcards appear on both sides; lengths
    // run from 0 to 6.
    const char alphabet[] = {'a', 'b', '*', '?'};
    const auto text = [&] {
        std::string s(random() % 7, ' ');
        for (char& c : s) c = alphabet[random() % 4];
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string a = text(), b = text();
        // ASSERT stops at the first disagreement and prints the pair.
        ASSERT_EQ(wildcardmatch(a, b, false), reference_wildcard_match(a, b)) << '"' << a << "\" vs \"" << b << '"';
    }
}

TEST(WildcardMatch, LongTextsAndHostilePatternsFinish)
{
    const std::string long_name = std::string(300, 'x') + "/report.txt";
    EXPECT_TRUE(wildcardmatch("*report.txt", long_name, false));
    // long_name is 311 characters. 299 '?' plus 'x' take the first 300 x's and '*' takes the rest,
    // while 400 '?' need more characters than there are.
    EXPECT_TRUE(wildcardmatch(std::string(299, '?') + "x*", long_name, false));
    EXPECT_FALSE(wildcardmatch(std::string(400, '?'), long_name, false));
    EXPECT_TRUE(wildcardmatch(long_name, long_name, true));

    // Exponential for a plain backtracking matcher; here |a| * |b| steps.
    std::string hostile;
    // The pattern is "*a" 200 times, then "*b". The text has no 'b', so it fails, but a
    // backtracking matcher would try a huge number of ways to split the 'a's first.
    for (int k = 0; k < 200; ++k) hostile += "*a";
    hostile += "*b";
    const std::string text(3000, 'a');
    EXPECT_FALSE(wildcardmatch(hostile, text, false));
    EXPECT_FALSE(wildcardmatch(text, hostile, false));  // the same with the roles exchanged
    // With a final "b" the text matches.
    EXPECT_TRUE(wildcardmatch(hostile, text + "b", false));
}
