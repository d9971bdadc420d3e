// wildcardmatch without recursion. The matching rule walks both texts in step; at a "*" it tries
// every rest of the other text and matches when one rest matches the rest after the "*". The
// outcome of such a walk depends only on the two positions it starts from, so the tries are
// answered from a table of those outcomes, filled from the ends of the texts backwards:
// O(|a| * |b|) time and O(|b|) memory, whatever the pattern.
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <vector>

namespace korvel::common {
namespace {

// all_stars[k]: text[k..] holds only "*" (true for the empty rest).
std::vector<char> all_stars_from(const std::u32string& text)
{
    std::vector<char> result(text.size() + 1, 1);
    for (std::size_t k = text.size(); k-- > 0;) result[k] = text[k] == U'*' && result[k + 1];
    return result;
}

}  // namespace

bool wildcardmatch(std::string_view a_text, std::string_view b_text, bool ignorecase)
{
    std::u32string a = decode_utf8(ignorecase ? uppertext(a_text) : std::string(a_text));
    std::u32string b = decode_utf8(ignorecase ? uppertext(b_text) : std::string(b_text));
    // Up to the first "*" on either side the walk has no choice: take that part in one pass, so
    // texts without "*" cost one pass and the table covers only the rests from there.
    std::size_t start = 0;
    while (start < a.size() && start < b.size() && a[start] != U'*' && b[start] != U'*') {
        if (a[start] != U'?' && b[start] != U'?' && a[start] != b[start]) return false;
        ++start;
    }
    a.erase(0, start);
    b.erase(0, start);
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    const std::vector<char> a_stars = all_stars_from(a);
    const std::vector<char> b_stars = all_stars_from(b);

    // walk(i, j): the outcome of the walk standing at a[i] and b[j].
    //   a used up: the rest of b must be only "*"; b used up: the rest of a only "*".
    //   "?" on either side: walk(i+1, j+1).
    //   a[i] == "*": the last character of a matches everything; else any walk(i+1, k), k >= j.
    //   b[j] == "*": the same with the roles exchanged: any walk(k, j+1), k >= i.
    //   equal characters: walk(i+1, j+1); different ones: no match.
    // Rows are filled from i = n down to 0 and each row from j = m down to 0. Kept per row:
    //   next[j]        walk(i+1, j)
    //   next_any[j]    any walk(i+1, k) for j <= k < m
    //   column_any[j]  any walk(k, j) for i < k < n (the rows already filled)
    std::vector<char> next(m + 1), next_any(m + 1, 0), column_any(m + 1, 0);
    std::vector<char> row(m + 1), row_any(m + 1, 0);
    for (std::size_t i = n + 1; i-- > 0;) {
        for (std::size_t j = m + 1; j-- > 0;) {
            bool result;
            if (i == n) result = b_stars[j];
            else if (j == m) result = a_stars[i];
            else if (a[i] == U'?' || b[j] == U'?') result = next[j + 1];
            else if (a[i] == U'*') result = i + 1 == n || next_any[j];
            else if (b[j] == U'*') result = j + 1 == m || row[j + 1] || column_any[j + 1];
            else result = a[i] == b[j] && next[j + 1];
            row[j] = result;
            row_any[j] = j < m && (result || row_any[j + 1]);
        }
        if (i < n) {
            for (std::size_t j = 0; j < m; ++j) column_any[j] = column_any[j] || row[j];
        }
        next.swap(row);
        next_any.swap(row_any);
    }
    return next[0];
}

}  // namespace korvel::common
