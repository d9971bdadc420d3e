/*
 * Keeps a locked list of monitored files with, per file, a count, the last time and client, an
 * average per day and a count for today, and stores it in an INI file. Counting looks the name up
 * with sametext, adds a missing one when the caller asks, skips a repeat by the same client within
 * kRepeatWindow unless CountAll is set, and recomputes the averages. Every change sets Updated,
 * which specialfiles_takeupdated reports once and clears. Loading replaces the whole list from the
 * file or its backup; after a failed load every save is refused, so an unread file is never
 * overwritten.
 */
#include "logging/monitored_files.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "common/ini_file.hpp"
#include "common/number_format.hpp"
#include "common/text.hpp"

namespace korvel::logging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainSection = "specialfiles";
constexpr std::string_view kItemPrefix = "specialfile";
constexpr std::string_view kReadFailed = "readfailed";

// floor drops the time of day: 100.75 and 100.2 both give day 100.
common::TDateTime day_of(common::TDateTime when) { return std::floor(when); }

std::string item_section(std::size_t index) { return std::string(kItemPrefix) + std::to_string(index); }

// Values past the int32 range are clamped: a stored 5000000000 reads as 2147483647.
std::int32_t read_int32(const common::IniFile& file, std::string_view section, std::string_view key)
{
    const long long value = file.get_int(section, key, 0);
    return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

// A missing, unparsable or non-finite value (inf, nan) reads as 0.
double read_fraction(const common::IniFile& file, std::string_view section, std::string_view key)
{
    const auto text = file.get(section, key);
    if (!text) return 0;
    const auto value = common::parse_decimal(*text);
    return value && std::isfinite(*value) ? *value : 0;
}

// The number of item sections to read: the stored count, but never beyond the highest item
// section the file holds (a damaged count must not make up thousands of items).
std::size_t stored_items(const common::IniFile& file)
{
    // A missing, zero or negative count yields no items, whatever sections the file holds.
    const long long count = file.get_int(kMainSection, "specialfiles", 0);
    if (count <= 0) return 0;
    std::size_t present = 0;
    for (const std::string& name : file.sections()) {
        if (name.size() <= kItemPrefix.size() || !common::sametext(name.substr(0, kItemPrefix.size()), kItemPrefix, true))
            continue;
        std::size_t index = 0;
        const char* first = name.data() + kItemPrefix.size();
        const auto [end, error] = std::from_chars(first, name.data() + name.size(), index);
        // Only a full number after the prefix that is below the count counts. With count 3 and
        // sections specialfile0 and specialfile2 the result is 3, and the absent specialfile1
        // reads with default values; a section specialfile5 would be ignored.
        if (error == std::errc{} && end == name.data() + name.size() && index < static_cast<unsigned long long>(count))
            present = std::max(present, index + 1);
    }
    return present;
}

// A name that could not stand on one line of the file is never listed.
bool storable_name(std::string_view name)
{
    // Empty names and names holding CR or LF are refused.
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; });
}

}  // namespace

TSpecialFile::TSpecialFile() = default;

int TSpecialFile::find(std::string_view filename) const
{
    // Linear search; the first match wins, and -1 means none.
    for (std::size_t i = 0; i < Item.size(); ++i)
        if (common::sametext(Item[i].filename, filename, true)) return static_cast<int>(i);
    return -1;
}

// Callers hold Lock; the new item goes to the end with its start day set from now.
void TSpecialFile::add_locked(std::string_view filename, common::TDateTime now)
{
    TSpecialfiledata item;
    item.filename = std::string(filename);
    item.starttime = now;
    item.today = day_of(now);
    Item.push_back(std::move(item));
    Updated = true;
}

