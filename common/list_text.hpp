#pragma once
// List text: a list kept in one string in which every entry is followed by ";" (also the last).
// Reading keeps only text that a ";" ends; an entry that is a pair splits at its first "=".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::common {

// "a;b;c" gives {"a", "b"}; "a;;b;" gives {"a", "", "b"}; "" gives {}.
std::vector<std::string> split_list(std::string_view text);
// Each entry followed by ";".
std::string join_list(const std::vector<std::string>& entries);
// "name=value=x" gives {"name", "value=x"}; no "=" gives {text, ""}.
std::pair<std::string, std::string> split_pair(std::string_view entry);

// What the dialogs say when an entry typed into a list cannot be stored: a ";" would cut the list
// text into other entries, an "=" in a name would move the split of its pair.
inline constexpr std::string_view kSemicolonRefused = "\";\" cannot be stored in this list: it separates its entries.";
inline constexpr std::string_view kEqualsRefused = "\"=\" cannot be stored in this name: it separates the name from its value.";

}  // namespace korvel::common
