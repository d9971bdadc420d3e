#pragma once
// Matching a client address against a banned-list pattern. Both are read as four parts separated
// by "." (the last part is the rest of the text; when there are fewer than four, the last part is
// used again for the missing ones). A pattern part is a number "n" or a range "low-high"; the
// address matches when each of its four numbers is at least 0 and within its range, bounds
// included. Parts that are not decimal numbers read as -1 (address) or the range -1..-1 (pattern),
// so "*" matches nothing. An IPv6 address (one with ":") matches only a pattern that is the same
// IPv6 address, however written ("FE80::1" is "fe80:0::1"); IPv6 has no ranges.

#include <string_view>

namespace korvel::settings {

bool address_matches(std::string_view address, std::string_view pattern);

}  // namespace korvel::settings
