/*
 * Decides whether one client address matches one banned-list pattern. address_matches splits both
 * texts with four_parts, reads each address part with number and each pattern part with range, and
 * requires every value to fall inside its range. An address containing ":" skips all of that and
 * is compared as an IPv6 address through inet_pton.
 */
#include "settings/address_pattern.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

namespace korvel::settings {
namespace {

// Inclusive bounds of one pattern part; the default -1..-1 admits no address value, because
// address values below 0 are rejected before the bounds are checked.
struct Range { std::int64_t low = -1, high = -1; };

// Splits at the first three dots; the fourth part keeps the rest, dots included, so "1.2.3.4.5"
// ends in "4.5", which is not a number. When dots run out early, the last part found fills the
// remaining slots: "10.0" gives 10, 0, 0, 0.
std::array<std::string_view, 4> four_parts(std::string_view text)
{
    std::array<std::string_view, 4> parts;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t dot = k < 3 ? text.find('.') : std::string_view::npos;
        parts[k] = text.substr(0, dot);
        if (dot == std::string_view::npos) {
            for (std::size_t rest = k + 1; rest < 4; ++rest) parts[rest] = parts[k];
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// A decimal number of digits only; -1 otherwise (also when it does not fit).
std::int64_t number(std::string_view text)
{
    std::int32_t value = -1;
    // Digits are checked first because from_chars would accept a leading "-"; the value must also
    // fit std::int32_t, so "99999999999" gives -1.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : -1;
}

bool same_ipv6_address(std::string_view address, std::string_view pattern)
{
    in6_addr a{}, p{};
    return inet_pton(AF_INET6, std::string(address).c_str(), &a) == 1 &&
           inet_pton(AF_INET6, std::string(pattern).c_str(), &p) == 1 && IN6_ARE_ADDR_EQUAL(&a, &p);
}

Range range(std::string_view part)
{
    // Only the first dash splits, so "1-2-3" has high text "2-3" and reads -1..-1; a low above
    // high, such as "9-3", is kept and matches nothing.
    const std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
        const std::int64_t n = number(part);
        return {n, n};
    }
    const std::int64_t low = number(part.substr(0, dash));
    const std::int64_t high = number(part.substr(dash + 1));
    if (low < 0 || high < 0) return {};
    return {low, high};
}

}  // namespace

bool address_matches(std::string_view address, std::string_view pattern)
{
    // Any ":" selects the IPv6 comparison, where a range or an IPv4 pattern fails to parse and so
    // never matches.
    if (address.find(':') != std::string_view::npos) return same_ipv6_address(address, pattern);
    const auto address_parts = four_parts(address);
    const auto pattern_parts = four_parts(pattern);
    for (std::size_t k = 0; k < 4; ++k) {
        const std::int64_t value = number(address_parts[k]);
        const Range allowed = range(pattern_parts[k]);
        if (value < 0 || value < allowed.low || value > allowed.high) return false;
    }
    return true;
}

}  // namespace korvel::settings
