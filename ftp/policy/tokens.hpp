#pragma once
// The token splitter of COMB and SITE PSWD (`nexttoken`) and the word separators they use.

#include <string>
#include <string_view>
#include <vector>

namespace korvel::ftp::policy {

// = , . < > ; : \ / ? + - * & ^ % ( ) { } [ ] | ! ~, blank, tab, LF, CR and NUL.
inline constexpr std::string_view kWordSeparators{"=,.<>;:\\/?+-*&^%(){}[]|!~ \t\n\r\0", 30};

struct Token {
    std::string token;
    std::string rest;
    bool more = false;
};

// The first token of `text`: leading separators are dropped one at a time, but dropping stops when
// the next character is the one just dropped (so a doubled separator gives an empty token). With
// no separator left, the token is the whole (trimmed) text and `more` is false; otherwise the text
// before the first separator, the rest after it, both trimmed, and `more` is true. An empty text or
// separator set gives no token, `more` false and the text as the rest.
Token nexttoken(std::string_view text, std::string_view separators);

// Every token of `text`, including the last one and empty ones.
std::vector<std::string> split_words(std::string_view text, std::string_view separators);

}  // namespace korvel::ftp::policy
