// The program's TFTP answers over the real server on loopback: name reduction, the two folders,
// rename and overwrite, bans, the log lines, and uploads that fail without leaving anything.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <thread>

#include "common/test_support/temp_folder.hpp"
#include "common/test_support/wait_until.hpp"
#include "logging/log_buffer.hpp"
#include "settings/settings.hpp"
#include "tftp/handlers/file_streams.hpp"
#include "tftp/handlers/tftp_handlers.hpp"
#include "tftp/server/tests/udp_peer.hpp"

namespace korvel::tftp::handlers {
namespace {

namespace fs = std::filesystem;
using common::test_support::read_file;
using common::test_support::TempFolder;
using common::test_support::wait_until;
using common::test_support::write_file;
using namespace server::test;

// Only the text after the last slash, backslash or colon is kept. ".." is not resolved, so "a/.."
// reduces to ".."; such names are refused by the handlers, not here.
TEST(FileNameReduction, LastComponentAfterAnySeparator)
{
    const std::pair<const char*, const char*> cases[] = {
        {"boot.bin", "boot.bin"},       {"a/b/c.txt", "c.txt"},   {"..\\..\\win.ini", "win.ini"},
        {"C:boot.ini", "boot.ini"},     {"/etc/passwd", "passwd"}, {"dir/../x", "x"},
        {"folder/", ""},                {"a/..", ".."},            {"mixed\\path/to:name", "name"},
    };
    for (const auto& [requested, reduced] : cases) EXPECT_EQ(reduce_file_name(requested), reduced) << requested;
}

// A name taken by someone else while an upload runs: numbered, refused or replaced, as set; the
// temporary file never stays behind.
TEST(UploadFile, NameTakenDuringTheUpload)
{
    // Each case gives the Placement, whether finish() must succeed, and which name must then hold
    // the upload; nullptr means no name holds it.
    const struct {
        Placement placement;
        bool placed;
        const char* lands_in;
    } cases[] = {{Placement::number_if_taken, true, "cfg.1"},
                 {Placement::keep_existing, false, nullptr},
                 {Placement::replace, true, "cfg"}};
    for (const auto& c : cases) {
        TempFolder folder("korvel_tftp_upload");
        auto file = UploadFile::create(folder / "cfg", c.placement);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(std::span<const char>("new", 3)));
        // Both names are taken after create() and before finish(), as another writer would take
        // them. The test expects number_if_taken to skip "cfg.0" and land in "cfg.1".
        write_file(folder / "cfg", "theirs");
        write_file(folder / "cfg.0", "theirs too");
        EXPECT_EQ(file->finish(), c.placed);
        // Destroying an unfinished UploadFile removes its temporary, so the count below is taken
        // only after that has happened.
        file.reset();
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++count;
        // Worked counts: number_if_taken leaves cfg, cfg.0 and cfg.1, which is 3. Replace
        // overwrites cfg, leaving cfg and cfg.0, which is 2. Keep_existing fails and leaves the
        // same 2. A leftover temporary would add one.
        EXPECT_EQ(count, c.placed && c.lands_in != std::string("cfg") ? 3u : 2u);
        if (c.lands_in) {
            EXPECT_EQ(read_file(folder / c.lands_in), "new");
        }
        // Only replace may change "cfg"; the other placements must leave the other writer's
        // contents alone.
        if (c.placement != Placement::replace) {
            EXPECT_EQ(read_file(folder / "cfg"), "theirs");
        }
    }
}

// Runs the real TftpServer on its own thread, on loopback, with TftpHandlers reading settings_ by
// reference. A test can therefore change a setting between transfers, and the next request sees
// the change.
class HandlersOnLoopback : public ::testing::Test {
protected:
    HandlersOnLoopback()
    {
        fs::create_directories(downloads_);
        fs::create_directories(uploads_);
        settings_.tftp_downloads_dir = downloads_.string();
        // The trailing separator checks that a folder setting ending in "/" still joins with the
        // reduced name into a path inside that folder.
        settings_.tftp_uploads_dir = uploads_.string() + "/";
        server_.Addr = "127.0.0.1";
        // Port 0 lets the system pick a free port; get() and put() send to ListenPort().
        server_.Port = 0;
        handlers_.assign(server_);
        server_.Start();
        thread_ = std::thread([this] { loop_.run(); });
        // Clears the log so that only lines from the test's own transfers reach log().
        logging::systemlog().clear();
    }
    ~HandlersOnLoopback() override
    {
        // Order matters: the server stops first, then the work guard is released so run() can
        // return, then the thread is joined. Without releasing the guard, join() would wait
        // forever.
        server_.Stop();
        guard_.reset();
        thread_.join();
    }

    // Every system-log line added since the last call.
    std::vector<std::string> log()
    {
        std::vector<std::string> lines;
        std::string text;
        common::TDateTime time;
        while (logging::takesystemlog(text, time)) lines.push_back(text);
        return lines;
    }
    std::string prefix(const UdpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()) + "> TFTP> "; }