bool TSpecialFile::specialfiles_count(std::string_view filename, std::string_view client, bool addmissing,
                                      common::TDateTime now)
{
    std::lock_guard guard(Lock);
    int index = find(filename);
    // A missing name is added only when the caller passes addmissing and the name can be stored;
    // the new item's index is then the last one.
    if (index < 0 && addmissing && storable_name(filename)) {
        add_locked(filename, now);
        index = static_cast<int>(Item.size()) - 1;
    }
    if (index < 0) return false;
    TSpecialfiledata& item = Item[static_cast<std::size_t>(index)];
    // The same client again within the hour counts once; a clock set back is no repeat.
    const double since = now - item.lasttime;
    // A negative since (a clock set back) always counts again.
    if (!CountAll && item.lastip == client && since >= 0 && since < kRepeatWindow) return false;
    // Both counters stop at the int32 maximum instead of overflowing.
    if (item.count < std::numeric_limits<std::int32_t>::max()) ++item.count;
    item.lasttime = now;
    item.lastip = std::string(client);
    // A starttime of 0 means none yet, so the first counted download sets it.
    if (item.starttime == 0) item.starttime = now;
    if (item.count > 0) {
        // Days run from starttime to today's day, truncated, at least 1: starttime 100.4 and now
        // 110.2 give 110 - 100.4 = 9.6, truncated to 9, so a count of 18 averages 2 per day; on
        // the start day the divisor is 1.
        const double days = std::max(1.0, std::trunc(std::fabs(day_of(now) - item.starttime)));
        item.avgperday = item.count / days;
    } else {
        // A count that is still 0 or below (loaded so) is used as the average unchanged.
        item.avgperday = item.count;
    }
    // The first count on a new day resets counttoday before counting, so it starts at 1.
    if (day_of(now) != item.today) {
        item.today = day_of(now);
        item.counttoday = 0;
    }
    if (item.counttoday < std::numeric_limits<std::int32_t>::max()) ++item.counttoday;
    Updated = true;
    return true;
}

bool TSpecialFile::specialfiles_add(std::string_view filename, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    // Refuses duplicates, as found by find, and names that could not be stored.
    if (!storable_name(filename) || find(filename) >= 0) return false;
    add_locked(filename, now);
    return true;
}

bool TSpecialFile::specialfiles_remove(std::string_view filename)
{
    std::lock_guard guard(Lock);
    const int index = find(filename);
    if (index < 0) return false;
    // Erasing shifts every later item down by one index.
    Item.erase(Item.begin() + index);
    Updated = true;
    return true;
}

bool TSpecialFile::specialfiles_reset(std::string_view filename, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    const int index = find(filename);
    if (index < 0) return false;
    TSpecialfiledata& item = Item[static_cast<std::size_t>(index)];
    // Reset keeps filename, starttime and avgperday; only the counts, last time and client go.
    item.count = 0;
    item.lasttime = 0;
    item.lastip.clear();
    item.today = day_of(now);
    item.counttoday = 0;
    Updated = true;
    return true;
}

void TSpecialFile::specialfiles_sort(SpecialFileColumn column)
{
    std::lock_guard guard(Lock);
    // Names and clients sort ascending, count and last time descending; stable_sort keeps the
    // earlier order among equal keys.
    const auto before = [column](const TSpecialfiledata& a, const TSpecialfiledata& b) {
        switch (column) {
        case SpecialFileColumn::filename: return a.filename < b.filename;
        case SpecialFileColumn::count: return a.count > b.count;
        case SpecialFileColumn::lasttime: return a.lasttime > b.lasttime;
        case SpecialFileColumn::lastip: return a.lastip < b.lastip;
        }
        // Reached only for a column value outside the listed ones, which then compare as equal.
        return false;
    };
    std::stable_sort(Item.begin(), Item.end(), before);
    Updated = true;
}

void TSpecialFile::specialfiles_rows(std::vector<std::string>& rows)
{
    std::lock_guard guard(Lock);
    rows.clear();
    rows.reserve(Item.size());
    for (const TSpecialfiledata& item : Item) {
        // Six fields, each followed by "||"; an unset last time, client or start date shows as
        // "-".
        std::string row = item.filename + "||" + std::to_string(item.count) + "||";
        row += (item.lasttime == 0 ? std::string("-") : common::format_display_datetime(item.lasttime)) + "||";
        row += (item.lastip.empty() ? std::string("-") : item.lastip) + "||";
        row += common::format_decimal(item.avgperday, 2) + " (" +
               (item.starttime == 0 ? std::string("-") : common::format_display_date(item.starttime)) + ")||";
        row += std::to_string(item.counttoday) + "||";
        rows.push_back(std::move(row));
    }
}

bool TSpecialFile::specialfiles_takeupdated()
{
    std::lock_guard guard(Lock);
    // Returns the old flag and clears it, so each batch of changes is reported once.
    return std::exchange(Updated, false);
}

void TSpecialFile::setcountall(bool value)
{
    std::lock_guard guard(Lock);
    CountAll = value;
}

