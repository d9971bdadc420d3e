// Reading command lines and the PORT parameter.

#include "ftp/engine/command_parsing.hpp"

#include <cctype>
#include <charconv>

#include "common/text.hpp"

namespace korvel::ftp::engine {

// Pure ASCII returns false, since multi only turns true on a multi-byte sequence; "é" as C3 A9
// gives len 2, A9 passes the continuation test and C3 is at least C2, so the line returns true.
bool is_wellformed_utf8_multibyte(const std::string& line)
{
    bool multi = false;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        if ((c & 0xE0) == 0xC0) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xF8) == 0xF0) len = 4;
        else return false;
        // A sequence cut off by the end of the line fails here, before any continuation byte past
        // n is read.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        if (len == 2 && c < 0xC2) return false;                         // overlong 2-byte
        if (len == 3 && c == 0xE0 && p[i + 1] < 0xA0) return false;     // overlong 3-byte
        if (len == 4 && c == 0xF0 && p[i + 1] < 0x90) return false;     // overlong 4-byte
        multi = true;
        i += len;
    }
    return multi;
}

// Example: bytes 'A' FF F4 'B' give "AB"; 'A' FF FF give 'A' FF; a lone FF at the end is dropped
// too, as ++i then ends the loop.
std::string strip_telnet(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (static_cast<unsigned char>(line[i]) != 255) {
            out += line[i];
            continue;
        }
        // IAC and the byte after it go; IAC IAC is one data byte 255.
        if (i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) == 255) out += line[i];
        ++i;
    }
    return out;
}

void split_command(const std::string& line, std::string& keyword, std::string& params)
{
    auto is_blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    auto is_alnum = [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    };
    std::size_t i = 0;
    // The lambda shares i with the caller, so each call starts where the last one stopped; a word
    // stops at the first character that is neither a letter nor a digit, so "CWD/pub" gives
    // keyword "CWD" and params "/pub".
    auto word = [&] {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t b = i;
        while (i < line.size() && is_alnum(line[i])) ++i;
        return common::ascii_upper(line.substr(b, i - b));
    };
    keyword = word();
    // "site  index  /pub" gives "SITE INDEX" and "/pub"; a bare "SITE" gives "SITE " with an empty
    // second word.
    if (keyword == "SITE") keyword += " " + word();
    while (i < line.size() && is_blank(line[i])) ++i;
    params = line.substr(i);
}

bool parse_port_params(const std::string& params, std::string& addr, int& port)
{
    long n[6] = {0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (int k = 0; k < 6; ++k) {
        while (i < params.size() && params[i] == ' ') ++i;
        long v = 0;
        while (i < params.size() && params[i] >= '0' && params[i] <= '9') {
            v = v * 10 + (params[i] - '0');
            // Checking after each digit keeps v well within long, and n[4] x 256 + n[5] within
            // int.
            if (v > 65535) return false;
            ++i;
        }
        while (i < params.size() && params[i] == ' ') ++i;
        n[k] = v;
        // The loop stops where the text ends and later numbers stay 0: "1,2," reads 1, 2 and an
        // empty third field as 0.
        if (i >= params.size()) break;
        if (params[i] != ',') return false;
        ++i;
    }
    // Text after the sixth number's comma fails here, as in "1,2,3,4,5,6,7".
    if (i < params.size()) return false;
    addr = std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) + "." + std::to_string(n[3]);
    port = static_cast<int>(n[4] * 256 + n[5]);
    return true;
}

// Example: "|2|::1|6275|" gives family 2, address "::1" and port 6275.
bool parse_eprt_params(const std::string& params, int& family, std::string& addr, int& port)
{
    if (params.size() < 2) return false;
    const char d = params.front();
    if (d < 33 || d > 126) return false;
    std::string fields[3];
    std::size_t i = 1;
    for (std::string& field : fields) {
        // Each field ends at the next delimiter, so the address may hold any character but the
        // delimiter.
        const std::size_t end = params.find(d, i);
        if (end == std::string::npos) return false;
        field = params.substr(i, end - i);
        i = end + 1;
    }
    if (i != params.size()) return false;  // the closing delimiter ends it
    auto number = [](const std::string& text, int& value) {
        // At most five digits keep from_chars within int, so only the port needs the 65535 check;
        // the family takes any such number.
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{};
    };
    if (!number(fields[0], family) || !number(fields[2], port) || port > 65535 || fields[1].empty()) return false;
    addr = fields[1];
    return true;
}

std::optional<int> read_leading_int(std::string_view text, std::size_t* used)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t sign_at = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // "+7" and " -7" pass; "-", "+ 7" and "x" give nullopt.
    if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    // from_chars takes a minus but no plus: it reads from the sign only when that is a minus.
    const char* first = text.data() + (text[sign_at] == '-' ? sign_at : i);
    int value = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    // used counts from the start of text, so leading white space and a plus sign are included:
    // "+7" gives 2.
    if (used) *used = static_cast<std::size_t>(end - text.data());
    return value;
}

}  // namespace korvel::ftp::engine
