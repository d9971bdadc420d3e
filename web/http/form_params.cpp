/*
 * Decodes query and form-body text into name and value pairs with Boost.URL's query parser, after
 * first percent-escaping the bytes a query may not carry. It also recognises the form Content-Type
 * by its media type. The decoded pairs are collected in a local list and appended only once every
 * pair has decoded, so a failure leaves params as they were.
 */
#include "web/http/form_params.hpp"

#include "common/utf8.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>
#include <cctype>

namespace korvel::web::http {

namespace {

// Bytes a query may hold as they are (RFC 3986 pchar, "/", "?") and "%", which the parser checks.
bool allowed_in_query(unsigned char c)
{
    // isalnum is given an unsigned char; in the C locale bytes above 127 are not alphanumeric, so
    // they get escaped.
    if (std::isalnum(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Browsers and tools send some characters unescaped that a query may not hold: escape them, so
// that only a malformed escape makes the text unreadable.
std::string escape_stray_characters(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (allowed_in_query(c)) {
            out += ch;
        } else {
            // Example: a blank becomes "%20" and a byte 0xC3 becomes "%C3". A literal "+" is kept
            // as it is, so it still decodes to a blank.
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

bool decode_form_text(std::string_view text, Params& params)
{
    // Empty text succeeds and appends nothing.
    if (text.empty()) return true;
    const std::string escaped = escape_stray_characters(text);
    const auto parsed = boost::urls::parse_query(escaped);
    if (!parsed) return false;
    boost::urls::encoding_opts form;
    // With this option "+" decodes to a blank, as form encoding requires.
    form.space_as_plus = true;
    Params decoded;
    for (const auto& pair : *parsed) {
        std::string name = pair.key.decode(form);
        std::string value = pair.has_value ? pair.value.decode(form) : std::string();
        // Escapes can produce any byte, so each decoded name and value is checked for well-formed
        // UTF-8.
        if (!common::is_wellformed_utf8(name) || !common::is_wellformed_utf8(value)) return false;
        decoded.emplace_back(std::move(name), std::move(value));
    }
    params.insert(params.end(), std::make_move_iterator(decoded.begin()), std::make_move_iterator(decoded.end()));
    return true;
}

std::string_view param_value(const Params& params, std::string_view name)
{
    // Pairs keep the order they came in, so a repeated name yields its first value.
    const auto found = std::find_if(params.begin(), params.end(), [&](const auto& pair) { return pair.first == name; });
    return found == params.end() ? std::string_view() : std::string_view(found->second);
}

bool is_form_content_type(std::string_view content_type)
{
    // Only the media type before any ";" is compared, trimmed of blanks and tabs. Only the given
    // text is lowered, since the constant is already lower case.
    const std::string_view media = content_type.substr(0, content_type.find(';'));
    const auto begin = media.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return false;
    const auto end = media.find_last_not_of(" \t");
    const std::string_view trimmed = media.substr(begin, end - begin + 1);
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    return trimmed.size() == kForm.size() &&
           std::equal(trimmed.begin(), trimmed.end(), kForm.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace korvel::web::http
