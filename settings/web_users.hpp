#pragma once
// The administrators of the web interface: list text of "name=password field" entries, the field a
// password hash or, from older files, a plain password.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::settings {

// The same list with every plain password field replaced by its hash; entries without "=" and the
// text after the last ";" stay as they are. Costs one hash per plain field.
std::string hash_plain_passwords(std::string_view users);

// The password field that check_web_user verifies for `user`: the field of the first entry whose
// name equals user ignoring case, when an entry's name equals user exactly; nullopt otherwise.
// Fast (no hashing).
std::optional<std::string> web_user_field(std::string_view users, std::string_view user);

// True when an entry's name equals user exactly and the password matches the field of the first
// entry whose name equals user ignoring case.
bool check_web_user(std::string_view users, std::string_view user, std::string_view password);

}  // namespace korvel::settings
