#pragma once
// The server statistics: connections, logged-in sessions and bytes moved to and from files,
// counted since program start ("run" counters, never stored) and since the user last cleared them
// (the stored counters of "KorvelFtpServer.STAT"), and the share of time the FTP server has been
// online since the online clock was last restarted.
//
// One object, created by the program at start and passed by reference. Every operation holds the
// object's own lock for its whole duration (file reads and writes included) and takes no other
// lock; any thread may call. Times are TDateTime (local time); the clock is injectable for tests.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/datetime.hpp"
#include "logging/statistics_file.hpp"

namespace korvel::logging {

// Values of the statistics, copied under the lock in one go.
struct StatisticsSnapshot {
    std::int64_t runconnections = 0;
    std::int32_t runsessions = 0;
    std::int64_t runbytesread = 0;
    std::int64_t runbyteswritten = 0;
    StoredStatistics stored;
    double onlinepercent = 0;
};

// One row of the About tab: label, value since program start, value since the last reset.
struct StatisticsRow {
    std::string label;
    std::string since_start;
    std::string since_reset;
    bool operator==(const StatisticsRow&) const = default;
};

class Statistics {
public:
    using Clock = std::function<common::TDateTime()>;
    // Days after `lastsaved` when the display tick saves the file again (half an hour).
    static constexpr double kSaveInterval = 1.0 / 48.0;

    explicit Statistics(Clock clock = common::now_tdatetime);

    void stats_addconnection();
    void stats_addsession();
    void stats_addbytesread(std::int64_t count);     // a negative count is ignored
    void stats_addbyteswritten(std::int64_t count);
    void stats_setonline(bool online);                 // the engine's start and stop events
    void stats_clearrun();                             // the four run counters to 0
    // Clears the stored counters and sets `reset` to now; with online also restarts the online
    // clock (totalonline 0, onlinestarted now) and ends the current online period (started 0).
    void stats_reset(bool online);

    // Reads "<folder>KorvelFtpServer.STAT" over the current values; false when the file is
    // missing or a value is missing or unreadable (the values before it are kept). An online
    // period left open by a run that ended without going offline is closed at its last save.
    bool stats_load(const std::string& folder);
    // Writes the file with lastsaved = now, replacing the old one whole; false on failure
    // (nothing else changes, so the next due check tries again).
    bool stats_save(const std::string& folder);
    // The display tick's check: saves when more than half an hour passed since `lastsaved`
    // (at once when it is 0). True when a save was due and succeeded.
    bool stats_saveifdue(const std::string& folder);

    std::int64_t stats_runconnections() const;
    std::int32_t stats_runsessions() const;
    std::int64_t stats_runbytesread() const;
    std::int64_t stats_runbyteswritten() const;
    std::int64_t stats_totalconnections() const;
    std::int32_t stats_totalsessions() const;
    std::int64_t stats_totalbytesread() const;
    std::int64_t stats_totalbyteswritten() const;
    common::TDateTime stats_resettime() const;
    common::TDateTime stats_lastsaved() const;
    double stats_onlinepercent() const;  // 0..100 (0 before the clock ever started)

    StatisticsSnapshot snapshot() const;
    // The About tab's rows; fstarttime is when the engine last started (0: stopped).
    std::vector<StatisticsRow> stats_rows(common::TDateTime fstarttime) const;

private:
    double onlinepercent_locked(common::TDateTime now) const;

    mutable std::mutex lock_;
    Clock clock_;
    std::int64_t runconnections_ = 0;
    std::int32_t runsessions_ = 0;
    std::int64_t runbytesread_ = 0;
    std::int64_t runbyteswritten_ = 0;
    StoredStatistics stored_;
};

}  // namespace korvel::logging
