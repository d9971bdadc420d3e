// The update client against a fake update server on loopback.

#include "update/update_client.hpp"

#include "common/number_format.hpp"
#include "common/test_support/temp_folder.hpp"
#include "common/test_support/wait_until.hpp"
#include "update/tests/fake_update_server.hpp"
#include "update/tests/recorders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <optional>

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::test_support::read_file;
using common::test_support::TempFolder;
using common::test_support::wait_until;
using common::test_support::write_file;
using testing::Answer;
using testing::FakeUpdateServer;
using testing::Request;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The installer name the client asks for by default: GETBUILD carries it as argument, and its
// signature is fetched as this name plus ".sig".
constexpr const char* kInstaller = "KorvelFtpServerInstall.exe";
constexpr const char* kNotes = "KorvelFtpServerInstall.txt";

// A key pair of the test's own, and signatures made with it.
struct Signer {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    Signer()
    {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key, secret_key);
    }
    // The public key as 64 lowercase hex digits, a form parse_public_key accepts; sodium_bin2hex
    // returns the buffer it filled.
    std::string key_text() const
    {
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        return sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
    }
    // A raw 64-byte detached signature, a form the signature file may hold without encoding.
    std::string sign(const std::string& content) const
    {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(content.data()), content.size(), secret_key);
        return signature;
    }
};

// What the fake server offers: a missing value is answered "FNF".
struct Site {
    // Build 177 is newer than the client's own 176, so by default an update is available.
    Answer build = testing::yes({"177"});
    std::optional<std::string> notes = "Build 177\r\nFixes everything\r\n";
    std::optional<std::string> installer = std::string(200000, 'i');
    // No signature by default, so the installer is downloaded but not started.
    std::optional<std::string> signature;

    // GETBUILD gets the build answer, and any other command except GETFILE gets UCM. GETFILE
    // serves the notes, the installer or its signature by exact name, with FNF for unknown names
    // and for files set to nullopt.
    Answer answer(const Request& request) const
    {
        if (request.command == "GETBUILD") return build;
        if (request.command != "GETFILE") return testing::status("UCM");
        const std::map<std::string, std::optional<std::string>> files = {
            {kNotes, notes}, {kInstaller, installer}, {std::string(kInstaller) + ".sig", signature}};
        const auto found = files.find(request.argument);
        if (found == files.end() || !found->second) return testing::status("FNF");
        return testing::file(*found->second);
    }
};

// Each test gets its own data and temporary folders. The host actions only record their calls, so
// no installer runs and the program never really ends.
class UpdateClientTest : public ::testing::Test {
protected:
    UpdateClientTest()
    {
        fs::create_directories(data());
        fs::create_directories(temp());
    }

    fs::path data() const { return folder_ / "data"; }
    fs::path temp() const { return folder_ / "tmp"; }
    std::string data_dir() const { return data().string() + "/"; }

    // The client's build is 176. Of the two timeouts, the second is the one named in "No answer
    // from the update server within ..." and bounds each wait for data.
    std::unique_ptr<UpdateClient> make_client(std::uint16_t port, UpdateSettings settings = {},
                                              Timeouts timeouts = {2s, 5s})
    {
        UpdateClientOptions options;
        options.settings = std::move(settings);
        options.settings.fupdatehost = "127.0.0.1";
        options.settings.fupdateport = port;
        options.build = 176;
        options.mainpath = data().string();
        options.tempfolder = temp().string();
        options.timeouts = timeouts;
        options.view = &view_;
        // Called on the client's thread, hence the lock. The return value, taken from
        // start_succeeds_, tells the client whether the installer started.
        options.actions.start_installer = [this](const fs::path& installer) {
            std::lock_guard guard(lock_);
            started_.push_back(installer);
            return start_succeeds_;
        };
        options.actions.explore_folder = [this](const fs::path& folder) {
            std::lock_guard guard(lock_);
            explored_.push_back(folder);
        };
        options.actions.end_program = [this] { ++ended_; };
        return std::make_unique<UpdateClient>(std::move(options));
    }

