/*
 * Keeps the three event lists behind one mutex, and each public method holds it for its whole run.
 * Counting and purging share two helpers templated on the record type, both measuring age in
 * minutes from TDateTime differences, where one day is 1.0.
 */
#include "protection/autoban.hpp"

#include <algorithm>

namespace korvel::protection {

namespace {

constexpr double kMinutesPerDay = 24.0 * 60.0;

double minutes_since(common::TDateTime stamp, common::TDateTime now) { return (now - stamp) * kMinutesPerDay; }

template <typename Record>
int count_of(const std::vector<Record>& records, std::string_view address, int minutes, common::TDateTime now)
{
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const Record& r) {
        return r.addr == address && (minutes == 0 || minutes_since(r.stamp, now) < minutes);
    }));
}

template <typename Record>
void purge(std::vector<Record>& records, int minutes, common::TDateTime now)
{
    // Only records strictly older than minutes go, so one exactly that old is kept here yet not
    // counted with the same minutes.
    std::erase_if(records, [&](const Record& r) { return minutes_since(r.stamp, now) > minutes; });
}

}  // namespace

void TAutoBanRecord::addloginrecord(std::string_view address, common::TDateTime now)
{
    std::lock_guard guard(lock);
    // Appending keeps each list in the order records were added.
    login.push_back({std::string(address), now});
}

void TAutoBanRecord::addgetrecord(std::string_view address, common::TDateTime now)
{
    std::lock_guard guard(lock);
    get.push_back({std::string(address), now});
}

void TAutoBanRecord::adddirrecord(std::string_view address, common::TDateTime now)
{
    std::lock_guard guard(lock);
    mkdir.push_back({std::string(address), now});
}

int TAutoBanRecord::countloginrecords(std::string_view address, int minutes, common::TDateTime now)
{
    std::lock_guard guard(lock);
    return count_of(login, address, minutes, now);
}

int TAutoBanRecord::countgetrecords(std::string_view address, int minutes, common::TDateTime now)
{
    std::lock_guard guard(lock);
    return count_of(get, address, minutes, now);
}

int TAutoBanRecord::countdirrecords(std::string_view address, int minutes, common::TDateTime now)
{
    std::lock_guard guard(lock);
    return count_of(mkdir, address, minutes, now);
}

bool TAutoBanRecord::removedirrecord(std::string_view address)
{
    std::lock_guard guard(lock);
    // The first match is the earliest record added for the address.
    const auto it = std::find_if(mkdir.begin(), mkdir.end(), [&](const TMkDirRecord& r) { return r.addr == address; });
    if (it == mkdir.end()) return false;
    mkdir.erase(it);
    return true;
}

void TAutoBanRecord::purgerecords(int minutes, common::TDateTime now)
{
    std::lock_guard guard(lock);
    purge(login, minutes, now);
    purge(get, minutes, now);
    purge(mkdir, minutes, now);
}

void TAutoBanRecord::clearrecords()
{
    // All three lists are emptied under one lock, so no other call sees them partly cleared.
    std::lock_guard guard(lock);
    login.clear();
    get.clear();
    mkdir.clear();
}

}  // namespace korvel::protection
