#pragma once
// The update client: everything of the "Internet Update" dialog (TF_Update) but its window. It asks
// the update server whether a newer build of the program exists, shows the change notes,
// downloads the installer into the data folder and, once the installer's signature verifies
// (installer_signature.hpp), starts it and ends the program so that it can be replaced.
//
// Every request opens a connection of its own (update_connection.hpp: connect and read time-outs)
// and closes it again. What the user sees goes to the UpdateView; questions and notes are the
// program's message boxes (platform/message_box.hpp), which headless mode answers with their
// default: "No" to downloading and to starting an installer.
//
// Threads: the operations named after the dialog's (RetrieveBuild, DownloadFile, CheckForUpdate,
// UpdateAvailable, ...) block their caller on the network and on message boxes, so they run on the
// client's own check thread (start_check, start_update_available) or on a test's thread, never on
// the GUI thread. The view is called on the thread that runs the operation. One check at a time:
// while one runs, another does not start.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/datetime.hpp"
#include "update/update_connection.hpp"
#include "update/update_settings.hpp"

namespace korvel::common::net {
class IoPool;
}

namespace korvel::update {

// What the dialog shows: the log memo, the progress bar and its caption. A download reports its
// progress after every block it receives: a view that draws shows the newest report.
class UpdateView {
public:
    virtual ~UpdateView() = default;
    virtual void clear_log() = 0;
    // One memo line: "<time of day>> <text>".
    virtual void add_log(std::string_view time_of_day, std::string_view text) = 0;
    virtual void set_caption(std::string_view text) = 0;
    virtual void set_progress(std::int64_t position, std::int64_t maximum) = 0;
};

// What the client does to the desktop and the program; tests put doubles in their place.
struct UpdateActions {
    // Starts the installer with its folder as working folder; true when the desktop took it.
    // Default: the desktop's open action (xdg-open); without a display nothing is started.
    std::function<bool(const std::filesystem::path& installer)> start_installer;
    // Shows a folder in the file manager. Default: the desktop's open action, with a display only.
    std::function<void(const std::filesystem::path& folder)> explore_folder;
    // Ends the program once the installer has started. Default: nothing.
    std::function<void()> end_program;
};

struct UpdateClientOptions {
    UpdateSettings settings;    // fupdatehost, fupdateport, fheadername, finstallerfile, fappnotesfile, key
    std::uint32_t build = 0;    // fbuild: the program's own build number
    std::string mainpath;       // fmainpath: the data folder, where the installer is saved
    std::string tempfolder;     // ftempfolder, where the notes get a private folder; empty: the system's
    Timeouts timeouts;          // connect 10 s, read 30 s
    UpdateActions actions;      // empty members take their defaults
    UpdateView* view = nullptr; // null: nothing is shown (the view must outlive the client)
};

// The options of the running program: InternetUpdate.ini of the data folder, the program's build
// number, the data folder and the system's temporary folder.
UpdateClientOptions program_update_options(const std::string& mainpath);

class UpdateClient {
public:
    static constexpr std::size_t kMaxNotesBytes = 1 << 20;  // notes shown at most this long
    static constexpr std::size_t kMaxListNames = 100000;    // names one GETLIST may bring

    explicit UpdateClient(UpdateClientOptions options);
    // Ends a check in progress (its connection is cancelled) and waits for its thread.
    ~UpdateClient();
    UpdateClient(const UpdateClient&) = delete;
    UpdateClient& operator=(const UpdateClient&) = delete;

    // The dialog is shown (FormActivate): unless a check is running, clears fcheckforupdates and
    // fupdateavailable and runs CheckForUpdate on the check thread. False when one was running.
    bool start_check();
    // UpdateAvailable on the check thread; `done` gets its answer there (at once, on the calling
    // thread, when a check is running: false).
    void start_update_available(std::function<void(bool available)> done);

    // Blocking operations (see the header comment for the thread).
    bool UpdateAvailable();
    void CheckForUpdate();
    bool RetrieveBuild(const std::string& Filename, std::int64_t& ABuild, bool NoMessages);
    bool RetrieveDate(const std::string& AFilename, std::int64_t& ADate, bool NoMessage);
    bool RetrieveList(const std::string& AFileMask, std::vector<std::string>& AList, char ASeparator,
                      bool NoMessages);
    bool DownloadFile(const std::string& Filename, const std::string& ToPath, std::string& AResultFilename,
                      bool NoComments, bool DoNotCombinePaths, common::TDateTime NewDateForFile);
    bool UpdateIndividualFile(const std::string& AIndividualFile, const std::string& ATargetFolder,
                              bool AShowMessages);
    bool YesResponse(std::string_view s, bool NoComments);
    bool ConnectServer(bool NoMessages);
    bool DisConnect();
    void AddToUpdateLog(std::string_view AText);

    bool CheckingUpdates() const { return fupdating; }
    bool Downloading() const { return fdownloading; }
    bool update_available() const { return fupdateavailable; }
    const UpdateSettings& settings() const { return settings_; }
    std::uint32_t build() const { return fbuild; }

private:
    void run_check();  // CheckForUpdate's steps, with fupdating already set
    void finish_check(bool touch_progress);
    void offer_installer(const std::filesystem::path& installer);
    void show_notes(const std::filesystem::path& notes);
    bool request(std::string_view command, const std::string& argument, bool quiet);
    bool read_reply_line(std::string& line, bool quiet);
    void log_unless(bool quiet, std::string_view text);
    std::string silence_text() const;  // the log line of a server that stayed silent too long
    void progress(std::int64_t position, std::int64_t maximum);
    void caption(std::string_view text);
    void post(std::function<void()> work);
    void worker_loop();

    const UpdateSettings settings_;  // fupdatehost, fupdateport, fheadername, finstallerfile, fappnotesfile
    const bool fruninstaller = true;
    const bool frunconfirmation = true;
    const std::uint32_t fbuild;
    const std::string fmainpath;
    const std::string ftempfolder;
    Timeouts timeouts_;
    UpdateActions actions_;
    UpdateView* view_;

    std::atomic<bool> fupdating = false;
    std::atomic<bool> fcheckforupdates = false;
    std::atomic<bool> fupdateavailable = false;
    std::atomic<bool> fdownloading = false;
    std::atomic<bool> closing_ = false;

    std::unique_ptr<common::net::IoPool> pool_;
    std::unique_ptr<UpdateConnection> connection_;

    std::mutex queue_lock_;
    std::condition_variable queue_signal_;
    std::deque<std::function<void()>> queue_;
    std::thread worker_;  // the check thread; last, so that it starts after everything above
};

}  // namespace korvel::update