    // Sorted, so tests can compare the folder's contents in a fixed order.
    std::vector<std::string> data_files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(data())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder_{"korvel_update"};
    testing::RecordingView view_;
    std::mutex lock_;
    std::vector<fs::path> started_, explored_;
    bool start_succeeds_ = true;
    std::atomic<int> ended_ = 0;
};

// Each case has a new server and client but shares one view, and the exact three-line match shows
// that each check starts from a cleared log. "yes" in lower case and an empty line count as
// unknown responses, not as YES.
TEST_F(UpdateClientTest, EveryStatusLineOfGetbuildIsLoggedAndEndsTheCheck)
{
    const std::pair<const char*, const char*> cases[] = {
        {"HDR", "Header check failed"},
        {"ERR", "Error occured while checking update"},
        {"FNF", "File was not found on server"},
        {"UCM", "Unknown command reply from server"},
        {"yes", "Unknown response from server"},
        {"", "Unknown response from server"},
        {"\x01garbage\xff", "Unknown response from server"},
    };
    for (const auto& [line, text] : cases) {
        FakeUpdateServer server([line = std::string(line)](const Request&) { return testing::status(line); });
        auto client = make_client(server.port());
        client->CheckForUpdate();
        const std::string checking = "Checking updates on 127.0.0.1:" + std::to_string(server.port()) + "..";
        EXPECT_THAT(view_.log(), ElementsAre(checking, text, "Failed to retrieve build number.")) << line;
        // The progress bar was set to 0 at the start and left alone at the failure.
        EXPECT_EQ(view_.progress().back(), std::make_pair(std::int64_t{0}, std::int64_t{100})) << line;
        EXPECT_FALSE(client->CheckingUpdates());
        ASSERT_EQ(server.requests().size(), 1u);
        const Request request = server.requests()[0];
        EXPECT_EQ(request.header, "KorvelFtpServerUpdate");
        EXPECT_EQ(request.command, "GETBUILD");
        EXPECT_EQ(request.argument, kInstaller);
    }
}

// UpdateAvailable only sends GETBUILD and compares. The build comes from the leading digits, so
// "0200 beta" reads as 200 and text with no digits as 0. A number too large for 64 bits is held at
// 9223372036854775807, which still exceeds 176.
TEST_F(UpdateClientTest, ServerBuildIsComparedWithOursAndTheStartupCheckDownloadsNothing)
{
    const struct {
        const char* line;
        const char* text;
        bool available;
    } cases[] = {
        {"176", "No update available (b176).", false},
        {"177", "Update available (b177).", true},
        {"abc", "No update available (b0).", false},
        {"", "No update available (b0).", false},
        {"0200 beta", "Update available (b200).", true},
        {"99999999999999999999999", "Update available (b9223372036854775807).", true},
    };
    for (const auto& c : cases) {
        Site site;
        site.build = testing::yes({c.line});
        FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
        auto client = make_client(server.port());
        EXPECT_EQ(client->UpdateAvailable(), c.available) << c.line;
        EXPECT_EQ(view_.log().back(), c.text) << c.line;
        EXPECT_EQ(view_.progress().back(), std::make_pair(std::int64_t{100}, std::int64_t{100}));
        EXPECT_THAT(server.commands(), ElementsAre(std::string("GETBUILD ") + kInstaller)) << c.line;
    }
    // No case downloaded anything, not even the notes.
    EXPECT_TRUE(data_files().empty());
}

