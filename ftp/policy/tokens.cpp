/*
 * Splits command arguments into words: nexttoken cuts one token off the front of a text and trims
 * white space and control characters from it, and split_words calls it again on each rest until no
 * separator remains.
 */
#include "ftp/policy/tokens.hpp"

namespace korvel::ftp::policy {

namespace {

// Without the white space and control characters at both ends.
std::string trimmed(std::string_view text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

Token nexttoken(std::string_view text, std::string_view separators)
{
    if (text.empty() || separators.empty()) return {{}, std::string(text), false};
    bool dropped = false;
    char last = 0;
    while (!text.empty() && separators.find(text.front()) != std::string_view::npos) {
        // A repeated separator stops the skipping: with "," as separator, ",,a" drops one comma
        // and yields an empty token with rest "a".
        if (dropped && text.front() == last) break;
        last = text.front();
        dropped = true;
        text.remove_prefix(1);
    }
    const std::size_t at = text.find_first_of(separators);
    if (at == std::string_view::npos) return {trimmed(text), {}, false};
    return {trimmed(text.substr(0, at)), trimmed(text.substr(at + 1)), true};
}

std::vector<std::string> split_words(std::string_view text, std::string_view separators)
{
    std::vector<std::string> words;
    std::string rest(text);
    for (;;) {
        Token next = nexttoken(rest, separators);
        // An empty rest ends the loop before a word is added, so "a," gives only "a".
        if (rest.empty() || separators.empty()) break;
        words.push_back(std::move(next.token));
        if (!next.more) break;
        rest = std::move(next.rest);
    }
    return words;
}

}  // namespace korvel::ftp::policy
