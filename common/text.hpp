#pragma once
// Text routines on UTF-8 text. Positions and lengths count characters (code points), not bytes.
// Plain functions without state, callable from any thread.

#include <string>
#include <string_view>

namespace korvel::common {

// Upper/lower case of the letters A to Z plus the pairs Å/å, Ä/ä, Ö/ö, Ü/ü; nothing else changes.
std::string uppertext(std::string_view text);
std::string lowertext(std::string_view text);

// The ASCII letters A to Z (a to z) only; every other byte stays as it is. For protocol words,
// file keys and names that are ASCII by definition.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// Equal texts; with ignorecase, compared after lowertext of both.
bool sametext(std::string_view a, std::string_view b, bool ignorecase);

// "?" is any one character and "*" any run (also none), on either side; usually a is the pattern
// and b the name. Works on texts of any length without unbounded recursion.
bool wildcardmatch(std::string_view a, std::string_view b, bool ignorecase);

}  // namespace korvel::common