TEST_F(UpdateClientTest, ServerTroubleAtTheFirstRequestEndsTheCheckWithItsLine)
{
    // Closed port, a server that hangs up at once, one that never answers, one whose accept
    // queue is full (the connect itself hangs).
    unsigned short closed_port;
    {
        // Destroyed at the end of this block, so nothing listens on its port and connects are
        // refused.
        FakeUpdateServer gone([](const Request&) { return Answer{}; });
        closed_port = gone.port();
    }
    FakeUpdateServer hangs_up([](const Request&) { return Answer{}; });
    FakeUpdateServer silent([](const Request&) { return Answer{"", true}; });

    std::uint16_t stuck_port = 0;
    // A listener with a backlog of 1 that never accepts. Eight non-blocking connects fill its
    // queue, so the client's own connect cannot complete within 300 ms.
    const int stuck = testing::loopback_listener(1, stuck_port);
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(stuck_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }

    const std::pair<unsigned short, const char*> cases[] = {
        {closed_port, "Failed to connect."},
        {hangs_up.port(), "Connection closed by the update server."},
        {silent.port(), "No answer from the update server within 300 ms."},
        {stuck_port, "Failed to connect."},
    };
    for (const auto& [port, text] : cases) {
        // 300 ms for both waits keeps the silent and stuck cases short. Each case expects its own
        // reason followed by the same final line.
        auto client = make_client(port, {}, {300ms, 300ms});
        client->CheckForUpdate();
        const std::string checking = "Checking updates on 127.0.0.1:" + std::to_string(port) + "..";
        EXPECT_THAT(view_.log(), ElementsAre(checking, text, "Failed to retrieve build number.")) << port;
    }
    for (const int fd : queued) ::close(fd);
    ::close(stuck);
}

// The asynchronous check: start_check returns at once, and the test waits until the check has
// ended.
TEST_F(UpdateClientTest, FullCheckShowsTheNotesAndKeepsTheInstallerWhenTheAnswerIsNo)
{
    const Site site;
    FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
    // Answers no to the "Run ... now?" question, so the installer is kept but not started.
    testing::BoxRecorder boxes(false);
    auto client = make_client(server.port());
    ASSERT_TRUE(client->start_check());
    // The log must also be non-empty, so the wait cannot end before the check has begun.
    wait_until([&] { return !client->CheckingUpdates() && !view_.log().empty(); });
    ASSERT_FALSE(client->CheckingUpdates());

    const std::string size = common::formatsize(200000);
    EXPECT_THAT(view_.log(), ElementsAre("Checking updates on 127.0.0.1:" + std::to_string(server.port()) + "..",
                                         "Update available (b177).", "Already connected!", "Change notes downloaded.",
                                         std::string("Downloading ") + kInstaller + "..",
                                         std::string(kInstaller) + " completed (" + size + ")", "Update Downloaded.",
                                         "Update saved to " + data_dir()));
    // Boxes in order: the notes text, the run question answered no, then where the update was
    // saved.
    EXPECT_THAT(boxes.texts(), ElementsAre("Build 177\r\nFixes everything\r\n", std::string("Run ") + kInstaller + " now?",
                                           "Update saved to\n" + data_dir()));
    // The notes come before the installer and the signature after it, each on a request of its
    // own.
    EXPECT_THAT(server.commands(),
                ElementsAre(std::string("GETBUILD ") + kInstaller, std::string("GETFILE ") + kNotes,
                            std::string("GETFILE ") + kInstaller, std::string("GETFILE ") + kInstaller + ".sig"));
    EXPECT_EQ(read_file(data() / kInstaller), *site.installer);
    EXPECT_TRUE(fs::is_empty(temp()));  // the notes were only shown, their folder is gone
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(ended_, 0);
    // The progress bar follows the download and reads "<received> of <total>".
    const auto captions = view_.captions();
    EXPECT_NE(std::find(captions.begin(), captions.end(), size + " of " + size), captions.end());
    const auto progress = view_.progress();
    EXPECT_NE(std::find(progress.begin(), progress.end(), std::make_pair(std::int64_t{200000}, std::int64_t{200000})),
              progress.end());
    // The bar is left at 100 of 100 when a successful check ends.
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{100}, std::int64_t{100}));
}