    // A lock-step download; the error packet's code instead when refused.
    std::pair<std::string, int> get(const std::string& name)
    {
        UdpPeer peer;
        last_prefix_ = prefix(peer);
        peer.send_to(server_.ListenPort(), rrq(name));
        std::string received;
        // Block n is acknowledged as n. A packet shorter than 516 bytes (a 4-byte header plus 512
        // bytes of data) is the last one, so a 700-byte file takes a 516-byte and a 192-byte
        // packet. An ERROR packet (opcode 5) returns its code, and a missing packet returns -1.
        for (std::uint16_t n = 1;; ++n) {
            const auto packet = peer.receive();
            if (!packet) return {received, -1};
            if (opcode_of(*packet) == 5) return {received, number_of(*packet)};
            received += payload_of(*packet);
            peer.send(ack(n));
            if (packet->size() < 516) break;
        }
        // Waits for the completion line, so the next lines() call includes it.
        wait_for_end();
        return {received, 0};
    }
    // A lock-step upload; 0 when the last block is acknowledged, else the error code. With
    // `give_up`, the client sends an error packet instead of its last block.
    int put(const std::string& name, const std::string& text, bool give_up = false)
    {
        UdpPeer peer;
        last_prefix_ = prefix(peer);
        peer.send_to(server_.ListenPort(), wrq(name));
        // The first answer to the write request is expected to be ACK 0, or an error packet.
        auto answer = peer.receive();
        for (std::uint16_t n = 1;; ++n) {
            if (!answer) return -1;
            if (opcode_of(*answer) == 5) return number_of(*answer);
            const std::size_t offset = (n - 1u) * 512u;
            if (offset > text.size()) break;
            // Block n carries text from (n-1)*512. For 1300 bytes that is 512, 512 and 276, and
            // the short block ends the loop. A text of exactly 1024 bytes gets a third, empty
            // block.
            const std::size_t size = std::min<std::size_t>(512, text.size() - offset);
            // Instead of the final block, the client sends an ERROR packet with code 0 and the
            // message "stop". For 2000 bytes, three full blocks go out and the 464-byte fourth
            // block is replaced. The -2 cannot be confused with a server error code.
            if (give_up && offset + size >= text.size()) {
                peer.send(bytes(std::string("\0\5\0\0stop\0", 10)));
                wait_for_end();
                return -2;
            }
            peer.send(data(n, std::string_view(text).substr(offset, size)));
            answer = peer.receive();
            if (size < 512) break;
        }
        wait_for_end();
        // Success means the last answer was an ACK (opcode 4).
        return answer && opcode_of(*answer) == 4 ? 0 : -1;
    }
    void wait_for_end()
    {
        // The completion line follows the last packet: wait until no transfer is left but a
        // lingering upload (the server keeps it a moment for a repeated last block).
        wait_until([this] { return log_has_end(); }, std::chrono::seconds(2));
    }
    bool log_has_end()
    {
        const auto lines = log();
        // Lines taken while waiting are kept in pending_, so waiting does not lose them before
        // lines() returns them.
        pending_.insert(pending_.end(), lines.begin(), lines.end());
        for (const auto& line : pending_)
            for (const char* end : {"File downloaded (", "File uploaded (", "Failed to "})
                if (line.find(end) != std::string::npos) return true;
        return false;
    }
    // Lines gathered while waiting plus any newer ones.
    std::vector<std::string> lines()
    {
        auto result = std::move(pending_);
        // clear() puts the moved-from vector into a known empty state.
        pending_.clear();
        for (auto& line : log()) result.push_back(std::move(line));
        return result;
    }

    // Members are built in this order: settings_ exists before handlers_ holds a reference to it,
    // and loop_ exists before guard_ and server_ use it.
    TempFolder folder_{"korvel_tftp_handlers"};
    fs::path downloads_ = folder_ / "down";
    fs::path uploads_ = folder_ / "up";
    settings::TSettings settings_;
    TftpHandlers handlers_{settings_};
    boost::asio::io_context loop_;
    // The work guard keeps loop_.run() from returning while there is no work yet.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(loop_);
    server::TftpServer server_{loop_};
    std::thread thread_;
    std::string last_prefix_;
    std::vector<std::string> pending_;
};

TEST_F(HandlersOnLoopback, ReadsComeFromTheDownloadsFolderUnderTheLastNameOnly)
{
    write_file(downloads_ / "boot.bin", std::string(700, 'b'));
    write_file(folder_ / "secret", "outside");
    // The request reduces to "boot.bin" inside downloads_. "secret" sits one level above
    // downloads_, so "../secret" below shows that it cannot be reached.
    const auto [text, code] = get("../../x/..\\boot.bin");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, std::string(700, 'b'));
    const std::vector<std::string> expected{last_prefix_ + "Downloading file ../../x/..\\boot.bin.",
                                            last_prefix_ + "File downloaded (700 Byte(s))."};
    EXPECT_EQ(lines(), expected);

    const struct {
        const char* name;
        const char* line;
    } refused[] = {{"../secret", "File does not exist: ../secret."},
                   {"missing.bin", "File does not exist: missing.bin."},
                   {"sub/", "File does not exist: sub/."},
                   {"..", "File does not exist: ..."}};
    fs::create_directories(downloads_ / "sub");
    for (const auto& r : refused) {
        EXPECT_EQ(get(r.name).second, 1) << r.name;
        EXPECT_EQ(lines(), std::vector<std::string>{last_prefix_ + r.line}) << r.name;
    }
}

