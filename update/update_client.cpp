/*
 * Builds the update client and runs its server requests. The constructor starts a one-loop I/O
 * pool and a worker thread that runs posted checks in order. start_check and
 * start_update_available claim fupdating and queue run_check on that thread. UpdateAvailable and
 * CheckForUpdate instead run it on the caller's thread. Each Retrieve* call connects, sends
 * header, command and argument lines, reads reply lines, then disconnects. The destructor sets
 * closing_, drops queued work, cancels the connection and joins the worker before stopping the
 * pool.
 */
#include "update/update_client.hpp"

#include "common/net/io_pool.hpp"
#include "common/text.hpp"
#include "platform/desktop.hpp"

#include "platform/folders.hpp"
#include "platform/version.hpp"
#include "update/update_protocol.hpp"

#include <system_error>

namespace korvel::update {
namespace {

// Falls back to "/tmp" when the system names no temporary folder. Either way the result ends with
// a separator.
std::string temporary_folder()
{
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    return platform::with_separator(error ? std::string("/tmp") : folder.string());
}

// Only empty actions are replaced; actions supplied by the caller are kept. Without a display, the
// default start_installer returns false, so offer_installer logs the failure. The default
// explore_folder does nothing in that case.
UpdateActions with_defaults(UpdateActions actions)
{
    if (!actions.start_installer)
        actions.start_installer = [](const std::filesystem::path& installer) {
            if (!platform::has_display()) return false;
            return platform::open_with_desktop(installer.string(), installer.parent_path().string());
        };
    if (!actions.explore_folder)
        actions.explore_folder = [](const std::filesystem::path& folder) {
            if (platform::has_display()) platform::open_with_desktop(folder.string());
        };
    if (!actions.end_program) actions.end_program = [] {};
    return actions;
}

}  // namespace

// The separator is added first so that InternetUpdate.ini is looked up inside the data folder.
// tempfolder stays empty, so the constructor picks the system's folder.
UpdateClientOptions program_update_options(const std::string& mainpath)
{
    UpdateClientOptions options;
    options.mainpath = platform::with_separator(mainpath);
    options.settings = read_update_settings(std::filesystem::path(options.mainpath) / kUpdateIniName);
    options.build = platform::version_info().build;
    return options;
}

// Members initialise in declaration order, so connection_ can use *pool_ and timeouts_.
UpdateClient::UpdateClient(UpdateClientOptions options)
    : settings_(std::move(options.settings)),
      fbuild(options.build),
      fmainpath(platform::with_separator(options.mainpath)),
      ftempfolder(options.tempfolder.empty() ? temporary_folder() : platform::with_separator(options.tempfolder)),
      timeouts_(options.timeouts),
      actions_(with_defaults(std::move(options.actions))),
      view_(options.view),
      pool_(std::make_unique<common::net::IoPool>(1, "update")),
      connection_(std::make_unique<UpdateConnection>(*pool_, timeouts_))
{
    // The loop runs before the worker exists, so a queued check finds its connection usable.
    pool_->start();
    worker_ = std::thread([this] { worker_loop(); });
}

UpdateClient::~UpdateClient()
{
    {
        std::lock_guard guard(queue_lock_);
        // closing_ is set under the queue lock, so the worker's wait predicate sees it and post
        // adds nothing after the clear.
        closing_ = true;
        queue_.clear();
    }
    queue_signal_.notify_all();
    // Cancelling ends a blocking read or write of a running check, which lets the join return.
    connection_->cancel();
    if (worker_.joinable()) worker_.join();
    // The connection's destructor closes it through the still-running loop. This is why the pool
    // stops last.
    connection_.reset();
    pool_->stop();
}

void UpdateClient::post(std::function<void()> work)
{
    {
        std::lock_guard guard(queue_lock_);
        // After closing starts, work is discarded silently.
        if (closing_) return;
        queue_.push_back(std::move(work));
    }
    queue_signal_.notify_one();
}

void UpdateClient::worker_loop()
{
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock guard(queue_lock_);
            queue_signal_.wait(guard, [this] { return closing_ || !queue_.empty(); });
            // Shutdown wins over work that is still queued.
            if (closing_) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // Work runs outside the lock, so post never waits for a running check.
        work();
    }
}

bool UpdateClient::start_check()
{
    // exchange returns the previous value, so a second caller sees true and gets false.
    // finish_check at the end of run_check clears fupdating again.
    if (closing_ || fupdating.exchange(true)) return false;
    fcheckforupdates = false;
    fupdateavailable = false;
    post([this] { run_check(); });
    return true;
}

void UpdateClient::start_update_available(std::function<void(bool available)> done)
{
    if (closing_ || fupdating.exchange(true)) {
        if (done) done(false);
        return;
    }
    // With fcheckforupdates set, run_check stops after comparing builds and downloads nothing.
    fcheckforupdates = true;
    post([this, done = std::move(done)] {
        run_check();
        // done runs on the worker thread after the check has finished.
        if (done) done(fupdateavailable);
    });
}

bool UpdateClient::UpdateAvailable()
{
    // A running check and "no update" both return false here.
    if (fupdating.exchange(true)) return false;
    fcheckforupdates = true;
    run_check();
    return fupdateavailable;
}

void UpdateClient::CheckForUpdate()
{
    if (fupdating.exchange(true)) return;
    run_check();
}

void UpdateClient::AddToUpdateLog(std::string_view AText)
{
    if (view_ == nullptr) return;
    // Every log line also becomes the caption under the progress bar.
    view_->add_log(common::format_display_time(common::now_tdatetime()), AText);
    view_->set_caption(AText);
}