// One line with or without its ending, an empty file and a missing file all skip the notes box;
// the installer question still follows.
TEST_F(UpdateClientTest, NotesOfOneLineOrNoneAreNotShownAndNeverStopTheInstaller)
{
    const std::optional<std::string> notes_cases[] = {"Only one line\r\n", "Only one line", "", std::nullopt};
    for (const auto& notes : notes_cases) {
        Site site;
        site.notes = notes;
        FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
        testing::BoxRecorder boxes(false);
        auto client = make_client(server.port());
        client->CheckForUpdate();
        EXPECT_FALSE(view_.logged("Change notes downloaded."));
        EXPECT_THAT(boxes.texts(), ElementsAre(std::string("Run ") + kInstaller + " now?", "Update saved to\n" + data_dir()));
        EXPECT_EQ(read_file(data() / kInstaller), *site.installer);
        EXPECT_FALSE(fs::exists(temp() / kNotes));
    }
    // Lines ended by LF alone or by CR alone count as lines too.
    for (const std::string notes : {"Build 177\nFixes everything", "Build 177\rFixes everything\r"}) {
        // Two lines split by LF alone or by CR alone are shown, exactly as received.
        Site site;
        site.notes = notes;
        FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
        testing::BoxRecorder boxes(false);
        auto client = make_client(server.port());
        client->CheckForUpdate();
        EXPECT_TRUE(view_.logged("Change notes downloaded.")) << notes;
        ASSERT_FALSE(boxes.texts().empty());
        EXPECT_EQ(boxes.texts().front(), notes);
    }
}

TEST_F(UpdateClientTest, NotesNeverTouchWhatOthersLeftInTheTemporaryFolder)
{
    // Another user's link under the notes' name, and a notes name with folders in it.
    const fs::path victim = folder_ / "victim.txt";
    {
        std::ofstream(victim) << "keep me";
    }
    // A symbolic link under the notes' own name in the temporary folder, pointing outside it.
    fs::create_symlink(victim, temp() / kNotes);
    for (const std::string& name : {std::string(kNotes), std::string("sub/deeper/") + kNotes}) {
        Site site;
        UpdateSettings settings;
        settings.fappnotesfile = name;
        // Serves the notes under the configured name, which the Site map does not know.
        FakeUpdateServer server([&site, &name](const Request& r) {
            return r.argument == name ? testing::file(*site.notes) : site.answer(r);
        });
        testing::BoxRecorder boxes(false);
        auto client = make_client(server.port(), settings);
        client->CheckForUpdate();
        EXPECT_TRUE(view_.logged("Change notes downloaded.")) << name;
        ASSERT_FALSE(boxes.texts().empty()) << name;
        EXPECT_EQ(boxes.texts().front(), *site.notes) << name;
        // The link's target keeps its content and the link itself stays, so the notes never went
        // through the link.
        EXPECT_EQ(read_file(victim), "keep me") << name;
        EXPECT_TRUE(fs::is_symlink(temp() / kNotes)) << name;
        EXPECT_EQ(fs::read_symlink(temp() / kNotes), victim) << name;
        // Nothing else is left behind, no folder of the name among it.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(temp())) left.push_back(entry.path());
        // Only the planted link remains; whatever the client made for the notes, a folder for
        // "sub/deeper/" included, was removed.
        EXPECT_THAT(left, ElementsAre(temp() / kNotes)) << name;
    }
}

