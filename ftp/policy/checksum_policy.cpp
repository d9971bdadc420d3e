#include "ftp/policy/checksum_policy.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "accounts/account_store.hpp"
#include "ftp/policy/checksum_cache.hpp"
#include "logging/log_buffer.hpp"

namespace korvel::ftp::policy {

using engine::TFtpCtrlSocket;
using engine::TFtpServer;
using logging::addsystemlog;

namespace {

// A plain value rather than an optional: GCC's optimiser takes the fields of an engaged optional
// read after its check for "maybe uninitialised".
struct FileState {
    bool regular = false;  // false: no regular file at the path
    std::int64_t size = 0;
    common::TDateTime time = 0;
};

// Size and modification time (to the millisecond) of a regular file.
FileState file_state(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    const std::chrono::system_clock::time_point modified(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
    return FileState{true, static_cast<std::int64_t>(st.st_size), common::to_tdatetime(modified)};
}

// A path that could not stand on one line of the cache file is never cached.
bool storable_path(const std::string& path) { return path.find_first_of("\r\n") == std::string::npos; }

}  // namespace

bool checksum_covers_whole_file(std::int64_t start, std::int64_t end, std::int64_t size)
{
    // The engine hashes from 0 when the start lies at or beyond the end, and to the end when the
    // end is 0 or beyond it. A range from a later start to the end is not the file's checksum.
    if (start >= size) start = 0;
    if (end == 0 || end > size) end = size;
    return start == 0 && end == size;
}

ChecksumPolicy::ChecksumPolicy(SharedLists lists) : lists_(lists) {}

void ChecksumPolicy::assign(TFtpServer& server)
{
    server.OnCalculateMd5 = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& sum, bool& a) {
        OnCalculateMd5(s, c, p, sum, a);
    };
    server.OnCalculateCrc = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& sum, bool& a) {
        OnCalculateCrc(s, c, p, sum, a);
    };
    server.OnMd5Calculated = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& p, const std::string& sum) {
        OnMd5Calculated(s, c, p, sum);
    };
    server.OnCrcCalculated = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& p, const std::string& sum) {
        OnCrcCalculated(s, c, p, sum);
    };
}

void ChecksumPolicy::OnCalculateMd5(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, std::string& md5_sum,
                                    bool& allowed)
{
    // A refused request neither reads the cache nor logs: the engine refuses it.
    if (!allowed) return;
    lookup(client, file_path, md5_sum, true);
}

void ChecksumPolicy::OnCalculateCrc(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, std::string& crc,
                                    bool& allowed)
{
    if (!allowed) return;
    lookup(client, file_path, crc, false);
}

void ChecksumPolicy::OnMd5Calculated(TFtpServer&, TFtpCtrlSocket& client, const std::string& file_path,
                                     const std::string& md5_sum)
{
    update(client, file_path, md5_sum, true);
}

void ChecksumPolicy::OnCrcCalculated(TFtpServer&, TFtpCtrlSocket& client, const std::string& file_path,
                                     const std::string& crc)
{
    update(client, file_path, crc, false);
}

void ChecksumPolicy::lookup(TFtpCtrlSocket& client, const std::string& path, std::string& sum, bool md5)
{
    auto& cache = lists_.checksums;
    const auto state = file_state(path);
    std::lock_guard guard(cache.Lock);
    std::optional<std::string> found;
    if (state.regular) found = cache.cachelookup(path, state.size, state.time, md5 ? ChecksumKindWord::MD5 : ChecksumKindWord::CRC);
    if (found) {
        // An entry without this kind's sum still counts as found: the engine then computes it.
        sum = *found;
        const std::string key = client.ClientKey();
        addsystemlog(session_prefix(lists_.accounts, key) + ", " + client.UserName() + "> " + (md5 ? "MD5" : "CRC") +
                     " from cache " + path);
    } else if (md5) {
        sum.clear();
    }
}

void ChecksumPolicy::update(TFtpCtrlSocket& client, const std::string& path, const std::string& sum, bool md5)
{
    auto& cache = lists_.checksums;
    const std::string word = md5 ? "MD5" : "CRC";
    const std::string key = client.ClientKey();
    const auto line = [&](const std::string& text) {
        addsystemlog(session_prefix(lists_.accounts, key) + ", " + client.UserName() + "> " + text);
    };
    const bool renamed = client.CurCmdType == engine::cmd::RNTO;
    // Only a new sum needs the file's state (a deleted file would cost a failing stat per DELE);
    // it is read before the lock.
    const FileState state = renamed || sum.empty() ? FileState{} : file_state(path);
    std::lock_guard guard(cache.Lock);

    if (renamed) {
        // The file kept its content under a new name: so does its entry.
        if (TChecksumCacheItem* item = cache.item(cache.cachefind(client.FromFileName))) {
            item->Filename = path;
            line("Remamed " + client.FromFileName + " in " + word + " cache");
        }
        return;
    }

    const int index = cache.cachefind(path);
    if (sum.empty()) {
        if (index >= 0) {
            cache.cacheremove(index);
            line("Removed " + path + " from " + word + " cache");
        }
        return;
    }
    // Only a whole existing file's checksum is worth keeping.
    if (!state.regular || !checksum_covers_whole_file(client.HashStartPos, client.HashEndPos, state.size)) return;
    if (TChecksumCacheItem* item = cache.item(index)) {
        std::string& field = md5 ? item->MD5 : item->Crc;
        std::string& other = md5 ? item->Crc : item->MD5;
        const bool content_changed = item->Size != state.size || item->DateTime != state.time;
        if (content_changed) other.clear();  // it belonged to the file's earlier content
        item->Size = state.size;
        item->DateTime = state.time;
        field = sum;
        line("Updated " + path + " in " + word + " cache");
        return;
    }
    if (!storable_path(path)) return;
    TChecksumCacheItem item;
    item.Filename = path;
    item.Size = state.size;
    item.DateTime = state.time;
    (md5 ? item.MD5 : item.Crc) = sum;
    cache.append(std::move(item));
    cache.cachetrim();
    line("Added " + path + " to " + word + " cache");
}

}  // namespace korvel::ftp::policy
