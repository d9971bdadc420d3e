#pragma once
// Domain aliases: host-name patterns (wildcards * and ?) that give a client announcing a matching
// host a different root directory at login, each with a small login statistic.
// One TDomainRecord for the program; every operation takes `Lock` for its whole run (re-entrant:
// operations call domainalias_find inside it). Callable from any thread. Times are TDateTime;
// operations that stamp or compare times take "now" so tests can fake the clock.
//
// File FtpDomainAliases.LST: one line per alias, CR LF, no header, each field followed by ";":
//   host;root;statreset;connections;sessions;bytesread;byteswritten;
// statreset in the data files' fixed form "yyyy-mm-dd hh:nn:ss" (common/datetime). A line whose
// date or counters do not read as such loads like a line without them (reset now, counters 0).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"

namespace korvel::protection {

struct tdomainaliasdata {
    std::string host;                   // pattern, matched ignoring letter case
    std::string root;
    common::TDateTime statreset = 0;
    std::int64_t connections = 0;       // stored and reset; nothing counts it
    std::int64_t sessions = 0;          // logins that announced a matching host
    std::int64_t bytesread = 0;         // stored and reset; nothing counts it
    std::int64_t byteswritten = 0;      // stored and reset; nothing counts it
};

class TDomainRecord {
public:
    static constexpr const char* kFileName = "FtpDomainAliases.LST";
    static constexpr double kSaveDelayDays = 10.0 / (24 * 60);

    // Appends the aliases of folder + file (the list is not cleared); Changed = 0. False when the
    // file is missing or cannot be read (the list is then unchanged).
    bool domainalias_load(const std::filesystem::path& folder, common::TDateTime now = common::now_tdatetime());
    // Copies the file to ".bak", writes the list (temporary file + rename); Changed = 0.
    // False when the file cannot be written; Changed then stays, so a later attempt retries.
    bool domainalias_save(const std::filesystem::path& folder);
    // Saves when a change older than ten minutes is unsaved; true when it saved.
    bool domainalias_saveifdue(const std::filesystem::path& folder, common::TDateTime now = common::now_tdatetime());

    // The first alias whose pattern matches the host ignoring case; an IPv6 host (bare or in "[]")
    // matches only an alias that is the same IPv6 address. -1 when none.
    int domainalias_find(std::string_view host);
    bool domainalias_getroot(std::string_view host, std::string& root);
    void domainalias_addsession(std::string_view host, common::TDateTime now = common::now_tdatetime());
    bool domainalias_add(std::string_view host, std::string_view root, common::TDateTime now = common::now_tdatetime());
    bool domainalias_delete(std::string_view host, common::TDateTime now = common::now_tdatetime());
    bool domainalias_set(int index, std::string_view host, std::string_view root,
                         common::TDateTime now = common::now_tdatetime());
    bool domainalias_get(int index, std::string& host, std::string& root);
    // Lines "host||root||" or, with averages, "host||root||<per day>||<per week>||<per month>||".
    void domainalias_list(std::vector<std::string>& lines, bool withaverages,
                          common::TDateTime now = common::now_tdatetime());
    void domainalias_resetstats(std::string_view host, common::TDateTime now = common::now_tdatetime());
    common::TDateTime domainalias_changed();

    std::vector<tdomainaliasdata> items();  // a copy, for tests and views
    int count();

private:
    void touch(common::TDateTime now);

    std::recursive_mutex Lock;
    std::vector<tdomainaliasdata> Item;
    common::TDateTime Changed = 0;
};

// One file line read into an alias (statreset = now and zero counters when the line lacks them).
tdomainaliasdata parse_domainalias_line(std::string_view line, common::TDateTime now);
std::string format_domainalias_line(const tdomainaliasdata& alias);

}  // namespace korvel::protection