// Each case breaks the installer download at a different step. Only the trailing log lines are
// compared, since the earlier ones are the same in every case.
TEST_F(UpdateClientTest, InstallerThatDoesNotArriveEndsTheCheckWithoutAQuestion)
{
    const std::string name = kInstaller;
    // Status lines log their reason before the failure. A size line of "ERR", or none before the
    // connection closes, fails at the size. 1000 announced bytes with only 5 sent fail during the
    // download.
    const std::pair<Answer, std::vector<std::string>> cases[] = {
        {testing::status("FNF"), {"File was not found on server", "Failed to download " + name}},
        {testing::status("HDR"), {"Header check failed", "Failed to download " + name}},
        {testing::status("what"), {"Unknown response from server", "Failed to download " + name}},
        {testing::yes({"ERR"}), {"Failed to read " + name + " filesize"}},
        {Answer{"YES\r\n"}, {"Connection closed by the update server.", "Failed to read " + name + " filesize"}},
        {Answer{"YES\r\n1000\r\nshort"}, {"Downloading " + name + "..", "Error downloading " + name}},
    };
    for (const auto& [installer_answer, lines] : cases) {
        FakeUpdateServer server([&installer_answer](const Request& request) {
            if (request.command == "GETBUILD") return testing::yes({"177"});
            // Notes and signature get FNF, so no notes box appears.
            if (request.argument == kInstaller) return installer_answer;
            return testing::status("FNF");
        });
        // Would answer yes to the run question, so an empty box list proves the question was never
        // asked.
        testing::BoxRecorder boxes(true);
        auto client = make_client(server.port());
        client->CheckForUpdate();
        auto expected = lines;
        expected.push_back("Failed to download update.");
        const auto log = view_.log();
        ASSERT_GE(log.size(), expected.size());
        EXPECT_THAT(std::vector<std::string>(log.end() - static_cast<long>(expected.size()), log.end()),
                    ElementsAreArray(expected));
        EXPECT_TRUE(boxes.boxes().empty());  // no notes, no question
        EXPECT_TRUE(data_files().empty());
        EXPECT_TRUE(started_.empty());
        EXPECT_EQ(view_.progress().back(), std::make_pair(std::int64_t{100}, std::int64_t{100}));
        EXPECT_FALSE(client->CheckingUpdates());
    }
}

TEST_F(UpdateClientTest, ServerGoneAfterTheBuildEndsTheCheckBeforeAnyDownload)
{
    const Site site;
    // Serves one connection and then closes its listener, so the connect after GETBUILD is
    // refused.
    FakeUpdateServer server([&site](const Request& r) { return site.answer(r); }, 1);
    testing::BoxRecorder boxes(true);
    auto client = make_client(server.port());
    client->CheckForUpdate();
    EXPECT_THAT(view_.log(), ElementsAre("Checking updates on 127.0.0.1:" + std::to_string(server.port()) + "..",
                                         "Update available (b177).", "Failed to connect.", "Failed to re-connect."));
    // The progress bar stays where the check left it.
    EXPECT_EQ(view_.progress().back(), std::make_pair(std::int64_t{0}, std::int64_t{100}));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_TRUE(data_files().empty());
    EXPECT_FALSE(client->CheckingUpdates());
}

// A regular file in the target path makes the folder impossible to create; that file is all that
// remains.
TEST_F(UpdateClientTest, TargetFolderThatCannotBeMadeFailsTheDownload)
{
    FakeUpdateServer server([](const Request&) { return testing::file("content"); });
    auto client = make_client(server.port());
    write_file(data() / "plain file", "");
    const fs::path folder = data() / "plain file" / "sub";
    std::string result;
    EXPECT_FALSE(client->DownloadFile("tool.bin", folder.string(), result, false, true, 0));
    EXPECT_THAT(view_.log(), ElementsAre("Downloading tool.bin..", "Cannot create target folder " + folder.string() + "/."));
    EXPECT_THAT(data_files(), ElementsAre("plain file"));
}

// With a matching key and signature, answering yes starts the installer from the data folder and
// ends the program once.
TEST_F(UpdateClientTest, SignedInstallerIsStartedAndTheProgramEnds)
{
    const Signer signer;
    Site site;
    site.signature = signer.sign(*site.installer);
    FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
    testing::BoxRecorder boxes(true);
    UpdateSettings settings;
    settings.public_key = signer.key_text();
    auto client = make_client(server.port(), settings);
    client->CheckForUpdate();
    EXPECT_THAT(started_, ElementsAre(data() / kInstaller));
    EXPECT_EQ(ended_, 1);
    // The last log line is still the download message, though the program was told to end.
    EXPECT_EQ(view_.log().back(), "Update Downloaded.");
}

