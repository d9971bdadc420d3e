// The program's transfer stream without the engine: accounting at release, the transfer list,
// pacing on a fake clock, and safe uploads with their atomic replacement.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "common/test_support/temp_folder.hpp"
#include "ftp/policy/safe_upload.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "ftp/policy/transfer_stream.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"

namespace korvel::ftp::policy {
namespace {

namespace fs = std::filesystem;
using common::test_support::TempFolder;
using common::test_support::read_file;
using common::test_support::write_file;
using engine::TFileMode;

class TransferStream : public ::testing::Test {
protected:
    std::unique_ptr<engine::TStream> open(const fs::path& target, TFileMode mode, bool safe = false,
                                          std::int64_t limit = 0)
    {
        return open_transfer_stream(lists, "10.0.0.1:4000", "bob", target.string(), mode, limit, safe,
                                    (folder / "upload_temp").string() + "/");
    }
    std::vector<std::string> temp_files()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder / "upload_temp")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder folder{"korvel_stream"};
    Tftptransferlist transfers;
    logging::Statistics statistics;
    logging::TSpecialFile monitored;
    TransferReporting lists{transfers, statistics, monitored};

    void SetUp() override { fs::create_directory(folder / "upload_temp"); }
};

TEST_F(TransferStream, ADownloadIsListedWhileItRunsAndCountedWhenReleased)
{
    write_file(folder / "Setup.exe", std::string(100000, 's'));
    monitored.specialfiles_add("setup.EXE");
    auto stream = open(folder / "Setup.exe", TFileMode::fmOpenRead);
    EXPECT_EQ(transfers.count(), 0);  // listed from the first read on
    char buffer[40000];
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), sizeof buffer);
    ASSERT_EQ(transfers.count(), 1);
    const Tftptransferdata entry = transfers.items()[0];
    EXPECT_EQ(entry.user, "bob");
    EXPECT_EQ(entry.address, "10.0.0.1:4000");
    EXPECT_EQ(entry.filename, (folder / "Setup.exe").string());
    EXPECT_EQ(entry.size, 100000);
    EXPECT_EQ(entry.pos, 40000);
    while (stream->Read(buffer, sizeof buffer) > 0) {}
    stream.reset();
    EXPECT_EQ(transfers.count(), 0);
    EXPECT_EQ(statistics.stats_runbytesread(), 100000);
    EXPECT_EQ(statistics.stats_runbyteswritten(), 0);
    EXPECT_EQ(monitored.items()[0].count, 1);
    EXPECT_EQ(monitored.items()[0].lastip, "10.0.0.1:4000");

    // Sent by the engine straight from the descriptor (sendfile): counted the same way.
    auto direct = open(folder / "Setup.exe", TFileMode::fmOpenRead);
    ASSERT_GE(direct->NativeHandle(), 0);
    direct->SentDirect(60000);
    EXPECT_EQ(direct->Position(), 60000);
    EXPECT_EQ(transfers.items().at(0).pos, 60000);
    direct.reset();
    EXPECT_EQ(statistics.stats_runbytesread(), 160000);
    EXPECT_EQ(monitored.items()[0].count, 1);  // the same client within the hour

    // A stream released before it read a byte counts nothing; an upload is never counted.
    open(folder / "Setup.exe", TFileMode::fmOpenRead).reset();
    auto upload = open(folder / "setup.exe", TFileMode::fmCreate);
    EXPECT_EQ(upload->NativeHandle(), -1);
    upload->Write("x", 1);
    upload.reset();
    EXPECT_EQ(monitored.items()[0].count, 1);
    EXPECT_EQ(statistics.stats_runbyteswritten(), 1);
}

