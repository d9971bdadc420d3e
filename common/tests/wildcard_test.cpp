#include "common/text.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>

using namespace korvel::common;

namespace {

// The matching rule written as stated, recursion and all, for small texts only (ASCII).
bool reference_match(const std::string& a, const std::string& b)
{
    const std::size_t n = a.size(), m = b.size();
    bool result = true;
    if ((n == 0) != (m == 0)) result = n == 0 ? b[0] == '*' : a[0] == '*';
    std::size_t i = 0, j = 0;
    while (result && i < n && j < m) {
        if (a[i] == '?' || b[j] == '?') { ++i; ++j; }
        else if (a[i] == '*') {
            ++i;
            if (i == n) { j = m; break; }
            bool found = false;
            for (std::size_t k = j; k < m && !found; ++k) found = reference_match(a.substr(i), b.substr(k));
            if (!found) result = false;
            else { i = n; j = m; }
        } else if (b[j] == '*') {
            ++j;
            if (j == m) { i = n; break; }
            bool found = false;
            for (std::size_t k = i; k < n && !found; ++k) found = reference_match(a.substr(k), b.substr(j));
            if (!found) result = false;
            else { i = n; j = m; }
        } else if (a[i] != b[j]) result = false;
        else { ++i; ++j; }
    }
    if (i == n) { while (j < m && b[j] == '*') ++j; result = result && j == m; }
    else if (j == m) { while (i < n && a[i] == '*') ++i; result = result && i == n; }
    return result;
}

struct Case { const char* a; const char* b; bool ignorecase; bool expected; };

}  // namespace

TEST(WildcardMatch, EdgeCases)
{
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
    std::mt19937 random(12345);
    const char alphabet[] = {'a', 'b', '*', '?'};
    const auto text = [&] {
        std::string s(random() % 7, ' ');
        for (char& c : s) c = alphabet[random() % 4];
        return s;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string a = text(), b = text();
        ASSERT_EQ(wildcardmatch(a, b, false), reference_match(a, b)) << '"' << a << "\" vs \"" << b << '"';
    }
}

TEST(WildcardMatch, LongTextsAndHostilePatternsFinish)
{
    const std::string long_name = std::string(300, 'x') + "/report.txt";
    EXPECT_TRUE(wildcardmatch("*report.txt", long_name, false));
    EXPECT_TRUE(wildcardmatch(std::string(299, '?') + "x*", long_name, false));
    EXPECT_FALSE(wildcardmatch(std::string(400, '?'), long_name, false));
    EXPECT_TRUE(wildcardmatch(long_name, long_name, true));

    // Exponential for a plain backtracking matcher; here |a| * |b| steps.
    std::string hostile;
    for (int k = 0; k < 200; ++k) hostile += "*a";
    hostile += "*b";
    const std::string text(3000, 'a');
    EXPECT_FALSE(wildcardmatch(hostile, text, false));
    EXPECT_FALSE(wildcardmatch(text, hostile, false));  // the same with the roles exchanged
    EXPECT_TRUE(wildcardmatch(hostile, text + "b", false));
}