// Each case breaks one link between installer, signature and key. The log names the exact reason,
// and the installer is still saved.
TEST_F(UpdateClientTest, InstallerWhoseSignatureDoesNotVerifyIsNeverStarted)
{
    const Signer signer, stranger;
    const std::string installer(200000, 'i');
    const struct {
        std::string key;
        std::optional<std::string> signature;
        const char* reason;
    } cases[] = {
        {signer.key_text(), signer.sign(installer + "x"), "its signature does not verify"},
        {signer.key_text(), stranger.sign(installer), "its signature does not verify"},
        {stranger.key_text(), signer.sign(installer), "its signature does not verify"},
        {signer.key_text(), std::nullopt, "its signature file was not received"},
        {signer.key_text(), "not a signature", "its signature file holds no signature"},
        {"", signer.sign(installer), "no key for installer signatures is set (PublicKey in InternetUpdate.ini)"},
        {"0123", signer.sign(installer),
         "the key for installer signatures (PublicKey in InternetUpdate.ini) is not valid"},
    };
    // A signature left by an earlier download never stands in for a missing one.
    write_file(data() / (std::string(kInstaller) + ".sig"), signer.sign(installer));
    // The stale .sig written before the loop lies in the data folder in every case, yet the
    // missing-signature case still reports that none was received.
    for (const auto& c : cases) {
        Site site;
        site.installer = installer;
        site.signature = c.signature;
        FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
        testing::BoxRecorder boxes(true);
        UpdateSettings settings;
        settings.public_key = c.key;
        auto client = make_client(server.port(), settings);
        client->CheckForUpdate();
        EXPECT_EQ(view_.log().back(), std::string(kInstaller) + " was not started: " + c.reason +
                                          ". Update saved to " + data_dir())
            << c.reason;
        EXPECT_EQ(read_file(data() / kInstaller), installer);
    }
    // Checked once after all cases: none of them started the installer.
    EXPECT_TRUE(started_.empty());
    EXPECT_EQ(ended_, 0);
}

// A failed start shows an error box, opens the data folder and keeps the program running.
TEST_F(UpdateClientTest, InstallerThatFailsToStartIsReportedAndItsFolderShown)
{
    const Signer signer;
    Site site;
    site.signature = signer.sign(*site.installer);
    FakeUpdateServer server([&site](const Request& r) { return site.answer(r); });
    testing::BoxRecorder boxes(true);
    start_succeeds_ = false;
    UpdateSettings settings;
    settings.public_key = signer.key_text();
    auto client = make_client(server.port(), settings);
    client->CheckForUpdate();
    // The log names the failure and the saved folder, with the data folder's trailing slash.
    EXPECT_EQ(view_.log().back(), "Failed to execute installer. Update saved to " + data_dir());
    ASSERT_FALSE(boxes.boxes().empty());
    EXPECT_EQ(boxes.boxes().back(),
              std::make_pair(platform::MessageKind::error, "Failed to execute installer.\nUpdate saved to\n" + data_dir()));
    EXPECT_THAT(explored_, ElementsAre(data()));
    EXPECT_EQ(ended_, 0);
}

// Rejected size lines: text, empty, negative, trailing letters, a leading space and a value too
// large for 64 bits. None of them creates a file.
TEST_F(UpdateClientTest, BadSizeLinesFailTheDownloadAndWriteNothing)
{
    for (const char* size : {"ERR", "", "-5", "12a", " 12", "99999999999999999999"}) {
        FakeUpdateServer server([size = std::string(size)](const Request&) { return testing::yes({size}); });
        auto client = make_client(server.port());
        std::string result;
        EXPECT_FALSE(client->DownloadFile(kInstaller, data().string(), result, false, true, 0)) << size;
        EXPECT_THAT(view_.log(), ElementsAre(std::string("Failed to read ") + kInstaller + " filesize")) << size;
        view_.clear_log();
    }
    EXPECT_TRUE(data_files().empty());
}

