/*
 * Keeps the running transfers as a vector of entries keyed by stream id, guarded by one mutex that
 * each method holds for its whole run. Streams add or refresh their entry with transferupdate and
 * drop it with transferremove; transferidfree lets a new stream pick an unused id, and
 * transferrows turns each entry into a display row.
 */
#include "ftp/policy/transfer_list.hpp"

#include <algorithm>

#include "common/number_format.hpp"

namespace korvel::ftp::policy {

void Tftptransferlist::transferupdate(std::string_view address, std::string_view user, std::string_view filename,
                                      std::int32_t id, std::uint32_t elapsed, std::int64_t size, std::int64_t pos)
{
    std::lock_guard guard(lock);
    // After the first call only size, position and elapsed time change; user, address and file
    // name keep the values of the call that created the entry.
    for (Tftptransferdata& entry : data) {
        if (entry.id != id) continue;
        entry.size = size;
        entry.pos = pos;
        entry.elapsed = elapsed;
        return;
    }
    data.push_back({id, std::string(user), std::string(address), std::string(filename), size, pos, elapsed});
}

void Tftptransferlist::transferremove(std::int32_t id)
{
    std::lock_guard guard(lock);
    const auto found = std::find_if(data.begin(), data.end(), [id](const Tftptransferdata& e) { return e.id == id; });
    if (found != data.end()) data.erase(found);
}

bool Tftptransferlist::transferidfree(std::int32_t id)
{
    std::lock_guard guard(lock);
    return std::none_of(data.begin(), data.end(), [id](const Tftptransferdata& e) { return e.id == id; });
}

void Tftptransferlist::transferrows(std::vector<std::string>& lines)
{
    std::lock_guard guard(lock);
    lines.clear();
    lines.reserve(data.size());
    for (const Tftptransferdata& e : data) {
        // Bytes per second since the stream opened: 5,000,000 bytes after 2000 ms gives 2,500,000.
        // It is truncated below, so less than 1 byte/s counts as 0 and gives "-".
        const double speed = e.elapsed > 0 && e.pos > 0 ? static_cast<double>(e.pos) / (e.elapsed / 1000.0) : 0;
        const auto whole_speed = static_cast<std::int64_t>(speed);
        const std::int64_t left = e.size - e.pos;
        const std::string time_left = left > 0 && whole_speed > 0 ? common::formatduration(left / whole_speed) : "-";
        lines.push_back(e.user + " (" + e.address + ")||" + e.filename + "||" + common::formatsize(e.pos) + "||" +
                        common::formatsize(e.size) + "||" + common::formatsize(whole_speed) + "/s||" + time_left + "||");
    }
}

std::vector<Tftptransferdata> Tftptransferlist::items()
{
    std::lock_guard guard(lock);
    return data;
}

int Tftptransferlist::count()
{
    std::lock_guard guard(lock);
    return static_cast<int>(data.size());
}

}  // namespace korvel::ftp::policy