bool TSpecialFile::getcountall()
{
    std::lock_guard guard(Lock);
    return CountAll;
}

void TSpecialFile::setaddmissingfiles(bool value)
{
    std::lock_guard guard(Lock);
    AddMissingFiles = value;
}

bool TSpecialFile::getaddmissingfiles()
{
    std::lock_guard guard(Lock);
    return AddMissingFiles;
}

bool TSpecialFile::specialfiles_load(const fs::path& folder)
{
    std::lock_guard guard(Lock);
    const fs::path path = folder / kFileName;
    std::error_code error;
    if (!fs::exists(path, error)) {
        // The backup a save left behind stands in for a lost main file.
        for (const char* suffix : {".bak", ".BAK"}) {
            fs::path backup = path;
            backup += suffix;
            if (fs::is_regular_file(backup, error)) {
                fs::copy_file(backup, path, fs::copy_options::overwrite_existing, error);
                break;
            }
        }
    }
    // No file at all counts as a successful load: an empty list with both options off.
    if (!fs::exists(path, error)) {
        Item.clear();
        CountAll = AddMissingFiles = false;
        Updated = true;
        load_failed_ = false;
        return true;
    }
    // A path that is not a regular file, or one that does not parse, marks the load failed and
    // leaves the list as it was.
    const auto file = fs::is_regular_file(path, error) ? common::IniFile::load(path) : std::nullopt;
    if (!file) {
        load_failed_ = true;
        return false;
    }
    // Items are read into a separate vector and swapped in whole, so a reader never sees half a
    // list.
    std::vector<TSpecialfiledata> items(stored_items(*file));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string section = item_section(i);
        TSpecialfiledata& item = items[i];
        // A missing filename or lastip reads as kReadFailed.
        item.filename = file->get_string(section, "filename", kReadFailed);
        item.count = read_int32(*file, section, "count");
        item.lasttime = read_fraction(*file, section, "lasttime");
        item.lastip = file->get_string(section, "lastip", kReadFailed);
        item.starttime = read_fraction(*file, section, "starttime");
        item.avgperday = read_fraction(*file, section, "avgperday");
        item.today = read_fraction(*file, section, "today");
        item.counttoday = read_int32(*file, section, "counttoday");
    }
    Item = std::move(items);
    CountAll = file->get_bool(kMainSection, "countall", false);
    AddMissingFiles = file->get_bool(kMainSection, "addmissingfiles", false);
    Updated = true;
    load_failed_ = false;
    return true;
}

bool TSpecialFile::specialfiles_save(const fs::path& folder)
{
    std::lock_guard guard(Lock);
    // A failed load blocks the save, so the file that could not be read is not replaced.
    if (load_failed_) return false;
    const fs::path path = folder / kFileName;
    // The backup uses the suffix that specialfiles_load falls back to when the main file is gone.
    common::backup_file(path, ".bak");
    // Updated in place: other sections (items of a longer earlier list) stay as they are.
    common::IniFile file = common::IniFile::load(path).value_or(common::IniFile{});
    file.set_bool(kMainSection, "countall", CountAll);
    file.set_bool(kMainSection, "addmissingfiles", AddMissingFiles);
    // Sections past the new count stay in the file, but stored_items ignores them, since only
    // indices below the count are read.
    file.set_int(kMainSection, "specialfiles", static_cast<long long>(Item.size()));
    for (std::size_t i = 0; i < Item.size(); ++i) {
        const std::string section = item_section(i);
        const TSpecialfiledata& item = Item[i];
        file.set(section, "filename", item.filename);
        file.set_int(section, "count", item.count);
        file.set(section, "lasttime", common::format_roundtrip(item.lasttime));
        file.set(section, "lastip", item.lastip);
        file.set(section, "starttime", common::format_roundtrip(item.starttime));
        file.set(section, "avgperday", common::format_roundtrip(item.avgperday));
        file.set(section, "today", common::format_roundtrip(item.today));
        file.set_int(section, "counttoday", item.counttoday);
    }
    return file.save(path);
}

// Returns a copy made under the lock, so the caller can use it while others change the list.
std::vector<TSpecialfiledata> TSpecialFile::items()
{
    std::lock_guard guard(Lock);
    return Item;
}

int TSpecialFile::count()
{
    std::lock_guard guard(Lock);
    return static_cast<int>(Item.size());
}

}  // namespace korvel::logging
