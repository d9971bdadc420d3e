#include "logging/statistics.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/file_replace.hpp"
#include "common/number_format.hpp"

namespace korvel::logging {

namespace {

// Counters saturate: an increase whose result would reach the type's maximum is skipped.
template <class T>
void add_saturating(T& value, T amount)
{
    if (amount <= 0 || value >= std::numeric_limits<T>::max() - amount) return;
    value += amount;
}

std::filesystem::path statistics_path(const std::string& folder)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + std::string(kStatisticsFileName);
}

}  // namespace

Statistics::Statistics(Clock clock) : clock_(std::move(clock)) {}

void Statistics::stats_addconnection()
{
    std::lock_guard guard(lock_);
    add_saturating<std::int64_t>(runconnections_, 1);
    add_saturating<std::int64_t>(stored_.connections, 1);
}

void Statistics::stats_addsession()
{
    std::lock_guard guard(lock_);
    add_saturating<std::int32_t>(runsessions_, 1);
    add_saturating<std::int32_t>(stored_.sessions, 1);
}

void Statistics::stats_addbytesread(std::int64_t count)
{
    std::lock_guard guard(lock_);
    add_saturating(runbytesread_, count);
    add_saturating(stored_.bytesread, count);
}

void Statistics::stats_addbyteswritten(std::int64_t count)
{
    std::lock_guard guard(lock_);
    add_saturating(runbyteswritten_, count);
    add_saturating(stored_.byteswritten, count);
}

void Statistics::stats_setonline(bool online)
{
    std::lock_guard guard(lock_);
    const common::TDateTime now = clock_();
    if (online) {
        if (stored_.onlinestarted == 0) {
            stored_.onlinestarted = now;
            stored_.totalonline = 0;
        }
        // A second engine of the same start sequence (TLS on its own port) joins the period
        // the first one opened.
        if (stored_.started == 0) stored_.started = now;
        return;
    }
    if (stored_.started > 0) {
        stored_.totalonline += std::max(0.0, now - stored_.started);
        stored_.lastsaved = 0;  // the display tick saves at once
    }
    stored_.started = 0;
}

void Statistics::stats_clearrun()
{
    std::lock_guard guard(lock_);
    runconnections_ = 0;
    runsessions_ = 0;
    runbytesread_ = 0;
    runbyteswritten_ = 0;
}

void Statistics::stats_reset(bool online)
{
    std::lock_guard guard(lock_);
    const common::TDateTime now = clock_();
    stored_.connections = 0;
    stored_.sessions = 0;
    stored_.bytesread = 0;
    stored_.byteswritten = 0;
    stored_.reset = now;
    if (online) {
        stored_.totalonline = 0;
        stored_.onlinestarted = now;
        stored_.started = 0;
    }
}

bool Statistics::stats_load(const std::string& folder)
{
    std::lock_guard guard(lock_);
    const auto text = read_whole_file(statistics_path(folder));
    if (!text) return false;
    const common::TDateTime started_before = stored_.started;
    const bool complete = parse_statistics_file(*text, stored_);
    if (stored_.started != 0 && stored_.started != started_before) {
        // The run that wrote the file ended without going offline (it was killed). Its online
        // period is known up to its last save; the time the program was down is not online
        // time. Closing the period here, rather than at the next engine start, also keeps a run
        // that never starts the engine (or saves before starting it) from counting as online.
        // Without the whole file the end of that period is unknown, and it is not counted.
        if (complete && stored_.lastsaved > stored_.started)
            stored_.totalonline += stored_.lastsaved - stored_.started;
        stored_.started = 0;
        stored_.lastsaved = 0;  // the folded online time reaches the file at the next tick
    }
    return complete;
}

bool Statistics::stats_save(const std::string& folder)
{
    std::lock_guard guard(lock_);
    StoredStatistics values = stored_;
    values.lastsaved = clock_();
    if (!common::write_file_replacing(statistics_path(folder), format_statistics_file(values))) return false;
    stored_.lastsaved = values.lastsaved;
    return true;
}

bool Statistics::stats_saveifdue(const std::string& folder)
{
    {
        std::lock_guard guard(lock_);
        const common::TDateTime now = clock_();
        // A clock set back before the last save must not hold saving off until it catches up.
        const bool due = now - stored_.lastsaved > kSaveInterval || now < stored_.lastsaved;
        if (!due) return false;
    }
    return stats_save(folder);
}

std::int64_t Statistics::stats_runconnections() const { std::lock_guard g(lock_); return runconnections_; }
std::int32_t Statistics::stats_runsessions() const { std::lock_guard g(lock_); return runsessions_; }
std::int64_t Statistics::stats_runbytesread() const { std::lock_guard g(lock_); return runbytesread_; }
std::int64_t Statistics::stats_runbyteswritten() const { std::lock_guard g(lock_); return runbyteswritten_; }
std::int64_t Statistics::stats_totalconnections() const { std::lock_guard g(lock_); return stored_.connections; }
std::int32_t Statistics::stats_totalsessions() const { std::lock_guard g(lock_); return stored_.sessions; }
std::int64_t Statistics::stats_totalbytesread() const { std::lock_guard g(lock_); return stored_.bytesread; }
std::int64_t Statistics::stats_totalbyteswritten() const { std::lock_guard g(lock_); return stored_.byteswritten; }
common::TDateTime Statistics::stats_resettime() const { std::lock_guard g(lock_); return stored_.reset; }
common::TDateTime Statistics::stats_lastsaved() const { std::lock_guard g(lock_); return stored_.lastsaved; }

double Statistics::stats_onlinepercent() const
{
    std::lock_guard guard(lock_);
    return onlinepercent_locked(clock_());
}

double Statistics::onlinepercent_locked(common::TDateTime now) const
{
    if (stored_.onlinestarted == 0) return 0;
    const double elapsed = now - stored_.onlinestarted;
    if (elapsed <= 0) return 0;
    double online = stored_.totalonline;
    if (stored_.started > 0) online += now - stored_.started;
    return std::clamp(online / elapsed * 100.0, 0.0, 100.0);
}

StatisticsSnapshot Statistics::snapshot() const
{
    std::lock_guard guard(lock_);
    return {runconnections_, runsessions_, runbytesread_, runbyteswritten_, stored_,
            onlinepercent_locked(clock_())};
}

std::vector<StatisticsRow> Statistics::stats_rows(common::TDateTime fstarttime) const
{
    const common::TDateTime now = clock_();
    const StatisticsSnapshot s = snapshot();
    using common::formatsize;
    return {
        {"Online:", fstarttime == 0 ? "Stopped" : common::formathms(now - fstarttime),
         common::format_display_datetime(s.stored.reset)},
        {"", "", common::format_decimal(s.onlinepercent, 1) + "%"},
        {"Connections:", std::to_string(s.runconnections), std::to_string(s.stored.connections)},
        {"Sessions:", std::to_string(s.runsessions), std::to_string(s.stored.sessions)},
        {"Downloaded:", formatsize(s.runbytesread), formatsize(s.stored.bytesread)},
        {"Uploaded:", formatsize(s.runbyteswritten), formatsize(s.stored.byteswritten)},
    };
}

}  // namespace korvel::logging
