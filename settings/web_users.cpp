/*
 * Hashes the plain password fields of the web users list, and looks up and verifies a user's
 * field. check_web_user builds on web_user_field, and TSettings::checkwebuser feeds it a copy of
 * the list.
 */
#include "settings/web_users.hpp"

#include "settings/settings.hpp"

#include "common/list_text.hpp"
#include "common/password_hash.hpp"
#include "common/text.hpp"

#include <optional>

namespace korvel::settings {

std::string hash_plain_passwords(std::string_view users)
{
    std::string result;
    for (const std::string& entry : common::split_list(users)) {
        const auto [name, field] = common::split_pair(entry);
        // Entries without '=' or already holding a hash pass unchanged, so saving twice never
        // hashes twice.
        if (entry.find('=') == std::string::npos || common::is_password_hash(field)) result += entry;
        else result += name + "=" + common::hash_password(field);
        result += ';';
    }
    // Text after the last ';' is no entry and is kept as is; with no ';' at all, the whole input
    // is kept.
    const std::size_t tail = users.rfind(';');
    result += users.substr(tail == std::string_view::npos ? 0 : tail + 1);
    return result;
}

std::optional<std::string> web_user_field(std::string_view users, std::string_view user)
{
    bool exact_name = false;
    std::optional<std::string> first_field;
    for (const std::string& entry : common::split_list(users)) {
        auto [name, field] = common::split_pair(entry);
        exact_name = exact_name || name == user;
        // Only the first entry matching ignoring case gives the field, yet the loop goes on so
        // that a later exact name still counts.
        if (!first_field && common::sametext(name, user, true)) first_field = std::move(field);
    }
    if (!exact_name) return std::nullopt;
    return first_field;
}

bool check_web_user(std::string_view users, std::string_view user, std::string_view password)
{
    const auto field = web_user_field(users, user);
    return field && common::verify_password(*field, password);
}

bool TSettings::checkwebuser(std::string_view user, std::string_view password) const
{
    std::string users;
    {
        std::lock_guard guard(lock);
        users = webinterfaceusers;
    }
    return check_web_user(users, user, password);  // hashing outside the lock
}

}  // namespace korvel::settings
