#pragma once
// The list of running transfers (the main window's "File Transfers" tab): one entry per transfer
// stream that has moved data, added at its first read or write and removed when the engine
// releases the stream.
//
// One Tftptransferlist for the program, created empty at start. Every operation takes `lock` for
// its whole run and takes no other lock; callable from any thread (the streams update it on the
// network threads and workers, the window copies rows from it every 2 seconds).

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::ftp::policy {

struct Tftptransferdata {
    std::int32_t id = 0;
    std::string user;
    std::string address;     // client key
    std::string filename;    // the file actually open (a safe upload's temporary file)
    std::int64_t size = 0;
    std::int64_t pos = 0;
    std::uint32_t elapsed = 0;  // milliseconds since the stream opened
    bool operator==(const Tftptransferdata&) const = default;
};

class Tftptransferlist {
public:
    // Sets size, position and elapsed time of the entry with this id, or appends a new entry.
    void transferupdate(std::string_view address, std::string_view user, std::string_view filename, std::int32_t id,
                        std::uint32_t elapsed, std::int64_t size, std::int64_t pos);
    void transferremove(std::int32_t id);       // the first entry with this id
    bool transferidfree(std::int32_t id);       // no entry has this id
    // One line per entry, columns joined by "||" and a final "||":
    // "user (address)||filename||pos||size||speed/s||time left||" (sizes as formatsize, time left
    // as formatduration, "-" when it cannot be told, as for an upload whose size grows with it).
    void transferrows(std::vector<std::string>& lines);
    std::vector<Tftptransferdata> items();      // a copy, for views and tests
    int count();

private:
    std::mutex lock;
    std::vector<Tftptransferdata> data;
};

}  // namespace korvel::ftp::policy