TEST_F(HandlersOnLoopback, EmptyFolderSettingsRefuseEveryReadAndWrite)
{
    settings_.tftp_downloads_dir.clear();
    settings_.tftp_uploads_dir.clear();
    // With no folder set, a read is refused as not found (code 1) and a write as an access
    // violation (code 2).
    EXPECT_EQ(get("etc/hostname").second, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{last_prefix_ + "File does not exist: etc/hostname."});
    EXPECT_EQ(put("new.txt", "data"), 2);
    EXPECT_EQ(lines(), std::vector<std::string>{last_prefix_ + "Not allowed to upload file new.txt."});
    // Looks in the process's current folder, which is where an empty folder joined with the name
    // would point.
    EXPECT_FALSE(fs::exists("new.txt"));
}

TEST_F(HandlersOnLoopback, UploadsAreNumberedRefusedOrReplacedAsSet)
{
    // With renaming on and overwrite off, "dir/cfg" reduces to "cfg", which is taken, so the first
    // upload lands in "cfg.0" and the next in "cfg.1".
    write_file(uploads_ / "cfg", "original contents");
    // Rename on (the default): name.0, then name.1.
    ASSERT_EQ(put("dir/cfg", "first"), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{last_prefix_ + "Uploading file dir/cfg.",
                                                 last_prefix_ + "File uploaded (5 Byte(s))."}));
    ASSERT_EQ(put("cfg", std::string(1300, 's')), 0);
    EXPECT_EQ(read_file(uploads_ / "cfg.0"), "first");
    EXPECT_EQ(read_file(uploads_ / "cfg.1"), std::string(1300, 's'));
    lines();

    // Rename off, overwrite off: refused.
    settings_.tftp_rename_if_exists = false;
    // Code 6 is "file exists": the name is taken, and both renaming and overwrite are off.
    EXPECT_EQ(put("cfg", "x"), 6);
    EXPECT_EQ(lines(), std::vector<std::string>{last_prefix_ + "Not allowed to upload file cfg."});

    // Rename off, overwrite on: replaced whole, also by a shorter file.
    settings_.tftp_allow_overwrite = true;
    // Replace puts the 3-byte upload in place of the 17-byte original whole, so no tail of the old
    // contents remains.
    ASSERT_EQ(put("cfg", "new"), 0);
    EXPECT_EQ(read_file(uploads_ / "cfg"), "new");
    EXPECT_EQ(read_file(uploads_ / "cfg.0"), "first");
}

TEST_F(HandlersOnLoopback, FailedUploadLeavesNothingAndKeepsTheOldFile)
{
    settings_.tftp_rename_if_exists = false;
    settings_.tftp_allow_overwrite = true;
    write_file(uploads_ / "firmware.img", "old firmware");
    for (const char* name : {"firmware.img", "fresh.img"}) {
        // Each upload is abandoned before its last block. The replace placement must keep the old
        // firmware.img, and fresh.img must not appear at all.
        EXPECT_EQ(put(name, std::string(2000, 'n'), true), -2);
        EXPECT_EQ(lines(), (std::vector<std::string>{last_prefix_ + "Uploading file " + name + ".",
                                                     last_prefix_ + "Failed to upload file."}));
    }
    EXPECT_EQ(read_file(uploads_ / "firmware.img"), "old firmware");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(uploads_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"firmware.img"});  // no partial file, no temporary
}

TEST_F(HandlersOnLoopback, BannedPeerIsRefusedAndLoggedUnlessOnlyImportant)
{
    write_file(downloads_ / "f", "x");
    // A refused request gets code 2 (access violation) for both reads and writes.
    settings_.bannedlist = "127.0.0.1=test;";
    EXPECT_EQ(get("f").second, 2);
    EXPECT_EQ(lines(), std::vector<std::string>{last_prefix_ + "Not allowed to Connect."});
    EXPECT_EQ(put("u", "x"), 2);
    EXPECT_EQ(lines(), std::vector<std::string>{last_prefix_ + "Not allowed to Connect."});

    settings_.log_onlyimportant = true;
    EXPECT_EQ(get("f").second, 2);
    EXPECT_EQ(put("u", "x"), 2);
    // With log_onlyimportant, the refusals leave no log line at all.
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(fs::exists(uploads_ / "u"));
}

TEST_F(HandlersOnLoopback, CompletionLinesAppearWithOnlyImportantLogging)
{
    settings_.log_onlyimportant = true;
    // 2048 bytes are four full blocks, so an empty fifth block ends the transfer. The test expects
    // formatsize to show the size as "2,00 KB".
    write_file(downloads_ / "f", std::string(2048, 'z'));
    ASSERT_EQ(get("f").second, 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{last_prefix_ + "Downloading file f.",
                                                 last_prefix_ + "File downloaded (2,00 KB)."}));
}

}  // namespace
}  // namespace korvel::tftp::handlers
