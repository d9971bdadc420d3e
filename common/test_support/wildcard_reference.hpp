#pragma once
// For tests: the wildcard matching rule written as stated, recursion and all, to check
// wildcardmatch against. Exponential: small texts only. Text is std::string (bytes) or
// std::u32string (characters); case is the caller's business. Header only; link nothing.

#include <cstddef>

namespace korvel::common::test_support {

template <class Text>
bool reference_wildcard_match(const Text& a, const Text& b)
{
    using Char = typename Text::value_type;
    const Char star = '*', any = '?';
    const std::size_t n = a.size(), m = b.size();
    bool result = true;
    if ((n == 0) != (m == 0)) result = n == 0 ? b[0] == star : a[0] == star;
    std::size_t i = 0, j = 0;
    while (result && i < n && j < m) {
        if (a[i] == any || b[j] == any) { ++i; ++j; }
        else if (a[i] == star) {
            ++i;
            if (i == n) { j = m; break; }
            bool found = false;
            for (std::size_t k = j; k < m && !found; ++k) found = reference_wildcard_match(a.substr(i), b.substr(k));
            if (!found) result = false;
            else { i = n; j = m; }
        } else if (b[j] == star) {
            ++j;
            if (j == m) { i = n; break; }
            bool found = false;
            for (std::size_t k = i; k < n && !found; ++k) found = reference_wildcard_match(a.substr(k), b.substr(j));
            if (!found) result = false;
            else { i = n; j = m; }
        } else if (a[i] != b[j]) result = false;
        else { ++i; ++j; }
    }
    if (i == n) { while (j < m && b[j] == star) ++j; result = result && j == m; }
    else if (j == m) { while (i < n && a[i] == star) ++i; result = result && i == n; }
    return result;
}

}  // namespace korvel::common::test_support
