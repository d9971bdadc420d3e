#include "app/server_controller.hpp"
#include "app/server_sequence.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "accounts/account_store.hpp"
#include "app/admin_actions.hpp"
#include "common/datetime.hpp"
#include "common/ini_file.hpp"
#include "common/number_format.hpp"
#include "common/unexpected_error.hpp"
#include "ftp/policy/checksum_cache.hpp"
#include "ftp/policy/safe_upload.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/log_buffer.hpp"
#include "logging/log_drain.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"
#include "platform/folders.hpp"
#include "protection/autoban.hpp"
#include "protection/domain_aliases.hpp"
#include "platform/message_box.hpp"
#include "platform/version.hpp"
#include "remote/command_interface.hpp"
#include "settings/settings.hpp"

namespace korvel::app {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using logging::addsystemlog;

namespace {

constexpr std::string_view kPlacementSection = "mainsettings";

logging::LogSettingsSnapshot log_settings(const settings::TSettings& settings)
{
    std::lock_guard guard(settings.lock);  // one consistent copy per tick
    logging::LogSettingsSnapshot snapshot;
    snapshot.logtofile = settings.logtofile;
    snapshot.logfile = settings.logfile;
    snapshot.log_fileperday = settings.log_fileperday;
    snapshot.log_dontlogdate = settings.log_dontlogdate;
    snapshot.log_noportinfo = settings.log_noportinfo;
    snapshot.maxloglines = settings.logmaxlines;
    return snapshot;
}

// "s" + list digit + column number + "w", as the placement file spells a header width.
bool is_column_key(std::string_view key)
{
    if (key.size() < 4 || (key[0] != 's' && key[0] != 'S') || key[1] < '1' || key[1] > '4') return false;
    if (key.back() != 'w' && key.back() != 'W') return false;
    const std::string_view digits = key.substr(2, key.size() - 3);
    return digits.size() <= 3 && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string lower_key(std::string_view key)
{
    std::string result(key);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

// Without the source location Boost adds to what().
std::string start_failure_reason(const std::exception& error)
{
    if (const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error))
        return system_error->code().message();
    return error.what();
}

struct ServerController::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::steady_timer display_timer{io};
    asio::steady_timer log_timer{io};
    asio::signal_set signals{io};
    std::thread thread;
    std::thread::id thread_id;

    // The shared lists, in the order they are created.
    std::unique_ptr<accounts::AccountStore> accounts;  // accounts and active clients, one lock
    std::unique_ptr<settings::TSettings> settings;
    std::unique_ptr<protection::TAutoBanRecord> autoban;
    std::unique_ptr<logging::Statistics> statistics;
    std::unique_ptr<ftp::policy::Tftptransferlist> transfers;
    std::unique_ptr<logging::TSpecialFile> monitored;
    std::unique_ptr<protection::TDomainRecord> domain_aliases;
    std::unique_ptr<ftp::policy::TChecksumCache> checksums;
    std::unique_ptr<ServerSequence> sequence;  // after the lists: freed before them
    logging::LogDrain drain;
    std::unique_ptr<remote::CommandInterface> command_interface;

    common::UnexpectedErrorSink previous_error_sink;  // put back at the end

    bool created = false;
    std::atomic<bool> closing = false;   // destroy() began: no new work is accepted
    bool destroyed = false;

    std::mutex end_lock;
    std::condition_variable end_signal;
    bool end_requested = false;
};

ServerController::ServerController(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>())
{
    if (options_.program_folder.empty()) options_.program_folder = platform::program_folder();
    if (options_.default_data_folder.empty()) options_.default_data_folder = platform::default_data_folder();
    if (!options_.wait) options_.wait = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    // Failures nobody expected (a loop's handler that threw, a stop that failed) are written
    // to the system log, from whichever thread they happen on.
    impl_->previous_error_sink =
        common::set_unexpected_error_sink([](const std::string& text) { addsystemlog("- " + text); });
    if (options_.handle_signals) {
        // asio turns the signal into a handler call on the controller thread (self-pipe inside);
        // nothing runs in the signal handler itself.
        impl_->signals.add(SIGTERM);
        impl_->signals.add(SIGINT);
        impl_->signals.add(SIGHUP);
        impl_->signals.async_wait([this](boost::system::error_code error, int) {
            if (!error) end_session();
        });
    }
    impl_->thread = std::thread([this] { impl_->io.run(); });
    impl_->thread_id = impl_->thread.get_id();
}

ServerController::~ServerController()
{
    if (impl_->created) {
        try {
            destroy();
        } catch (...) {
            common::report_unexpected_error("the program's end");
        }
    }
    impl_->work.reset();
    asio::post(impl_->io, [this] {
        impl_->signals.cancel();
        impl_->display_timer.cancel();
        impl_->log_timer.cancel();
    });
    impl_->thread.join();
    common::set_unexpected_error_sink(std::move(impl_->previous_error_sink));
}

void ServerController::set_front_end(FrontEnd* front_end) { front_end_ = front_end; }

ServerLists ServerController::lists()
{
    return ServerLists{*impl_->settings, *impl_->accounts, *impl_->autoban, *impl_->domain_aliases,
                       *impl_->statistics, *impl_->transfers, *impl_->monitored, *impl_->checksums};
}

settings::TSettings& ServerController::settings() { return *impl_->settings; }
accounts::AccountStore& ServerController::accounts() { return *impl_->accounts; }
protection::TAutoBanRecord& ServerController::autoban() { return *impl_->autoban; }
protection::TDomainRecord& ServerController::domain_aliases() { return *impl_->domain_aliases; }
logging::Statistics& ServerController::statistics() { return *impl_->statistics; }
logging::LogDrain& ServerController::log_drain() { return impl_->drain; }
ftp::policy::Tftptransferlist& ServerController::transfers() { return *impl_->transfers; }
logging::TSpecialFile& ServerController::monitored_files() { return *impl_->monitored; }
ftp::policy::TChecksumCache& ServerController::checksum_cache() { return *impl_->checksums; }
std::string ServerController::version_text() const { return version_text_; }
std::string ServerController::program_date_text() const { return program_date_text_; }

WindowPlacement ServerController::placement() const
{
    std::lock_guard guard(placement_lock_);
    return placement_;
}

void ServerController::set_placement(const WindowPlacement& placement)
{
    std::lock_guard guard(placement_lock_);
    placement_ = placement;
    have_window_placement_ = true;
}

void ServerController::create()
{
    // No decimal separator is set: every number written with a fraction goes through the common
    // formatting routines, which always use ",", so no process-wide locale is touched.

    // The shared lists, each with its own lock, empty.
    logging::systemlog().clear();
    logging::commlog().clear();
    impl_->accounts = std::make_unique<accounts::AccountStore>();  // with the active-client list
    impl_->accounts->clearclients();
    if (diagnostics_from_environment()) {
        std::error_code ec;
        impl_->accounts->set_debugtrace(std::filesystem::current_path(ec) / kDebugTraceName);
    }
    impl_->settings = std::make_unique<settings::TSettings>();
    impl_->settings->defaultsettings();
    impl_->autoban = std::make_unique<protection::TAutoBanRecord>();
    impl_->statistics = std::make_unique<logging::Statistics>();
    impl_->statistics->stats_clearrun();
    impl_->transfers = std::make_unique<ftp::policy::Tftptransferlist>();
    impl_->monitored = std::make_unique<logging::TSpecialFile>();  // CountAll off, marked changed
    impl_->domain_aliases = std::make_unique<protection::TDomainRecord>();
    // Created here, filled at the end of the start (the hooks find it empty until then).
    impl_->checksums = std::make_unique<ftp::policy::TChecksumCache>();
    // The network services over the lists, created with them: the command interface (started
    // below) may ask for a start before the rest of the set-up is done.
    impl_->sequence = std::make_unique<ServerSequence>(lists());

    // Flags of the main window.
    FShutDownFromCommandClient_ = false;
    FShuttingDownWindows_ = false;
    finitialized_ = false;
    fstarttime_ = 0;

    // The data folder: the one given as argument, else the default.
    const StartArguments arguments = parse_arguments(options_.arguments);
    const std::string program_folder = platform::with_separator(options_.program_folder);
    const std::string data_folder = choose_data_folder(options_.default_data_folder, arguments);
    impl_->settings->setmainpath(data_folder);
    {
        std::lock_guard guard(placement_lock_);
        data_folder_ = impl_->settings->getmainpath();
    }

    // Data of an older installation kept beside the program move in; then what saves that a kill
    // cut short left beside the data files goes.
    migrate_data_files(program_folder, data_folder, options_.wait);
    remove_save_leftovers(data_folder);

    // Temporary folder of safe uploads, without what an earlier run could not release.
    const fs::path upload_temp = fs::path(data_folder) / "upload_temp";
    impl_->settings->setuploadtempfolder(platform::create_folder(upload_temp, fs::perms::owner_all)
                                             ? platform::with_separator(upload_temp.string())
                                             : std::string());
    ftp::policy::remove_stale_safe_uploads(impl_->settings->getuploadtempfolder());

    // Settings, before everything that reads them.
    impl_->settings->loadsettings();

    // "-minimized": kept in memory and saved with all settings at exit.
    if (arguments.minimized) {
        std::lock_guard guard(impl_->settings->lock);
        impl_->settings->startminimized = true;
        impl_->settings->showtrayicon = false;
    }

    // Version line and the program file's date for the About tab.
    const platform::VersionInfo version = platform::version_info();
    fbuildinfo_ = version.build;
    version_text_ = platform::version_line(version);
    if (const auto stamp = platform::program_file_time()) program_date_text_ = common::format_display_datetime(*stamp);

    // Accounts: both lists emptied (the accounts list keeps its built-in Anonymous entry), then
    // the file.
    impl_->accounts->clearclients();
    impl_->accounts->clearaccounts();
    addsystemlog(impl_->accounts->loadaccounts(data_folder) ? "- Account list loaded"
                                                             : "- Failed to load account list");

    // Monitored files (the window takes its two switches from the list).
    addsystemlog(impl_->monitored->specialfiles_load(data_folder) ? "- Monitored files list loaded"
                                                                  : "- Failed to load monitored files list");

    // Domain aliases, silently.
    impl_->domain_aliases->domainalias_load(data_folder);

    // Command interface; without it the program runs on.
    const std::string port = std::to_string(options_.command_port);
    impl_->command_interface = std::make_unique<remote::CommandInterface>(*this, options_.command_port);
    try {
        impl_->command_interface->start();
        addsystemlog("- TCP command interface started (" + port + ").");
    } catch (const std::exception&) {
        addsystemlog("- Failed to start TCP command interface (" + port + ").");
    }

    // Statistics: fresh values including the online time, then the file over them.
    impl_->statistics->stats_reset(true);
    impl_->statistics->stats_load(data_folder);

    // Placement of the main window, when saved before.
    if (const auto file = common::IniFile::load(fs::path(data_folder) / kPlacementFile)) {
        WindowPlacement placement;
        placement.top = common::ini_int(*file, kPlacementSection, "top");
        placement.left = common::ini_int(*file, kPlacementSection, "left");
        placement.width = common::ini_int(*file, kPlacementSection, "width");
        placement.height = common::ini_int(*file, kPlacementSection, "height");
        placement.tabindex = common::ini_int(*file, kPlacementSection, "tabindex");
        for (const std::string& key : file->keys(kPlacementSection)) {
            if (!is_column_key(key)) continue;
            if (const auto width = common::ini_int(*file, kPlacementSection, key))
                placement.columns.emplace(lower_key(key), *width);
        }
        std::lock_guard guard(placement_lock_);
        placement_ = placement;
    }

    // Checksum cache, silently.
    impl_->checksums->cacheload(data_folder);

    impl_->created = true;
}

void ServerController::start()
{
    asio::post(impl_->io, [this] {
        if (impl_->closing) return;
        arm_display_timer();
        arm_log_timer();
    });
}

void ServerController::arm_display_timer()
{
    impl_->display_timer.expires_after(kDisplayTick);
    impl_->display_timer.async_wait([this](boost::system::error_code error) {
        if (!error && !impl_->closing) display_tick();
    });
}

void ServerController::arm_log_timer()
{
    impl_->log_timer.expires_after(kLogTick);
    impl_->log_timer.async_wait([this](boost::system::error_code error) {
        if (!error && !impl_->closing) log_tick();
    });
}

void ServerController::display_tick()
{
    // The command interface asked the program to end.
    if (FShutDownFromCommandClient_) {
        stop_sequence();
        FShuttingDownWindows_ = true;
        terminate();
        return;  // no further ticks: the shutdown follows
    }
    // The lists are not rendered here: the window's own timer does that from copies. Here:
    // statistics every half hour, accounts and domain aliases when their save is due, auto-ban
    // records expire.
    run_display_tick_duties(lists(), common::now_tdatetime());
    arm_display_timer();
}

void ServerController::log_tick()
{
    impl_->drain.tick(log_settings(*impl_->settings));
    arm_log_timer();
}

void ServerController::run_on_controller(std::function<void()> work)
{
    if (impl_->closing && std::this_thread::get_id() != impl_->thread_id)
        throw std::runtime_error("The program is ending.");
    post_and_wait(std::move(work));
}

void ServerController::post_and_wait(std::function<void()> work)
{
    if (std::this_thread::get_id() == impl_->thread_id) return work();
    auto task = std::make_shared<std::packaged_task<void()>>([this, work = std::move(work)] {
        // Queued behind the shutdown: refuse instead of touching freed lists.
        if (impl_->destroyed) throw std::runtime_error("The program is ending.");
        work();
    });
    auto done = task->get_future();
    asio::post(impl_->io, [task] { (*task)(); });
    done.get();  // rethrows what the work threw
}

void ServerController::first_activation(std::function<void()> done)
{
    asio::post(impl_->io, [this, done = std::move(done)] {
        if (!finitialized_ && !impl_->closing && impl_->created) handle_first_activation();
        if (done) done();
    });
}

void ServerController::handle_first_activation()
{
    // The update question first: the offer only starts the check on the update client's own
    // thread, so a slow or silent update server never holds up what follows.
    if (!impl_->settings->getdisableupdatecheck()) {
        // Under the lock: whoever withdraws the offer waits until it has returned.
        std::lock_guard guard(update_offer_lock_);
        if (update_offer_) update_offer_();
    }
    // Start minimised.
    if (impl_->settings->getstartminimized()) minimize();
    // Start the server.
    if (impl_->settings->getstartonstartup()) {
        try {
            start_sequence();
        } catch (const std::exception& error) {
            addsystemlog("- Failed to start server (Port " + std::to_string(impl_->settings->getserverport()) +
                         "): " + start_failure_reason(error));
        }
    }
    finitialized_ = true;
}

void ServerController::set_update_offer(std::function<void()> offer)
{
    std::lock_guard guard(update_offer_lock_);
    update_offer_ = std::move(offer);
}

bool ServerController::close_query()
{
    if (impl_->settings->getconfirmexit() || FShuttingDownWindows_) return true;
    if (platform::ask_question(kExitQuestion, true)) return true;
    minimize();
    return false;
}

void ServerController::end_session()
{
    FShuttingDownWindows_ = true;
    terminate();
}

void ServerController::terminate()
{
    if (FrontEnd* front_end = front_end_) return front_end->terminate();
    std::lock_guard guard(impl_->end_lock);
    impl_->end_requested = true;
    impl_->end_signal.notify_all();
}

void ServerController::wait_for_end()
{
    std::unique_lock guard(impl_->end_lock);
    impl_->end_signal.wait(guard, [this] { return impl_->end_requested; });
}

void ServerController::destroy()
{
    if (!impl_->created || impl_->closing.exchange(true)) return;
    post_and_wait([this] { shutdown(); });
}

void ServerController::shutdown()
{
    impl_->display_timer.cancel();
    impl_->log_timer.cancel();
    impl_->signals.cancel();

    // The servers stop.
    stop_sequence();
    // Command interface (never fails); a call it still has waiting here is refused.
    if (impl_->command_interface) impl_->command_interface->stop();
    impl_->command_interface.reset();
    // The engine goes before the lists, so no closing session reports to a freed list; nothing
    // asks it anything any more (the command interface is gone).
    impl_->sequence.reset();
    // Save the lists; failures are not reported, the program is going.
    const std::string folder = impl_->settings->getmainpath();
    impl_->statistics->stats_save(folder);
    try {
        impl_->settings->savesettings();
    } catch (...) {
        common::report_unexpected_error("saving the settings");
    }
    impl_->accounts->saveaccounts(folder);
    impl_->monitored->specialfiles_save(folder);
    impl_->domain_aliases->domainalias_save(folder);
    // Placement of the main window (only when a window had one).
    save_placement(folder);
    // Checksum cache.
    impl_->checksums->cachesave(folder);
    // The log timer is gone: a last drain takes the lines of the stop and of the saves to the
    // log file and the view, which would otherwise be lost with the buffer freed below.
    impl_->drain.tick(log_settings(*impl_->settings));
    // Free in order: checksum cache, domain aliases, monitored files, accounts, settings,
    // auto-ban records, transfer list, statistics, the two log buffers.
    impl_->checksums.reset();
    impl_->domain_aliases.reset();
    impl_->monitored.reset();
    impl_->accounts.reset();
    impl_->settings.reset();
    impl_->autoban.reset();
    impl_->transfers.reset();
    impl_->statistics.reset();
    logging::systemlog().clear();
    logging::commlog().clear();
    impl_->destroyed = true;
}

void ServerController::save_placement(const std::string& folder)
{
    std::lock_guard guard(placement_lock_);
    if (!have_window_placement_) return;
    const fs::path path = fs::path(folder) / kPlacementFile;
    auto loaded = common::IniFile::load_for_update(path);
    if (!loaded) return;
    common::IniFile& file = *loaded;
    auto put = [&](std::string_view key, const std::optional<int>& value) {
        if (value) file.set_int(kPlacementSection, key, *value);
    };
    put("top", placement_.top);
    put("left", placement_.left);
    put("width", placement_.width);
    put("height", placement_.height);
    put("tabindex", placement_.tabindex);
    for (const auto& [key, width] : placement_.columns) file.set_int(kPlacementSection, key, width);
    file.save(path);
}

common::SavedPlacement ServerController::load_form_placement(std::string_view section) const
{
    std::lock_guard guard(placement_lock_);
    common::SavedPlacement placement;
    if (data_folder_.empty()) return placement;
    const auto file = common::IniFile::load(fs::path(data_folder_) / kPlacementFile);
    if (!file) return placement;
    placement.top = common::ini_int(*file, section, "top");
    placement.left = common::ini_int(*file, section, "left");
    placement.width = common::ini_int(*file, section, "width");
    placement.height = common::ini_int(*file, section, "height");
    return placement;
}

bool ServerController::save_form_placement(std::string_view section, const common::SavedPlacement& placement)
{
    std::lock_guard guard(placement_lock_);
    if (data_folder_.empty()) return false;
    const fs::path path = fs::path(data_folder_) / kPlacementFile;
    auto loaded = common::IniFile::load_for_update(path);
    if (!loaded) return false;
    common::IniFile& file = *loaded;
    auto put = [&](std::string_view key, const std::optional<int>& value) {
        if (value) file.set_int(section, key, *value);
    };
    put("top", placement.top);
    put("left", placement.left);
    put("width", placement.width);
    put("height", placement.height);
    return file.save(path);
}

double ServerController::fstarttime() const { return impl_->sequence ? impl_->sequence->fstarttime() : 0; }

std::uint16_t ServerController::listen_port() const { return impl_->sequence ? impl_->sequence->listen_port() : 0; }

std::string ServerController::program_folder() const { return platform::with_separator(options_.program_folder); }

void ServerController::disconnect_client(const std::string& key)
{
    run_on_controller([this, key] {
        if (impl_->sequence) impl_->sequence->disconnect_address(client_address(key));
        impl_->accounts->removeclient(key);
    });
}

void ServerController::ban_client(const std::string& key)
{
    run_on_controller([this, key] {
        impl_->settings->addbanned(client_address(key), ban_reason());
        if (impl_->sequence) impl_->sequence->disconnect_address(client_address(key));
        impl_->accounts->removeclient(key);
    });
}

void ServerController::disconnect_all()
{
    run_on_controller([this] {
        stop_sequence();
        start_sequence();
    });
}

void ServerController::start_sequence()
{
    impl_->sequence->startftpserver();  // an engine that cannot listen throws to the caller
}

void ServerController::stop_sequence()
{
    if (impl_->sequence) impl_->sequence->stopftpserver();
}

bool ServerController::is_running() { return impl_->sequence && impl_->sequence->is_running(); }

void ServerController::startftpserver() { run_on_controller([this] { start_sequence(); }); }
void ServerController::stopftpserver() { run_on_controller([this] { stop_sequence(); }); }

void ServerController::minimize()
{
    if (FrontEnd* front_end = front_end_) front_end->minimize();
}

void ServerController::restore()
{
    if (FrontEnd* front_end = front_end_) front_end->restore();
}

void ServerController::request_exit() { FShutDownFromCommandClient_ = true; }

bool ServerController::get_tftp_enabled()
{
    std::lock_guard guard(impl_->settings->lock);
    return impl_->settings->tftp_enabled;
}

void ServerController::set_tftp_enabled(bool enabled)
{
    std::lock_guard guard(impl_->settings->lock);
    impl_->settings->tftp_enabled = enabled;
}

}  // namespace korvel::app