TEST_F(TransferStream, SafeUploadsReplaceTheTargetOnlyAtRelease)
{
    write_file(folder / "report.txt", "old content");
    ::chmod((folder / "report.txt").c_str(), 0600);
    auto first = open(folder / "report.txt", TFileMode::fmCreate, true);
    auto second = open(folder / "report.txt", TFileMode::fmCreate, true);  // at the same time
    EXPECT_EQ(temp_files(), (std::vector<std::string>{"report.txt{krvtmp}", "report.txt{krvtmp}0"}));
    // A plain overwrite does not copy the old file first.
    EXPECT_EQ(fs::file_size(folder / "upload_temp" / "report.txt{krvtmp}"), 0U);
    first->Write("first upload", 12);
    second->Write("second", 6);
    EXPECT_EQ(transfers.items()[0].filename, (folder / "upload_temp" / "report.txt{krvtmp}").string());
    EXPECT_EQ(read_file(folder / "report.txt"), "old content");  // untouched while they run

    first.reset();
    EXPECT_EQ(read_file(folder / "report.txt"), "first upload");
    EXPECT_EQ(fs::status(folder / "report.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    second.reset();
    EXPECT_EQ(read_file(folder / "report.txt"), "second");  // the last one released wins, whole
    EXPECT_TRUE(temp_files().empty());
    EXPECT_EQ(transfers.count(), 0);
}

TEST_F(TransferStream, SafeAppendsAndRestartsContinueTheOldContent)
{
    write_file(folder / "log.txt", "0123456789");
    {
        auto append = open(folder / "log.txt", TFileMode::fmOpenReadWrite, true);
        // The old bytes are filled in at release (on the engine's worker), not copied at the open.
        EXPECT_EQ(fs::file_size(folder / "upload_temp" / "log.txt{krvtmp}"), 0U);
        EXPECT_EQ(append->Seek(10), 10);
        append->Write("ab", 2);
        EXPECT_EQ(read_file(folder / "log.txt"), "0123456789");
    }
    EXPECT_EQ(read_file(folder / "log.txt"), "0123456789ab");
    {
        auto restart = open(folder / "log.txt", TFileMode::fmOpenReadWrite, true);
        EXPECT_EQ(restart->Seek(4), 4);
        restart->Write("XY", 2);
    }
    EXPECT_EQ(read_file(folder / "log.txt"), "0123XY6789ab");
    open(folder / "log.txt", TFileMode::fmOpenReadWrite, true)->Seek(12);  // an append of nothing
    EXPECT_EQ(read_file(folder / "log.txt"), "0123XY6789ab");
    // No old file: nothing to copy.
    open(folder / "new.txt", TFileMode::fmOpenReadWrite, true)->Write("n", 1);
    EXPECT_EQ(read_file(folder / "new.txt"), "n");
}

// Runs `check` in a child process as the unprivileged user "nobody" when the test runs as root
// (root may write any file), else in this process; true when it returned true.
bool unprivileged(const std::function<bool()>& check)
{
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TransferStream, SafeUploadsWriteThroughLinksAndFailAtTheOpenWherePlainOnesWould)
{
    // A link: the file it names gets the content, the link stays a link (as without safe uploads).
    write_file(folder / "real.txt", "old");
    fs::create_symlink("real.txt", folder / "link.txt");
    open(folder / "link.txt", TFileMode::fmCreate, true)->Write("new", 3);
    EXPECT_EQ(read_file(folder / "real.txt"), "new");
    EXPECT_TRUE(fs::is_symlink(folder / "link.txt"));

    // Failures come at the open, before any byte is taken, with the plain upload's text.
    const auto open_error = [this](const fs::path& target) {
        try {
            open(target, TFileMode::fmCreate, true);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(open_error(folder / "nodir" / "x.txt"),
              "Cannot open file \"" + (folder / "nodir" / "x.txt").string() + "\": No such file or directory");
    EXPECT_TRUE(temp_files().empty());

    // A file its owner made read-only, in a folder others may write: the rename would replace it,
    // where a plain upload is refused.
    fs::create_directory(folder / "shared");
    write_file(folder / "shared" / "fixed.txt", "fixed");
    fs::permissions(folder.path(), fs::perms::all);
    fs::permissions(folder / "shared", fs::perms::all);
    fs::permissions(folder / "upload_temp", fs::perms::all);
    ::chmod((folder / "shared" / "fixed.txt").c_str(), 0444);
    EXPECT_TRUE(unprivileged([&] {
        return open_error(folder / "shared" / "fixed.txt") ==
                   "Cannot open file \"" + (folder / "shared" / "fixed.txt").string() + "\": Permission denied" &&
               temp_files().empty();
    }));
    EXPECT_EQ(read_file(folder / "shared" / "fixed.txt"), "fixed");
    // A folder it may not write: refused at once, not after the whole upload.
    ::chmod((folder / "shared").c_str(), 0555);
    EXPECT_TRUE(unprivileged([&] {
        return open_error(folder / "shared" / "new.txt").ends_with("Permission denied") && temp_files().empty();
    }));
    ::chmod((folder / "shared").c_str(), 0755);
}

TEST_F(TransferStream, AFailedWriteKeepsTheOldTargetAndLeavesNoTemporaryFile)
{
    write_file(folder / "keep.bin", "precious");
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;  // the write fails instead of ending the process
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
    auto stream = open(folder / "keep.bin", TFileMode::fmCreate, true);
    rlimit low = normal;
    low.rlim_cur = 1000;  // stands in for a full disk
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const std::string data(300000, 'd');
    EXPECT_THROW(stream->Write(data.data(), data.size()), std::runtime_error);
    auto* release = dynamic_cast<tftp_filestream*>(stream.get());
    ASSERT_NE(release, nullptr);
    EXPECT_NO_THROW(release->Close());  // nothing more to write: the failure was reported
    ::setrlimit(RLIMIT_FSIZE, &normal);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    stream.reset();
    EXPECT_EQ(read_file(folder / "keep.bin"), "precious");
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(TransferStream, TheLimitPacesEachChunkOnTheGivenClock)
{
    write_file(folder / "big.bin", std::string(1 << 20, 'b'));
    common::RateLimiter::Clock::time_point now{};
    tftp_filestream stream(lists, "k", "u", (folder / "big.bin").string(), TFileMode::fmOpenRead, 100000, 0, "",
                           [&now] { return now; });
    const auto ms = [](std::chrono::milliseconds wait) { return static_cast<double>(wait.count()); };
    EXPECT_EQ(ms(stream.PaceAfter(5000)), 0);   // the first 50 ms of the limit's burst
    EXPECT_NEAR(ms(stream.PaceAfter(10000)), 100, 1);
    now += std::chrono::milliseconds(100);
    EXPECT_NEAR(ms(stream.PaceAfter(5000)), 50, 1);
    tftp_filestream unlimited(lists, "k", "u", (folder / "big.bin").string(), TFileMode::fmOpenRead, -5, 0, "");
    EXPECT_EQ(unlimited.fbytespersecond, 0);
    EXPECT_EQ(unlimited.PaceAfter(1 << 30), std::chrono::milliseconds(0));
}

TEST(SafeUpload, ReplacementAcrossFileSystemsCopiesBesideTheTargetFirst)
{
    TempFolder here("korvel_safe");
    const fs::path elsewhere_root = "/dev/shm";
    struct stat a {}, b {};
    if (::stat(elsewhere_root.c_str(), &b) != 0 || ::stat(here.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    const fs::path temp = elsewhere_root / ("korvel_safe_" + std::to_string(::getpid()) + "{krvtmp}");
    write_file(temp, "new");
    write_file(here / "target.txt", "old");
    ::chmod((here / "target.txt").c_str(), 0640);
    replace_file_atomically(temp.string(), (here / "target.txt").string());
    EXPECT_EQ(read_file(here / "target.txt"), "new");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(fs::status(here / "target.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(here.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"target.txt"});  // no copy left beside it

    // A target folder that is gone: the old state stays and the temporary file is the caller's.
    write_file(temp, "new");
    EXPECT_THROW(replace_file_atomically(temp.string(), (here / "gone" / "t.txt").string()), std::runtime_error);
    EXPECT_TRUE(fs::exists(temp));
    fs::remove(temp);
}

TEST(SafeUpload, StaleTemporaryFilesGoAtStart)
{
    TempFolder folder("korvel_safe");
    for (const char* name : {"a.txt{krvtmp}", "a.txt{krvtmp}0", "unrelated.txt"}) write_file(folder / name, "x");
    remove_stale_safe_uploads(folder.path().string() + "/");
    remove_stale_safe_uploads("");  // no folder: nothing to do
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"unrelated.txt"});
}

}  // namespace
}  // namespace korvel::ftp::policy
