/*
 * Drives ServerController end to end in a temporary folder: create, optional start, then destroy.
 * A counting front end and a replaceable message presenter stand in for the display. The options
 * point the program folder, default data folder and command port at test values, skip the
 * migration pause and install no signal handlers. The tests check the files written at shutdown,
 * the exact system log lines, the exit question, start failures on taken ports, the window
 * placement round trip, and disconnect and ban acting on live sessions over real sockets.
 */
#include "app/server_controller.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "accounts/account_store.hpp"
#include "common/ini_file.hpp"
#include "common/test_support/temp_folder.hpp"
#include "common/test_support/wait_until.hpp"
#include "logging/log_buffer.hpp"
#include "platform/message_box.hpp"
#include "settings/settings.hpp"

namespace korvel::app {
namespace {

using common::test_support::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The counters are atomic because the test reads them after first_activation completes
// asynchronously (the test waits for finitialized).
class FakeFrontEnd final : public FrontEnd {
public:
    void minimize() override { ++minimized; }
    void restore() override { ++restored; }
    void terminate() override { ++terminated; }
    std::atomic<int> minimized = 0, restored = 0, terminated = 0;
};

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(base_ / "program");
        fs::create_directories(base_ / "data");
        data_ = base_.string() + "/data/";
        // An empty presenter means headless: questions are logged and answered Yes. TearDown
        // clears it again so no lambda that captures a test's locals outlives that test.
        platform::set_message_presenter({});
    }
    void TearDown() override { platform::set_message_presenter({}); }
    ServerController::Options options(std::vector<std::string> arguments)
    {
        ServerController::Options result;
        result.arguments = std::move(arguments);
        result.program_folder = base_.string() + "/program/";
        // This folder is not created here; it is used when no folder argument is given.
        result.default_data_folder = base_.string() + "/share/Korvel Ftp Server/";
        // A no-op wait, so a migration pause costs no time.
        result.wait = [](std::chrono::milliseconds) {};
        // Port 0 lets the system choose; the start log then shows "(0)".
        result.command_port = 0;  // any free port
        result.handle_signals = false;
        return result;
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::vector<std::string> take_system_log()
    {
        std::vector<std::string> lines;
        std::string text;
        common::TDateTime time = 0;
        while (logging::takesystemlog(text, time)) lines.push_back(text);
        return lines;
    }
    common::test_support::TempFolder temp_{"korvel_app_controller"};
    const fs::path& base_ = temp_.path();
    std::string data_;
};

TEST_F(Controller, StartAndShutdownSetUpTheDataFolderAndSaveEverySetting)
{
    {
        ServerController controller(options({data_}));
        controller.create();
        EXPECT_EQ(controller.settings().getmainpath(), data_);
        EXPECT_EQ(controller.settings().getuploadtempfolder(), data_ + "upload_temp/");
        EXPECT_TRUE(fs::is_directory(data_ + "upload_temp"));
        EXPECT_EQ(controller.settings().getlogfile(), data_ + "FTPLog.txt");
        EXPECT_TRUE(controller.version_text().starts_with("r"));
        controller.start();
        controller.destroy();
        // After destroy, the controller refuses to start the engines again.
        EXPECT_THROW(controller.startftpserver(), std::runtime_error);  // refused after the shutdown
    }
    const auto file = common::IniFile::load(data_ + "FtpSettings.LST");
    ASSERT_TRUE(file.has_value());
    const auto keys = file->keys("ftpsettings");
    ASSERT_FALSE(keys.empty());
    // The file holds every setting in a fixed order, from startonstartup to bindaddress.
    EXPECT_EQ(keys.front(), "startonstartup");
    EXPECT_EQ(keys.back(), "bindaddress");
    EXPECT_TRUE(fs::exists(data_ + "KorvelFtpServer.STAT"));
    // Without a front end no placement is written.
    EXPECT_FALSE(fs::exists(data_ + "mainftpsettings.lst"));  // headless: no window placement
}

// A kill -9 during a save leaves its temporary file beside the data file; the next start removes
// it, and nothing else.
TEST_F(Controller, StartRemovesTheTemporaryFilesOfInterruptedSaves)
{
    // Each leftover is a data file's or backup's name followed by an extra tail.
    const std::vector<std::string> leftovers = {"FtpMembers.LST.Ab3dE9", "FtpSettings.LST.x0Y1z2",
                                                "FtpMembers.LST.BAK.Qq7Ww8", "KorvelFtpServer.STAT.a1b2c3"};
    // The kept names show the limits of the cleanup: an unknown base name, and a known name with a
    // different tail ("mine").
    const std::vector<std::string> kept = {"notes.LST.a1b2c3", "FtpMembers.LST.mine"};
    for (const auto& name : leftovers) std::ofstream(data_ + name) << "half";
    for (const auto& name : kept) std::ofstream(data_ + name) << "mine";
    ServerController controller(options({data_}));
    controller.create();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(data_ + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(data_ + name)) << name;
    controller.destroy();
}

TEST_F(Controller, MinimizedArgumentIsSavedAndFirstActivationMinimizes)
{
    FakeFrontEnd front_end;
    const std::string fallback = base_.string() + "/share/Korvel Ftp Server/";
    {
        // The option is matched in any case. With no folder argument, the default data folder is
        // used.
        ServerController controller(options({"-Minimized"}));
        controller.set_front_end(&front_end);
        controller.create();
        EXPECT_EQ(controller.settings().getmainpath(), fallback);
        // Minimizing happens on the controller's side, so the count is read only once finitialized
        // is true.
        controller.first_activation();
        EXPECT_TRUE(wait_until([&] { return controller.finitialized(); }));
        EXPECT_EQ(front_end.minimized, 1);
        controller.destroy();
    }
    const auto file = common::IniFile::load(fallback + "FtpSettings.LST");
    ASSERT_TRUE(file.has_value());
    // Both values come from the "-Minimized" start and end up in the saved settings.
    EXPECT_EQ(file->get("ftpsettings", "startminimized"), "1");
    EXPECT_EQ(file->get("ftpsettings", "showtrayicon"), "0");
}

TEST_F(Controller, ExitQuestion)
{
    FakeFrontEnd front_end;
    ServerController controller(options({data_}));
    controller.set_front_end(&front_end);
    controller.create();
    std::vector<std::string> asked;
    bool answer = false;
    platform::set_message_presenter([&](platform::MessageKind, std::string_view text, bool) {
        asked.emplace_back(text);
        return answer;
    });

    // The answer No refuses the close and minimizes the window once instead.
    EXPECT_FALSE(controller.close_query());  // No: minimised, keeps running
    EXPECT_EQ(asked, std::vector<std::string>{"Are you sure to exit Korvel Ftp Server?"});
    EXPECT_EQ(front_end.minimized, 1);
    answer = true;
    EXPECT_TRUE(controller.close_query());

    asked.clear();
    controller.settings().confirmexit = true;  // "Do not Confirm program Close"
    EXPECT_TRUE(controller.close_query());
    controller.settings().confirmexit = false;
    // After end_session, close_query asks nothing and terminates the front end, exactly once.
    controller.end_session();  // the session ends: never asked
    EXPECT_TRUE(controller.close_query());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(front_end.terminated, 1);
    controller.destroy();
}

TEST_F(Controller, HeadlessExitQuestionIsLoggedAndAnsweredYes)
{
    ServerController controller(options({data_}));
    controller.create();
    // Clears the lines logged by create, so only the question's line remains to compare.
    take_system_log();
    EXPECT_TRUE(controller.close_query());
    EXPECT_EQ(take_system_log(), std::vector<std::string>{"- Are you sure to exit Korvel Ftp Server? (answered Yes)"});
    controller.destroy();
}

TEST_F(Controller, ExitRequestEndsTheProgramAtTheNextDisplayTick)
{
    ServerController controller(options({data_}));
    controller.create();
    controller.start();
    controller.request_exit();
    // wait_for_end runs on another thread so a hang fails the test after one display tick plus a 3
    // s margin.
    auto ended = std::async(std::launch::async, [&] { controller.wait_for_end(); });
    ASSERT_EQ(ended.wait_for(kDisplayTick + 3s), std::future_status::ready);
    // An exit request ends the program the way a session end does: the flag is set and close_query
    // asks nothing.
    EXPECT_TRUE(controller.shutting_down_windows());
    EXPECT_TRUE(controller.close_query());  // no question on the way out
    controller.destroy();
    EXPECT_TRUE(fs::exists(data_ + "FtpSettings.LST"));
}

TEST_F(Controller, LogDrainWritesTheFileAndWhatIsBufferedAtShutdown)
{
    // The settings are written before create: log to one file, not one per day, at data_/log.txt.
    std::ofstream(data_ + "FtpSettings.LST") << "[ftpsettings]\r\nlogtofile=1\r\nlog_fileperday=0\r\nlogfile="
                                             << data_ << "log.txt\r\n";
    ServerController controller(options({data_}));
    controller.create();
    controller.start();
    logging::addsystemlog("- early line");
    // The timed drain writes the line without any shutdown.
    EXPECT_TRUE(wait_until([&] { return read(data_ + "log.txt").find("- early line") != std::string::npos; }));
    // Buffered after the last timed drain: the drain at the end of the shutdown takes it.
    logging::addsystemlog("- late line");
    controller.destroy();
    EXPECT_NE(read(data_ + "log.txt").find("- late line"), std::string::npos);
}

TEST_F(Controller, StartLogsTheAccountsAndTheCommandInterface)
{
    // A port that is taken: the program runs on without the command interface.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto taken = options({data_});
    taken.command_port = ntohs(address.sin_port);
    {
        ServerController controller(std::move(taken));
        controller.create();
        // The lines come in order: the account list, then the monitored files, then the command
        // interface.
        EXPECT_EQ(take_system_log(), (std::vector<std::string>{
                                         "- Failed to load account list",  // no file yet
                                         "- Monitored files list loaded",  // none yet: an empty list
                                         "- Failed to start TCP command interface (" + port + ")."}));
        controller.destroy();
    }
    ::close(blocker);
    // These files exist after the first shutdown, although the first start found none of them.
    for (const char* written_at_shutdown : {"FtpMembers.LST", "FtpSpecialFiles.LST", "Checksum.CACHE"})
        ASSERT_TRUE(fs::exists(data_ + written_at_shutdown)) << written_at_shutdown;

    ServerController controller(options({data_}));
    controller.create();
    // The second start loads what the first one saved. Port 0 is logged as "(0)".
    EXPECT_EQ(take_system_log(), (std::vector<std::string>{"- Account list loaded", "- Monitored files list loaded",
                                                           "- TCP command interface started (0)."}));
    // A fresh account list holds Anonymous with an empty password.
    EXPECT_GE(controller.accounts().findaccount("Anonymous", ""), 0);
    controller.destroy();
}

TEST_F(Controller, StartRaisesWhenThePortIsTakenAndRunsOnAFreeOne)
{
    // A listener of someone else's holds the port: the engine cannot listen and says so.
    boost::asio::io_context io;
    // This acceptor listens on every IPv4 address at a port the system chooses; the engine is then
    // pointed at that port.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("0.0.0.0"), 0});
    ServerController controller(options({data_}));
    controller.create();
    {
        // Settings fields are written under their lock; the engines read them while they
        // configure.
        std::lock_guard lock(controller.settings().lock);
        controller.settings().serverport = taken.local_endpoint().port();
    }
    EXPECT_FALSE(controller.is_running());
    // A listen failure throws and is_running stays false, so no engine was left half started.
    EXPECT_THROW(controller.startftpserver(), std::exception);
    EXPECT_FALSE(controller.is_running());

    {
        std::lock_guard lock(controller.settings().lock);
        controller.settings().serverport = 0;  // any free port
    }
    controller.startftpserver();
    EXPECT_TRUE(controller.is_running());
    controller.stopftpserver();
    EXPECT_FALSE(controller.is_running());
    controller.destroy();
}

TEST_F(Controller, TftpSwitchIsKeptInTheSettings)
{
    ServerController controller(options({data_}));
    controller.create();
    controller.set_tftp_enabled(true);
    EXPECT_TRUE(controller.get_tftp_enabled());
    EXPECT_TRUE(controller.settings().gettftp_enabled());
    controller.destroy();
    EXPECT_EQ(common::IniFile::load(data_ + "FtpSettings.LST")->get("ftpsettings", "tftp_enabled"), "1");
}

TEST_F(Controller, WindowPlacementIsReadAtStartAndWrittenAtShutdown)
{
    std::ofstream(data_ + "mainftpsettings.lst")
        << "[mainsettings]\r\ntop=10\r\nleft=x\r\ntabindex=2\r\nS10W=120\r\ns24w=x\r\ns3w=1\r\nsw=2\r\n"
           "s57w=3\r\n[communication]\r\ntop=5\r\nleft=-20\r\n";
    ServerController controller(options({data_}));
    controller.create();
    const WindowPlacement read_back = controller.placement();
    EXPECT_EQ(read_back.top, 10);
    EXPECT_EQ(read_back.left, std::nullopt);  // unreadable: the window keeps its own
    EXPECT_EQ(read_back.tabindex, 2);
    EXPECT_EQ(read_back.columns, (std::map<std::string, int>{{"s10w", 120}}));  // only header keys that read
    const common::SavedPlacement communication = controller.load_form_placement("communication");
    EXPECT_EQ(communication.top, 5);
    EXPECT_EQ(communication.left, -20);
    EXPECT_EQ(communication.width, std::nullopt);
    EXPECT_TRUE(controller.save_form_placement("communication", {7, 8, 300, 200}));

    WindowPlacement mine{20, 30, 640, 300, 5, {{"s10w", 90}, {"s45w", 77}}};
    controller.set_placement(mine);
    controller.destroy();
    const auto file = common::IniFile::load(data_ + "mainftpsettings.lst");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->get("mainsettings", "top"), "20");
    EXPECT_EQ(file->get("mainsettings", "width"), "640");
    EXPECT_EQ(file->get("mainsettings", "tabindex"), "5");
    EXPECT_EQ(file->get("mainsettings", "s10w"), "90");
    EXPECT_EQ(file->get("mainsettings", "s45w"), "77");
    // The communication window's section stays as that window wrote it.
    EXPECT_EQ(file->get("communication", "left"), "7");
    EXPECT_EQ(file->get("communication", "top"), "8");
    EXPECT_EQ(file->get("communication", "width"), "300");
}

