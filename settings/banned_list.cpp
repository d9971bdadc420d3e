#include "settings/address_pattern.hpp"
#include "settings/settings.hpp"

#include "common/list_text.hpp"
#include "common/text.hpp"

#include <algorithm>

namespace korvel::settings {

bool TSettings::isbanned(std::string_view address) const
{
    std::lock_guard guard(lock);
    for (const std::string& entry : common::split_list(bannedlist)) {
        // An entry without "=" has no pattern and matches nothing.
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && address_matches(address, std::string_view(entry).substr(0, equals)))
            return true;
    }
    return false;
}

void TSettings::addbanned(std::string_view address, std::string_view reason)
{
    std::lock_guard guard(lock);
    for (const std::string& entry : common::split_list(bannedlist)) {
        // The pattern is the text before the first "="; an entry without "=" has none (it bans
        // nothing, so it must not stop the ban either).
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && common::sametext(std::string_view(entry).substr(0, equals), address, true))
            return;
    }
    std::string entry = std::string(address) + "=" + std::string(reason);
    std::replace(entry.begin() + static_cast<std::ptrdiff_t>(address.size()), entry.end(), ';', ',');
    // A hand-edited list may end in text without ";", which reading ignores: the new entry goes
    // before it, so it neither merges with that text nor brings it to life.
    const std::size_t tail = bannedlist.rfind(';') == std::string::npos ? 0 : bannedlist.rfind(';') + 1;
    bannedlist.insert(tail, entry + ";");
}

}  // namespace korvel::settings
