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

}  // namespace korvel::common
