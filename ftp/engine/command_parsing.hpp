#pragma once
// Reading what a client sends on the control connection: one command line (Telnet bytes, the
// keyword and its parameters, whether it is UTF-8) and the PORT parameter. Plain functions without
// sockets; every byte sequence is valid input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::ftp::engine {

// True when the line holds at least one multi-byte sequence and every byte of 0x80 and above
// belongs to one: a lead byte announcing 2, 3 or 4 bytes, continuation bytes 80 to BF, no overlong
// form. Surrogates and lead bytes F5 to F7 pass: this only tells a UTF-8 client from a legacy one.
bool is_wellformed_utf8_multibyte(const std::string& line);
// Drops Telnet commands: IAC (255) and the byte after it; IAC IAC is one data byte 255.
std::string strip_telnet(const std::string& line);
// The keyword (leading blanks skipped, letters and digits, upper-cased; "SITE" takes the next word
// too, as "SITE WORD") and the parameters (the rest after the blanks that follow the keyword).
void split_command(const std::string& line, std::string& keyword, std::string& params);
// "h1,h2,h3,h4,p1,p2": six numbers of blanks, digits (none means 0) and blanks, each followed by a
// comma unless the text ends; missing numbers count as 0. False on any other character or on a
// number above 65535. addr is "h1.h2.h3.h4", port p1 x 256 + p2 (not range-checked here).
bool parse_port_params(const std::string& params, std::string& addr, int& port);
// EPRT "<d><family><d><address><d><port><d>" (RFC 2428): the delimiter <d> is the first character
// (any of 33 to 126), the family a decimal number (1 IPv4, 2 IPv6; others are the caller's to
// refuse), the address its text as it stands (not checked here), the port 1 to 5 digits up to
// 65535. False on any other shape.
bool parse_eprt_params(const std::string& params, int& family, std::string& addr, int& port);
// The decimal number at the start of `text`, read as C's strtol reads it: leading white space, one
// optional sign, then digits up to the first other character. `used` (when given) receives the
// characters read. nullopt when no digit follows or the number does not fit an int.
std::optional<int> read_leading_int(std::string_view text, std::size_t* used = nullptr);

}  // namespace korvel::ftp::engine