TEST_F(UpdateClientTest, BrokenDownloadLeavesNothingThatLooksLikeTheInstaller)
{
    // 1000 bytes announced, 10 sent; then the connection ends, or the server goes silent.
    const std::string partial = "YES\r\n1000\r\n" + std::string(10, 'x');
    const std::pair<Answer, std::vector<std::string>> cases[] = {
        {Answer{partial}, {std::string("Downloading ") + kInstaller + "..", std::string("Error downloading ") + kInstaller}},
        {Answer{partial, true},
         {std::string("Downloading ") + kInstaller + "..", "No answer from the update server within 300 ms.",
          std::string("Error downloading ") + kInstaller}},
    };
    for (const auto& [answer, lines] : cases) {
        FakeUpdateServer server([answer = answer](const Request&) { return answer; });
        // The read wait is 300 ms, so the stalled case fails quickly while the connect wait stays
        // at 2 s.
        auto client = make_client(server.port(), {}, {2s, 300ms});
        std::string result;
        EXPECT_FALSE(client->DownloadFile(kInstaller, data().string(), result, false, true, 0));
        EXPECT_THAT(view_.log(), ElementsAreArray(lines));
        // The data folder stays empty: no partial file remains in either case.
        EXPECT_TRUE(data_files().empty());
        // Downloading() is false again after the failure.
        EXPECT_FALSE(client->Downloading());
        view_.clear_log();
    }
}

// The answer ends its lines with LF alone. Only the 5 announced bytes are written, and the rest is
// ignored.
TEST_F(UpdateClientTest, ExactlyTheAnnouncedBytesAreKeptAndTheDateIsSet)
{
    FakeUpdateServer server([](const Request&) { return Answer{"YES\n5\nhelloTRAILING BYTES"}; });
    auto client = make_client(server.port());
    std::string result;
    const common::TDateTime date = 45000.5;  // 2023-03-15 12:00 local time
    // Both missing folders are created. The "sub/" part of the name is kept under the target,
    // while the log names only "notes.txt".
    EXPECT_TRUE(client->DownloadFile("sub/notes.txt", (data() / "new" / "deeper").string(), result, false, false, date));
    EXPECT_EQ(result, (data() / "new" / "deeper" / "sub" / "notes.txt").string());
    EXPECT_EQ(read_file(result), "hello");
    EXPECT_THAT(view_.log(), ElementsAre("Downloading notes.txt..", "notes.txt completed (" + common::formatsize(5) + ")"));
    const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(result));
    // A tolerance of 1e-6 day is about 86 ms.
    EXPECT_NEAR(common::to_tdatetime(modified), date, 1e-6);
}