void UpdateClient::log_unless(bool quiet, std::string_view text)
{
    if (!quiet) AddToUpdateLog(text);
}

void UpdateClient::progress(std::int64_t position, std::int64_t maximum)
{
    if (view_ != nullptr) view_->set_progress(position, maximum);
}

void UpdateClient::caption(std::string_view text)
{
    if (view_ != nullptr) view_->set_caption(text);
}

bool UpdateClient::YesResponse(std::string_view s, bool NoComments)
{
    // Any reply other than kStatusYes counts as a refusal, and status_log_text turns it into a log
    // line.
    if (s == kStatusYes) return true;
    log_unless(NoComments, status_log_text(s));
    return false;
}

bool UpdateClient::ConnectServer(bool NoMessages)
{
    // A connection that is already open is reused and counts as success.
    if (connection_->connected()) {
        AddToUpdateLog("Already connected!");
        return true;
    }
    if (connection_->connect(settings_.fupdatehost, settings_.fupdateport) == NetStatus::ok) return true;
    log_unless(NoMessages, "Failed to connect.");
    return false;
}

bool UpdateClient::DisConnect()
{
    connection_->close();
    return true;
}

// The three request lines: the product header, the command, its argument.
bool UpdateClient::request(std::string_view command, const std::string& argument, bool quiet)
{
    // write_lines ends each line with CR LF and shares the read time-out for the write.
    const NetStatus status = connection_->write_lines({settings_.fheadername, std::string(command), argument});
    if (status == NetStatus::ok) return true;
    if (status == NetStatus::timed_out) log_unless(quiet, "The update server did not take the request in time.");
    else log_unless(quiet, "Connection to the update server lost.");
    return false;
}

// A reply line. A line longer than the protocol allows counts as garbage (the caller judges it);
// a connection that ends or stays silent fails with a line that says which.
bool UpdateClient::read_reply_line(std::string& line, bool quiet)
{
    switch (connection_->read_line(line)) {
    case NetStatus::ok: return true;
    // An overlong line comes back empty with true. YesResponse then refuses it, RetrieveDate
    // rejects it, and leading_number reads it as 0.
    case NetStatus::too_long: line.clear(); return true;
    case NetStatus::timed_out: log_unless(quiet, silence_text()); return false;
    case NetStatus::closed: log_unless(quiet, "Connection closed by the update server."); return false;
    default: log_unless(quiet, "Connection to the update server lost."); return false;
    }
}

std::string UpdateClient::silence_text() const
{
    // For example, 30000 ms reads "30 seconds." and 1500 ms reads "1500 ms."
    const auto ms = timeouts_.read.count();
    return "No answer from the update server within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds." : std::to_string(ms) + " ms.");
}

bool UpdateClient::RetrieveBuild(const std::string& Filename, std::int64_t& ABuild, bool NoMessages)
{
    if (!ConnectServer(NoMessages)) return false;
    std::string line;
    // Each step runs only if the previous one succeeded. ABuild is changed only on full success,
    // and the connection is closed on every path after connecting.
    bool answered = request(kGetBuild, Filename, NoMessages) && read_reply_line(line, NoMessages) &&
                    YesResponse(line, NoMessages) && read_reply_line(line, NoMessages);
    if (answered) ABuild = leading_number(line);
    DisConnect();
    return answered;
}

bool UpdateClient::RetrieveDate(const std::string& AFilename, std::int64_t& ADate, bool NoMessage)
{
    if (!ConnectServer(NoMessage)) return false;
    std::string line;
    bool answered = request(kGetDate, AFilename, NoMessage) && read_reply_line(line, NoMessage) &&
                    YesResponse(line, NoMessage) && read_reply_line(line, NoMessage) && !line.empty();
    if (answered) ADate = leading_number(line);
    DisConnect();
    return answered;
}

bool UpdateClient::RetrieveList(const std::string& AFileMask, std::vector<std::string>& AList, char ASeparator,
                                bool NoMessages)
{
    // The list is emptied even when nothing is answered.
    AList.clear();
    bool any_answered = false;
    std::size_t start = 0;
    // Only masks followed by a separator count.
    for (std::size_t end = AFileMask.find(ASeparator); end != std::string::npos;
         start = end + 1, end = AFileMask.find(ASeparator, start)) {
        const std::string mask = AFileMask.substr(start, end - start);
        // A failed connect stops the remaining masks; names already gathered are kept.
        if (!ConnectServer(NoMessages)) break;
        log_unless(NoMessages, "File list request sent (" + mask + ").");
        std::string line;
        if (request(kGetList, mask, NoMessages) && read_reply_line(line, NoMessages) && YesResponse(line, NoMessages) &&
            read_reply_line(line, NoMessages)) {
            any_answered = true;
            const std::int64_t count = leading_number(line);
            const std::string_view pattern = name_part(mask);
            // Reading stops at the announced count, at kMaxListNames names across all masks, or at
            // the first failed or empty line.
            for (std::int64_t i = 0; i < count && AList.size() < kMaxListNames; ++i) {
                // quiet is forced on here, so a broken list ends without a log line.
                if (!read_reply_line(line, true) || line.empty()) break;
                if (common::wildcardmatch(pattern, line, true)) AList.push_back(line);
            }
            log_unless(NoMessages, "List of files received (" + std::to_string(AList.size()) + ").");
        } else {
            log_unless(NoMessages, "Failed to retrieve files listing.");
        }
        DisConnect();
    }
    // True when at least one mask was answered, even if no names matched.
    return any_answered;
}

}  // namespace korvel::update