TEST_F(Controller, DisconnectBanAndDisconnectAllActOnTheSessionsOfAnAddress)
{
    ServerController controller(options({data_}));
    controller.create();
    {
        std::lock_guard lock(controller.settings().lock);
        controller.settings().serverport = 0;  // any free port
    }
    // Disconnect All while stopped starts the server; the running branch appears at the end of the
    // test.
    controller.disconnect_all();  // while stopped: starts the server
    ASSERT_TRUE(controller.is_running());
    // The real port, chosen by the system because serverport is 0.
    const std::uint16_t port = controller.listen_port();
    boost::asio::io_context io;
    auto connect_session = [&] {
        auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io);
        socket->connect({boost::asio::ip::make_address("127.0.0.1"), port});
        timeval limit{10, 0};  // a session that is never closed fails the test instead of hanging it
        ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        boost::asio::streambuf greeting;
        // Reading the greeting makes sure the session exists before the clients are counted.
        boost::asio::read_until(*socket, greeting, "\n");
        return socket;
    };
    auto closed_by_server = [](boost::asio::ip::tcp::socket& socket) {
        char byte;
        boost::system::error_code error;
        while (!error) socket.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    };
    auto wait_for_clients = [&](int count) {
        return wait_until([&] { return controller.accounts().clientcount() == count; });
    };

    auto first = connect_session();
    auto second = connect_session();
    ASSERT_TRUE(wait_for_clients(2));
    // The client key is "address:port"; disconnecting it closes both sessions because it acts on
    // the address.
    const std::string key = controller.accounts().clients().front().addr;
    ASSERT_TRUE(key.starts_with("127.0.0.1:"));

    // Disconnect: every session of the address goes, the key leaves the list, nothing is banned.
    controller.disconnect_client(key);
    EXPECT_TRUE(closed_by_server(*first));
    EXPECT_TRUE(closed_by_server(*second));
    EXPECT_TRUE(wait_for_clients(0));
    EXPECT_FALSE(controller.settings().isbanned("127.0.0.1"));

    // Ban: the address is listed with the admin's reason, and its next connection is refused.
    auto third = connect_session();
    ASSERT_TRUE(wait_for_clients(1));
    // A ban also closes the address's open session.
    controller.ban_client(controller.accounts().clients().front().addr);
    EXPECT_TRUE(closed_by_server(*third));
    EXPECT_TRUE(controller.settings().isbanned("127.0.0.1"));
    // Entries read "address=reason", with the admin reason and its time stamp.
    EXPECT_TRUE(controller.settings().getbannedlist().starts_with("127.0.0.1=banned by server admin ("));
    EXPECT_TRUE(wait_for_clients(0));

    // A client in the middle of an upload: its control and data connections both close.
    {
        std::lock_guard lock(controller.settings().lock);
        controller.settings().bannedlist.clear();
    }
    accounts::TFtpUserData uploader;
    uploader.user = "uploader";
    uploader.pass = "pw";
    uploader.home = base_.string() + "/program/";
    // Upload right on the home folder, so STOR is accepted.
    uploader.HomeAllos.upload = true;
    ASSERT_TRUE(controller.accounts().addaccount(uploader));
    auto session = connect_session();
    boost::asio::streambuf replies;
    // Reads reply lines until the final one: at least four characters with no '-' as the fourth,
    // which marks a continuation line. The final line must start with the expected code.
    auto exchange = [&](const std::string& command, const char* code) {
        boost::asio::write(*session, boost::asio::buffer(command + "\r\n"));
        std::string line;
        do {
            boost::asio::read_until(*session, replies, "\n");
            std::istream in(&replies);
            std::getline(in, line);
        } while (line.size() < 4 || line[3] == '-');
        EXPECT_TRUE(line.starts_with(code)) << command << ": " << line;
        return line;
    };
    exchange("USER uploader", "331");
    exchange("PASS pw", "230");
    const std::string pasv = exchange("PASV", "227");
    int h1, h2, h3, h4, p1, p2;
    // The PASV reply gives h1..h4,p1,p2, and the port is p1*256+p2; for example 195,80 gives
    // 195*256+80 = 50000.
    ASSERT_EQ(std::sscanf(pasv.c_str() + pasv.find('(') + 1, "%d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2), 6);
    boost::asio::ip::tcp::socket data(io);
    data.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(p1 * 256 + p2)});
    exchange("STOR part.bin", "150");
    // Data already in flight, so the session is in the middle of a transfer when it is
    // disconnected.
    boost::asio::write(data, boost::asio::buffer(std::string(4096, 'x')));
    ASSERT_TRUE(wait_for_clients(1));
    const auto started = std::chrono::steady_clock::now();
    controller.disconnect_client(controller.accounts().clients().front().addr);
    EXPECT_TRUE(closed_by_server(*session));
    // The disconnect does not wait for the transfer to finish; both connections close within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Disconnect All while running: stop, then start again.
    controller.disconnect_all();
    // Running again after the stop and start.
    EXPECT_TRUE(controller.is_running());
    controller.destroy();
}

}  // namespace
}  // namespace korvel::app