// Names from the settings are sent to the server unchanged but saved under their last component
// only. Names given directly to DownloadFile that climb out, are absolute or end in a slash are
// refused outright.
TEST_F(UpdateClientTest, NamesThatClimbOutOfTheirFolderStayInsideOrAreRefused)
{
    Site site;
    FakeUpdateServer server([&site](const Request& request) {
        return request.command == "GETBUILD" ? site.build : testing::file("payload of " + request.argument);
    });
    testing::BoxRecorder boxes(false);
    UpdateSettings settings;
    settings.finstallerfile = "../../evil.exe";
    settings.fappnotesfile = "../escape.txt";
    auto client = make_client(server.port(), settings);
    client->CheckForUpdate();
    // The installer and the notes keep only their name part.
    EXPECT_EQ(read_file(data() / "evil.exe"), "payload of ../../evil.exe");
    // Nothing was written one or two levels above the data folder.
    EXPECT_FALSE(fs::exists(folder_ / "evil.exe"));
    EXPECT_FALSE(fs::exists(folder_ / "escape.txt"));
    EXPECT_THAT(server.commands(), ElementsAre("GETBUILD ../../evil.exe", "GETFILE ../escape.txt",
                                               "GETFILE ../../evil.exe", "GETFILE ../../evil.exe.sig"));
    // The notes' temporary copy is gone as well.
    EXPECT_TRUE(fs::is_empty(temp()));

    std::string result;
    // Each refused name logs one line and writes nothing to the temporary folder.
    for (const char* name : {"..", "sub/..", "/etc/passwd", "a/../../b", "dir/"}) {
        view_.clear_log();
        EXPECT_FALSE(client->DownloadFile(name, temp().string(), result, false, false, 0)) << name;
        EXPECT_THAT(view_.log(), ElementsAre("Insufficient request data")) << name;
    }
    EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(UpdateClientTest, ListsKeepNamesThatMatchTheMaskUntilTheFirstEmptyLine)
{
    FakeUpdateServer server([](const Request& request) {
        // A count line of 5, then the names. "b.txt" fails the mask, "C.EXE" matches despite its
        // case, and the empty line ends the list before "d.exe".
        if (request.argument == "files/*.exe") return testing::yes({"5", "a.exe", "b.txt", "C.EXE", "", "d.exe"});
        return testing::status("FNF");
    });
    auto client = make_client(server.port());
    // The list is cleared before it is filled, so "stale" does not survive.
    std::vector<std::string> list{"stale"};
    // The mask text is split at ';'. The third piece has no ';' after it and is never requested.
    // The call returns true with the first piece's names, although the second request failed.
    EXPECT_TRUE(client->RetrieveList("files/*.exe;*.zip;not followed by a separator", list, ';', false));
    EXPECT_THAT(list, ElementsAre("a.exe", "C.EXE"));
    EXPECT_THAT(view_.log(), ElementsAre("File list request sent (files/*.exe).", "List of files received (2).",
                                         "File list request sent (*.zip).", "File was not found on server",
                                         "Failed to retrieve files listing."));
    EXPECT_THAT(server.commands(), ElementsAre("GETLIST files/*.exe", "GETLIST *.zip"));
}

// The server's date is 45000. With no local file yet, the first call downloads it.
TEST_F(UpdateClientTest, IndividualFileIsFetchedWhenTheServersDateIsNewer)
{
    std::string date_line = "45000";
    FakeUpdateServer server([&date_line](const Request& request) {
        if (request.command == "GETDATE") return testing::yes({date_line});
        return testing::file("new content");
    });
    auto client = make_client(server.port());
    const std::string folder = data().string() + "/";
    EXPECT_TRUE(client->UpdateIndividualFile("remote/tool.bin", folder, true));
    EXPECT_EQ(view_.log().back(), "Update downloaded to " + folder + ".");
    EXPECT_EQ(read_file(data() / "tool.bin"), "new content");
    // The file now carries the server's date: nothing newer any more.
    EXPECT_FALSE(client->UpdateIndividualFile("remote/tool.bin", folder, true));
    EXPECT_THAT(view_.log(), ElementsAre("Checking updates for remote/tool.bin..", "No updates available."));
    // An empty date line fails the date request instead of counting as a date.
    date_line = "";
    EXPECT_FALSE(client->UpdateIndividualFile("remote/tool.bin", folder, true));
    EXPECT_EQ(view_.log().back(), "Failed to retrieve date.");
}

// The server signals when the request arrives, then stalls with the connection open.
TEST_F(UpdateClientTest, OneCheckAtATimeAndEndingTheClientStopsAStalledOne)
{
    std::promise<void> asked;
    FakeUpdateServer server([&asked](const Request&) {
        asked.set_value();
        return Answer{"", true};
    });
    // A read time-out far longer than the test may take: only the client's end can stop the check.
    auto client = make_client(server.port(), {}, {2s, 1h});
    ASSERT_TRUE(client->start_check());
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
    // While the first check runs, a second start_check is refused and UpdateAvailable answers
    // false.
    EXPECT_TRUE(client->CheckingUpdates());
    EXPECT_FALSE(client->start_check());
    EXPECT_FALSE(client->UpdateAvailable());
    std::optional<bool> answer;
    // The callback runs before start_update_available returns, with false, since a check is
    // already under way.
    client->start_update_available([&answer](bool available) { answer = available; });
    EXPECT_EQ(answer, false);
    // Destroying the client must end the stalled check; otherwise the 1 h wait holds up the test.
    client.reset();
}

}  // namespace
}  // namespace korvel::update
