/*
 * Keeps the checksum entries in one vector, oldest first, and reads or writes them as a profile
 * file; each method takes the recursive Lock, so a caller already holding it may still call them.
 * A hit far from the end moves there, so cachetrim, which cuts from the front, drops the entries
 * that have gone longest without such a move.
 */
#include "ftp/policy/checksum_cache.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/ini_file.hpp"
#include "common/number_format.hpp"

namespace korvel::ftp::policy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSection = "FTPServer";

// Builds an entry's key from its index and field, as 3 and "Filename" give "3Filename".
std::string key(std::size_t index, std::string_view word) { return std::to_string(index) + std::string(word); }

// The number of entries to read: the stored count, but never beyond the highest entry the file
// has a key for (a damaged count must not make up thousands of entries).
std::size_t stored_entries(const common::IniFile& file)
{
    const long long count = file.get_int(kSection, "Count", 0);
    if (count <= 0) return 0;
    std::size_t present = 0;
    for (const std::string& name : file.keys(kSection)) {
        std::size_t index = 0;
        // Only names that start with digits and go on with more text count, and only for indexes
        // below the stored count: with Count 5 and keys up to "2FileMd5", three entries are read,
        // while a bare "7" or "Count" is skipped.
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
        if (error == std::errc{} && end != name.data() + name.size() && index < static_cast<unsigned long long>(count))
            present = std::max(present, index + 1);
    }
    return present;
}

}  // namespace

bool TChecksumCache::cacheload(const fs::path& folder)
{
    std::lock_guard guard(Lock);
    const fs::path path = folder / kFileName;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    const auto file = common::IniFile::load(path);
    if (!file) return false;
    const std::size_t count = stored_entries(*file);
    // The entries are built apart and moved in at the end; a field whose key is missing keeps its
    // default.
    std::vector<TChecksumCacheItem> items(count);
    for (std::size_t i = 0; i < count; ++i) {
        TChecksumCacheItem& item = items[i];
        item.Filename = file->get_string(kSection, key(i, "Filename"), "");
        item.Size = file->get_int(kSection, key(i, "Filesize"), 0);
        const auto date = common::parse_decimal(file->get_string(kSection, key(i, "Filedate"), "0"));
        // A date that does not parse or is not finite reads as 0.
        item.DateTime = date && std::isfinite(*date) ? *date : 0;
        item.Crc = file->get_string(kSection, key(i, "FileCrc"), "");
        item.MD5 = file->get_string(kSection, key(i, "FileMd5"), "");
    }
    Item = std::move(items);
    return true;
}

bool TChecksumCache::cachesave(const fs::path& folder)
{
    std::lock_guard guard(Lock);
    const fs::path path = folder / kFileName;
    // Updating the loaded file keeps whatever other keys it holds; a missing or unreadable one
    // starts empty.
    common::IniFile file = common::IniFile::load(path).value_or(common::IniFile{});
    file.set_int(kSection, "Count", static_cast<long long>(Item.size()));
    for (std::size_t i = 0; i < Item.size(); ++i) {
        const TChecksumCacheItem& item = Item[i];
        file.set(kSection, key(i, "Filename"), item.Filename);
        file.set_int(kSection, key(i, "Filesize"), item.Size);
        file.set(kSection, key(i, "Filedate"), common::format_roundtrip(item.DateTime));
        file.set(kSection, key(i, "FileCrc"), item.Crc);
        file.set(kSection, key(i, "FileMd5"), item.MD5);
    }
    return file.save(path);
}

int TChecksumCache::cachefind(std::string_view path)
{
    std::lock_guard guard(Lock);
    for (std::size_t i = 0; i < Item.size(); ++i)
        if (Item[i].Filename == path) return static_cast<int>(i);
    return -1;
}

std::optional<std::string> TChecksumCache::cachelookup(std::string_view path, std::int64_t size,
                                                       common::TDateTime time, ChecksumKindWord kind)
{
    std::lock_guard guard(Lock);
    const auto found = std::find_if(Item.begin(), Item.end(), [&](const TChecksumCacheItem& item) {
        return item.Filename == path && item.Size == size && item.DateTime == time;
    });
    if (found == Item.end()) return std::nullopt;
    std::string sum = kind == ChecksumKindWord::MD5 ? found->MD5 : found->Crc;
    // Recent entries stay where they are; an older hit becomes the most recent.
    if (Item.end() - found > kKeepRecent) std::rotate(found, found + 1, Item.end());
    return sum;
}

bool TChecksumCache::cacheremove(int index)
{
    std::lock_guard guard(Lock);
    if (index < 0 || static_cast<std::size_t>(index) >= Item.size()) return false;
    Item.erase(Item.begin() + index);
    return true;
}

void TChecksumCache::cachetrim()
{
    std::lock_guard guard(Lock);
    // With 130 entries the first two are erased and 128 remain.
    if (Item.size() > static_cast<std::size_t>(kMaxCount))
        Item.erase(Item.begin(), Item.begin() + static_cast<std::ptrdiff_t>(Item.size() - kMaxCount));
}

void TChecksumCache::append(TChecksumCacheItem item)
{
    std::lock_guard guard(Lock);
    Item.push_back(std::move(item));
}

TChecksumCacheItem* TChecksumCache::item(int index)
{
    std::lock_guard guard(Lock);
    if (index < 0 || static_cast<std::size_t>(index) >= Item.size()) return nullptr;
    // The pointer goes stale when append or cacheremove changes the vector.
    return &Item[static_cast<std::size_t>(index)];
}

std::vector<TChecksumCacheItem> TChecksumCache::items()
{
    std::lock_guard guard(Lock);
    // Returns a copy made under the lock, so the caller may read it after the lock is released.
    return Item;
}

int TChecksumCache::count()
{
    std::lock_guard guard(Lock);
    return static_cast<int>(Item.size());
}

}  // namespace korvel::ftp::policy
