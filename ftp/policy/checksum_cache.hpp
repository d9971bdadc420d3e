#pragma once
// The checksum cache: the last MD5 and CRC results of the checksum commands, keyed by the file's
// physical path, size and modification time, so that an unchanged file is not read again. Kept
// across runs in "Checksum.CACHE" in the data folder.
//
// One TChecksumCache for the program. Every operation takes `Lock` (re-entrant); a caller that
// runs several operations as one step (the checksum hooks) holds `Lock` around them. Lock order:
// the cache lock comes before the account and log locks (the hooks log while holding it), never
// after them. Callable from any thread.
//
// File "Checksum.CACHE" (profile format), section "FTPServer": `Count`, then per entry i the keys
// "<i>Filename", "<i>Filesize", "<i>Filedate" (the modification time as a TDateTime with ",",
// written so that it reads back exactly), "<i>FileCrc", "<i>FileMd5". Rewritten in place without
// a backup; keys of higher indexes from an earlier, longer save stay and are ignored.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"

namespace korvel::ftp::policy {

struct TChecksumCacheItem {
    std::string Filename;          // physical path, compared exactly
    std::int64_t Size = 0;         // bytes, when the checksum was made
    common::TDateTime DateTime = 0;  // modification time then
    std::string Crc;               // empty: none computed
    std::string MD5;               // empty: none computed
    bool operator==(const TChecksumCacheItem&) const = default;
};

enum class ChecksumKindWord { MD5, CRC };

class TChecksumCache {
public:
    static constexpr const char* kFileName = "Checksum.CACHE";
    static constexpr int kMaxCount = 128;
    // A hit moves its entry to the end unless it is among this many most recent entries.
    static constexpr int kKeepRecent = 31;

    // folder + "Checksum.CACHE", when it exists, replaces the entries in file order (no trimming).
    // The stored count is bounded by the highest entry the file has keys for. False when there is
    // no such file or it cannot be read (the entries stay as they were).
    bool cacheload(const std::filesystem::path& folder);
    // Writes the count and every entry; false when the file cannot be written.
    bool cachesave(const std::filesystem::path& folder);

    int cachefind(std::string_view path);  // the first entry of that name; -1 when none
    // The stored checksum of that kind (possibly empty) of the first entry matching path, size and
    // time exactly; a hit far from the end moves to the end. nullopt on a miss.
    std::optional<std::string> cachelookup(std::string_view path, std::int64_t size, common::TDateTime time,
                                           ChecksumKindWord kind);
    bool cacheremove(int index);  // false outside the list
    void cachetrim();             // drops the oldest entries beyond kMaxCount

    // ---- for the hooks (call with `Lock` held) and views ----
    void append(TChecksumCacheItem item);
    TChecksumCacheItem* item(int index);  // nullptr outside the list; valid while `Lock` is held
    std::vector<TChecksumCacheItem> items();  // a copy, oldest first
    int count();

    std::recursive_mutex Lock;

private:
    std::vector<TChecksumCacheItem> Item;  // oldest first
};

}  // namespace korvel::ftp::policy
