// Listings, checksums, ALLO and the SITE hook commands over real loopback sessions.

#include "ftp/engine/checksum.hpp"
#include "ftp/engine/dir_listing.hpp"
#include "ftp/engine/file_stream.hpp"
#include "ftp/engine/site_commands.hpp"
#include "common/test_support/ftp_client.hpp"
#include "common/test_support/temp_folder.hpp"
#include "ftp/engine/tests/test_host.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::ftp::engine {
namespace {

using common::test_support::DataReply;
using common::test_support::FtpClient;
using common::test_support::local_time;
using common::test_support::Socket;
using common::test_support::TempFolder;
using korvel::ftp::engine::testing::TestHost;

// Deterministic test bytes: byte i is (13 * i + i / 97) mod 256, e.g. i = 100 gives 1301 mod 256 =
// 21; the i / 97 term shifts the pattern so it does not repeat every 256 bytes.
std::string bytes_of(std::size_t count)
{
    std::string data(count, '\0');
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>((i * 13 + i / 97) & 0xFF);
    return data;
}

// Builds the file tree before any server runs; client() starts the host lazily, so a test can set
// hooks and server options after SetUp and before its first client() call.
class ListingSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.server.NetworkThreads = 1;  // one loop: a blocked loop would stall every session
        tree.write("b.txt", "bb");
        tree.write("A.txt", "a");
        tree.write(".hidden", "h");
        tree.write("readme.BAT", "@echo off");
        tree.write("locked.txt", "r");
        // Read-only mode, listed below as "-r--r--r--".
        tree.set_mode("locked.txt", 0444);
        tree.write("old.txt", "old");
        // An old modification time makes LIST show the year instead of a clock time ("Nov 30
        // 2011").
        tree.set_mtime("old.txt", local_time(2011, 11, 30, 10, 0));
        // A name with a blank and 300 bytes, long enough for the range checksums.
        tree.write("my file.txt", bytes_of(300));
        tree.make_dir("pub/sub");
        tree.write("pub/.profile", "p");
        tree.write("pub/x.txt", "x");
        tree.write("pub/sub/y.txt", "y");
        tree.make_dir("empty");
    }

    FtpClient& client()
    {
        if (!client_) {
            host.start();
            // The port is kept so extra clients, such as b in the last test, join the same server.
            port_ = host.port();
            client_ = std::make_unique<FtpClient>(port_);
            // Every session logs in at once, so hooks set before the first call already see the
            // login.
            client_->login();
        }
        return *client_;
    }

    std::string checksum_of(const std::string& relative, ChecksumKind kind, std::int64_t start = 0,
                            std::int64_t end = 0)
    {
        // A failed local computation gives "?", which no server reply can equal, so the
        // expectation fails visibly.
        return compute_checksum(tree.at(relative), kind, start, end).value_or("?");
    }

    TempFolder tree;  // declared before the host: it outlives the sessions' file access
    TestHost host{tree.str()};
    std::uint16_t port_ = 0;
    // Declared last, so the client's connection is destroyed before the host stops.
    std::unique_ptr<FtpClient> client_;
};

TEST_F(ListingSession, DataConnectionListingsFollowTheArgumentAndOptionRules)
{
    struct Case {
        const char* command;
        const char* listing;
    };
    // From these cases: the argument's own form ("pub", "/pub/") prefixes each name, -a or -la
    // adds dot files, -r does not recurse while -R and -SUBDIRS do, and failures such as a missing
    // name or a path above the home arrive as a data line, not as an error reply.
    const Case cases[] = {
        // NLST leaves "." and ".." out and puts the directory part of the argument before each name.
        {"NLST", "A.txt\r\nb.txt\r\nempty\r\nlocked.txt\r\nmy file.txt\r\nold.txt\r\npub\r\nreadme.BAT\r\n"},
        // An argument naming a directory lists its contents, with or without a trailing "/".
        {"NLST pub", "pub/sub\r\npub/x.txt\r\n"},
        {"NLST /pub/", "/pub/sub\r\n/pub/x.txt\r\n"},
        {"NLST /pub -la", "/pub/.profile\r\n/pub/sub\r\n/pub/x.txt\r\n"},
        {"NLST -la pub", "pub/.profile\r\npub/sub\r\npub/x.txt\r\n"},
        {"NLST -a pub", "pub/.profile\r\npub/sub\r\npub/x.txt\r\n"},
        {"NLST -l -a pub", "pub/.profile\r\npub/sub\r\npub/x.txt\r\n"},
        {"NLST pub -r", "pub/sub\r\npub/x.txt\r\n"},
        {"NLST pub -R", "pub/sub\r\npub/x.txt\r\npub/sub/y.txt\r\n"},
        {"NLST pub -SUBDIRS", "pub/sub\r\npub/x.txt\r\npub/sub/y.txt\r\n"},
        {"NLST empty", ""},
        {"NLST empty -R", "/empty/*.* not found\r\n"},
        {"NLST *.xyz", "/*.xyz not found\r\n"},
        {"NLST pub/*.txt", "pub/x.txt\r\n"},
        {"NLST pub/sub/*", "pub/sub/y.txt\r\n"},
        {"NLST readme.BAT", "readme.BAT\r\n"},
        {"NLST nothere", "/nothere not found\r\n"},
        {"NLST ../..", "/*.* Permission denied\r\n"},
        {"NLST my file.txt", "my file.txt\r\n"},
        {"NLST \"my file.txt\"", "my file.txt\r\n"},
    };
    // All cases run on one session, and every listing, even a "not found", is framed by the same
    // 150 and 226 replies.
    for (const auto& c : cases) {
        const DataReply r = client().transfer(c.command);
        EXPECT_EQ(r.data, c.listing) << c.command;
        EXPECT_EQ(r.opening, "150 Opening data connection for directory list.") << c.command;
        EXPECT_EQ(r.final, "226 File sent ok") << c.command;
    }
}

TEST_F(ListingSession, AbsolutePathsStartAtTheHomeFromASubDirectory)
{
    auto& c = client();
    // After CWD, paths starting with "/" resolve from the home while bare names resolve in
    // pub/sub, so "x.txt" is not found there.
    EXPECT_TRUE(c.cmd("CWD pub/sub").starts_with("250 "));
    EXPECT_EQ(c.transfer("NLST /pub").data, "/pub/sub\r\n/pub/x.txt\r\n");
    EXPECT_EQ(c.transfer("NLST").data, "y.txt\r\n");
    EXPECT_EQ(c.transfer("NLST /*.txt").data, "/A.txt\r\n/b.txt\r\n/locked.txt\r\n/my file.txt\r\n/old.txt\r\n");
    EXPECT_EQ(c.transfer("NLST x.txt").data, "/pub/sub/x.txt not found\r\n");
    EXPECT_EQ(c.cmd("XCRC /pub/x.txt"), "250 " + checksum_of("pub/x.txt", ChecksumKind::Crc32));
    // MLST of an absolute path ends its facts with the bare name.
    EXPECT_NE(c.cmd("MLST /b.txt").find("; b.txt\n"), std::string::npos);
}

TEST_F(ListingSession, LongAndFactsListingsOverTheDataConnection)
{
    // "-la" shows dot files; the plain LIST below leaves them out.
    const std::string hidden_too = client().transfer("LIST -la").data;
    EXPECT_NE(hidden_too.find(" .hidden\r\n"), std::string::npos);
    // Option words come before the path (lftp, ncftp): "-la /pub" lists /pub with hidden entries.
    const std::string pub = client().transfer("LIST -la /pub").data;
    EXPECT_NE(pub.find(" .profile\r\n"), std::string::npos) << pub;
    EXPECT_NE(pub.find(" x.txt\r\n"), std::string::npos) << pub;
    const std::string current = client().transfer("LIST").data;
    EXPECT_EQ(current.find(".hidden"), std::string::npos);
    EXPECT_NE(current.find(" readme.BAT\r\n"), std::string::npos);

    // The 9 is the length of "@echo off" in readme.BAT; the 1 is locked.txt's single byte shown
    // with its read-only mode; the directory line has size 0.
    EXPECT_NE(current.find("-rwxrwxrwx   1 ftp      ftp            9 "), std::string::npos) << current;
    EXPECT_NE(current.find("-r--r--r--   1 ftp      ftp            1 "), std::string::npos);
    EXPECT_NE(current.find("Nov 30  2011 old.txt\r\n"), std::string::npos);
    EXPECT_NE(current.find("drw-rw-rw-   1 ftp      ftp            0 "), std::string::npos);

    // Three spellings give the same facts: first the listed folder itself as cdir with size 0,
    // then entries such as x.txt with size 1.
    for (const char* verb : {"MLSD", "SITE DMLSD", "XDMLSD"}) {
        const std::string facts = client().transfer(std::string(verb) + " pub").data;
        EXPECT_TRUE(facts.starts_with("type=cdir;size=0;perm=fdelcmp;create=")) << verb << facts;
        EXPECT_NE(facts.find("type=file;size=1;perm=fdrwa;create="), std::string::npos) << verb;
        EXPECT_NE(facts.find("; x.txt\r\n"), std::string::npos) << verb;
    }
}

TEST_F(ListingSession, ListingArgumentsWithBlanksAndUtf8NameTheWholeFolder)
{
    // rclone and lftp send such paths unquoted; a listing of the wrong folder made rclone sync
    // delete local copies.
    tree.write("folder with spaces/f.txt", "f");
    // A folder name given as raw bytes under sub.
    tree.write("sub/\xC3\x9Cn\xC3\xAF dir/g.txt", "g");
    // Each listing must contain the entry and no "not found", so a server that took only the first
    // word of the argument fails.
    const std::pair<const char*, const char*> cases[] = {
        {"LIST folder with spaces", " f.txt\r\n"},
        {"LIST -la folder with spaces", " f.txt\r\n"},
        {"MLSD /sub/\xC3\x9Cn\xC3\xAF dir", "; g.txt\r\n"},
        {"NLST /sub/\xC3\x9Cn\xC3\xAF dir", "/sub/\xC3\x9Cn\xC3\xAF dir/g.txt\r\n"},
        {"LIST \"folder with spaces\"", " f.txt\r\n"},
    };
    for (const auto& [command, entry] : cases) {
        const std::string listing = client().transfer(command).data;
        EXPECT_NE(listing.find(entry), std::string::npos) << command << ": " << listing;
        EXPECT_EQ(listing.find("not found"), std::string::npos) << command;
    }
}

TEST_F(ListingSession, PermFactOffersWhatTheRightsHookAllows)
{
    std::vector<std::string> asked;
    // Denying every right leaves "r" on files and "el" on folders; the hook is asked once per
    // listing with the folder's full path.
    host.server.OnGetFactsRights = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& directory, FactsRights& rights) {
        asked.push_back(directory);
        rights = FactsRights{.upload = false, .rename = false, .delete_file = false, .delete_directory = false,
                             .make_directory = false};
    };
    const std::string facts = client().transfer("MLSD pub").data;
    EXPECT_NE(facts.find("type=file;size=1;perm=r;"), std::string::npos) << facts;
    EXPECT_NE(facts.find("type=dir;size=0;perm=el;"), std::string::npos) << facts;
    EXPECT_NE(client().cmd("MLST b.txt").find(" type=file;size=2;perm=r;"), std::string::npos);
    // MLSD pub asks for the folder with a trailing "/", MLST b.txt for the home folder itself.
    EXPECT_EQ(asked, (std::vector<std::string>{tree.at("pub/"), tree.str()}));
    // Names and long lines have no perm fact: the hook is not asked for them.
    client().transfer("NLST pub");
    EXPECT_EQ(asked.size(), 2U);
}

TEST_F(ListingSession, ControlConnectionListingsAndMlst)
{
    // SITE INDEX lists recursively over the control connection with names relative to the
    // argument; the "not found" line carries no "200-" prefix.
    EXPECT_EQ(client().cmd("SITE INDEX pub"), "200-Index pub\n200-sub\n200-x.txt\n200-sub/y.txt\n200 END Index");
    EXPECT_EQ(client().cmd("SITE INDEX nothere"), "200-Index nothere\n/nothere not found\n200 END Index");
    for (const char* verb : {"SITE CMLSD", "XCMLSD"}) {
        const std::string reply = client().cmd(std::string(verb) + " pub/sub");
        EXPECT_TRUE(reply.starts_with("250-Listing \n250-type=cdir;size=0;")) << reply;
        EXPECT_TRUE(reply.ends_with("; y.txt\n250 END")) << reply;
    }

    const std::string file = client().cmd("MLST b.txt");
    // MLST puts the facts on one line that starts with a blank, followed by the name.
    EXPECT_TRUE(file.starts_with("250-Listing b.txt\n type=file;size=2;perm=fdrwa;create=")) << file;
    EXPECT_TRUE(file.ends_with("; b.txt\n250 END"));
    EXPECT_NE(client().cmd("MLST").find(" type=cdir;size=0;"), std::string::npos);
    EXPECT_NE(client().cmd("MLST /pub").find(" type=dir;size=0;"), std::string::npos);
    // A dot file is as invisible to MLST as a missing one.
    EXPECT_EQ(client().cmd("MLST .hidden"), "550 '.hidden': no such file or directory.");
    EXPECT_EQ(client().cmd("MLST gone.txt"), "550 'gone.txt': no such file or directory.");
    EXPECT_EQ(client().cmd("MLST ../.."), "550 Access denied");
}

TEST_F(ListingSession, ListingHooksSubstituteAndAppend)
{
    std::string built_for, altered_for;
    // OnBuildDirectory can supply the whole listing by setting DataStream, or rewrite the folder
    // argument; names are still prefixed with what the client typed ("alias/"), while
    // OnAlterDirectory sees the rewritten "pub".
    host.server.OnBuildDirectory = [&](TFtpServer&, TFtpCtrlSocket& c, std::string& directory, bool detailed) {
        built_for = directory + (detailed ? " detailed" : " names");
        if (directory == "secret") c.DataStream = std::make_unique<TMemoryStream>("nothing to see\r\n");
        if (directory == "alias") directory = "pub";
    };
    host.server.OnAlterDirectory = [&](TFtpServer&, TFtpCtrlSocket& c, std::string& directory, bool) {
        altered_for = directory;
        // Whatever OnAlterDirectory writes is appended after the built listing, so "virtual" comes
        // last.
        DataStreamWriteString(c, "virtual\r\n", c.CurrentCodePage());
    };
    EXPECT_EQ(client().transfer("NLST alias").data, "alias/sub\r\nalias/x.txt\r\nvirtual\r\n");
    EXPECT_EQ(built_for, "alias names");
    EXPECT_EQ(altered_for, "pub");
    altered_for.clear();
    EXPECT_EQ(client().transfer("LIST secret").data, "nothing to see\r\n");
    EXPECT_EQ(built_for, "secret detailed");
    // altered_for was cleared before, so "" shows OnAlterDirectory was not called.
    EXPECT_EQ(altered_for, "");  // a supplied listing is sent as it is
    // SITE INDEX goes through the same hook and sends the supplied listing on the control
    // connection.
    EXPECT_EQ(client().cmd("SITE INDEX secret"), "200-Index secret\nnothing to see\n200 END Index");

    // A hook may build a listing of its own choosing with BuildDirList.
    host.server.OnBuildDirectory = [&](TFtpServer&, TFtpCtrlSocket& c, std::string& directory, bool) {
        // The replacement hook acts only for "own"; other arguments list normally.
        if (directory != "own") return;
        c.DirListPath = tree.at("pub/*.*");
        c.DirListSubDir = true;
        c.DirListType = TListType::ListTypeFacts;
        // Fills the session's stream with a recursive facts listing of pub (3 entries here), then
        // rewinds that stream so it is sent from the start.
        EXPECT_EQ(BuildDirList(c), 3);
        c.DataStream->Seek(0);
    };
    const std::string own = client().transfer("NLST own").data;
    // The command was NLST, yet the facts format the hook chose is what the client receives.
    EXPECT_TRUE(own.starts_with("type=dir;size=0;perm=fdelcmp;")) << own;
    EXPECT_NE(own.find("; sub/y.txt\r\n"), std::string::npos) << own;

    host.server.OnAlterDirectory = [](TFtpServer&, TFtpCtrlSocket&, std::string&, bool) {
        // A HookRefusal thrown from the hook becomes "451 Failed: " plus its text, and the NOOP
        // after it shows the session still answers.
        throw HookRefusal("no listing today");
    };
    EXPECT_EQ(client().cmd("NLST"), "451 Failed: no listing today.");
    EXPECT_EQ(client().cmd("NOOP").substr(0, 4), "200 ");
}

// The same replies whether a checksum runs at once or as a worker job (MD5UseThreadFileSize 1
// sends every file to the worker).
class SessionChecksums : public ListingSession, public ::testing::WithParamInterface<int> {};

TEST_P(SessionChecksums, FilesAndRanges)
{
    // The value 1 sends every file to the worker; the other instance runs with 0.
    host.server.MD5UseThreadFileSize = GetParam();
    auto& c = client();
    const std::string whole = checksum_of("my file.txt", ChecksumKind::Md5);
    struct Case {
        const char* command;
        std::string reply;
    };
    // One number is an end offset from 0 ("100" equals "0 100"); an end past the 300 bytes gives
    // the whole file; MD5 keeps quotes as part of the name while XMD5 strips them; a folder counts
    // as no such file and a path above the home gives "500 Cannot RETR.".
    const Case cases[] = {
        {"XMD5 \"my file.txt\" 0 100", "250 " + checksum_of("my file.txt", ChecksumKind::Md5, 0, 100)},
        {"XMD5 'my file.txt' 100", "250 " + checksum_of("my file.txt", ChecksumKind::Md5, 0, 100)},
        {"XMD5 \"my file.txt\" 100 200", "250 " + checksum_of("my file.txt", ChecksumKind::Md5, 100, 200)},
        {"XMD5 \"my file.txt\" 5000", "250 " + whole},
        {"XCRC b.txt 5000", "250 " + checksum_of("b.txt", ChecksumKind::Crc32)},
        {"XCRC /pub/x.txt", "250 " + checksum_of("pub/x.txt", ChecksumKind::Crc32)},
        {"MD5 b.txt", "251 \"b.txt\" " + checksum_of("b.txt", ChecksumKind::Md5)},
        {"MD5 \"b.txt\"", "550 '\"b.txt\"': no such file."},
        {"XMD5 gone.txt", "550 'gone.txt': no such file."},
        {"XCRC gone.txt 1 2", "550 'gone.txt': no such file."},
        {"XMD5 pub", "550 'pub': no such file."},
        {"XMD5 ../../etc/passwd", "500 Cannot RETR."},
    };
    for (const auto& k : cases) EXPECT_EQ(c.cmd(k.command), k.reply) << k.command;
}

INSTANTIATE_TEST_SUITE_P(InlineAndWorker, SessionChecksums, ::testing::Values(0, 1));

TEST_F(ListingSession, AnAbortedDownloadDoesNotSpoilTheNextChecksum)
{
    // 32 MiB keeps the download running while ABOR is sent.
    tree.write("large.bin", bytes_of(32 * 1024 * 1024));
    tree.write("medium.bin", bytes_of(3 * kChecksumBlockSize));  // hashed on the loop
    auto& c = client();
    c.cmd("TYPE I");
    Socket data = c.pasv_connect();
    c.send("RETR large.bin");
    EXPECT_TRUE(c.reply().starts_with("150 "));
    char chunk[4096];
    // Receiving at least one chunk shows the transfer started before ABOR.
    EXPECT_GT(::recv(data.fd(), chunk, sizeof chunk, 0), 0);
    c.send("ABOR");
    data.close();
    // ABOR may bring a varying number of replies; the marker NOOP lets the loop skip everything up
    // to its own reply before the checksums are asked.
    c.send("NOOP marker");
    for (std::string line = c.line(); !line.starts_with("200 Ok. Parameter was 'marker'"); line = c.line()) {
    }
    EXPECT_EQ(c.cmd("XMD5 medium.bin"), "250 " + checksum_of("medium.bin", ChecksumKind::Md5));
    EXPECT_EQ(c.cmd("XCRC medium.bin"), "250 " + checksum_of("medium.bin", ChecksumKind::Crc32));
}

TEST_F(ListingSession, ChecksumHooksAnswerFromACacheAndHearOfNewSums)
{
    std::vector<std::string> calculated;
    // A sum set by this hook is returned without computing, and allowed = false refuses with "500
    // Cannot RETR.".
    host.server.OnCalculateMd5 = [](TFtpServer&, TFtpCtrlSocket&, std::string& path, std::string& sum, bool& allowed) {
        if (path.ends_with("/b.txt")) sum = "CACHEDSUM";
        if (path.ends_with("/locked.txt")) allowed = false;
    };
    // Reports only sums the server computed: the cached b.txt and the refused locked.txt do not
    // appear, and the missing "gone" is reported with an empty sum.
    host.server.OnMd5Calculated = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& path, const std::string& sum) {
        calculated.push_back(path.substr(path.rfind('/') + 1) + "=" + sum);
    };
    host.server.OnCrcCalculated = [&](TFtpServer&, TFtpCtrlSocket&, const std::string& path, const std::string& sum) {
        calculated.push_back("crc " + path.substr(path.rfind('/') + 1) + "=" + sum);
    };
    tree.write("big.bin", bytes_of(3 * 1024 * 1024 + 5));  // beyond the inline limit: a worker job
    auto& c = client();
    EXPECT_EQ(c.cmd("MD5 b.txt"), "251 \"b.txt\" CACHEDSUM");
    EXPECT_EQ(c.cmd("XMD5 locked.txt"), "500 Cannot RETR.");
    EXPECT_EQ(c.cmd("XMD5 A.txt"), "250 " + checksum_of("A.txt", ChecksumKind::Md5));
    EXPECT_EQ(c.cmd("XMD5 gone"), "550 'gone': no such file.");
    EXPECT_EQ(c.cmd("XMD5 big.bin 1 3000000"), "250 " + checksum_of("big.bin", ChecksumKind::Md5, 1, 3000000));
    EXPECT_EQ(c.cmd("MD5 big.bin"), "251 \"big.bin\" " + checksum_of("big.bin", ChecksumKind::Md5));
    EXPECT_EQ(c.cmd("XCRC big.bin"), "250 " + checksum_of("big.bin", ChecksumKind::Crc32));
    // Entries come in command order; CRC results arrive through their own hook, prefixed "crc".
    const std::vector<std::string> expected = {
        "A.txt=" + checksum_of("A.txt", ChecksumKind::Md5), "gone=",
        "big.bin=" + checksum_of("big.bin", ChecksumKind::Md5, 1, 3000000),
        "big.bin=" + checksum_of("big.bin", ChecksumKind::Md5),
        "crc big.bin=" + checksum_of("big.bin", ChecksumKind::Crc32)};
    EXPECT_EQ(calculated, expected);
}

TEST_F(ListingSession, AlloAndTheSiteHookCommands)
{
    auto& c = client();
    // Zero and non-numeric sizes are invalid; a size beyond the free space is refused naming the
    // space there is.
    EXPECT_EQ(c.cmd("ALLO 0"), "501 Invalid size parameter.");
    EXPECT_EQ(c.cmd("ALLO abc"), "501 Invalid size parameter.");
    EXPECT_TRUE(c.cmd("ALLO 100").starts_with("200 ALLO OK, "));
    EXPECT_TRUE(c.cmd("ALLO 999999999999999999").starts_with("501 Insufficient disk space, only "));
    // Without hooks these commands fail or are unknown, and FEAT leaves them out.
    EXPECT_EQ(c.cmd("SITE EXEC ls -l"), "550 SITE command failed.");
    EXPECT_EQ(c.cmd("SITE PSWD a b"), "550 SITE command failed.");
    EXPECT_EQ(c.cmd("SITE MSG hello"), "550 SITE command failed.");
    EXPECT_EQ(c.cmd("COMB a b"), "500 'COMB': command not understood.");
    const std::string bare_features = c.cmd("FEAT");
    EXPECT_NE(bare_features.find("\n SITE INDEX;ZONE;CMLSD;DMLSD\n"), std::string::npos) << bare_features;
    EXPECT_EQ(bare_features.find(" COMB"), std::string::npos);

    std::string seen;
    // Builds a hook that records its parameters and the default answer it was handed, then
    // replaces the answer.
    const auto hook = [&seen](const char* name) {
        return [&seen, name](TFtpServer&, TFtpCtrlSocket&, std::string& params, std::string& answer) {
            seen += std::string(name) + "(" + params + "," + answer + ")";
            answer = std::string("200 ") + name + " done";
        };
    };
    host.server.OnSiteExec = hook("exec");
    host.server.OnSitePaswd = hook("pswd");
    host.server.OnSiteMsg = hook("msg");
    host.server.OnCombine = hook("comb");
    // Only "7" gets the hook's answer; other sizes keep the built-in reply.
    host.server.OnValidateAllo = [](TFtpServer&, TFtpCtrlSocket&, std::string& params, std::string& answer) {
        if (params == "7") answer = "202 No storage allocation necessary.";
    };
    const std::string features = c.cmd("FEAT");
    // Installing the hooks adds MSG, EXEC and PSWD to the SITE feature line and COMB as a feature
    // of its own.
    EXPECT_NE(features.find("\n SITE INDEX;ZONE;MSG;EXEC;PSWD;CMLSD;DMLSD\n COMB\n"), std::string::npos)
        << features;
    // Doubled blanks and lower case still reach the exec hook, and the parameters keep their
    // quotes.
    EXPECT_EQ(c.cmd("SITE  exec  run \"this\" now"), "200 exec done");
    EXPECT_EQ(c.cmd("SITE PSWD old new"), "200 pswd done");
    EXPECT_EQ(c.cmd("SITE MSG hi there"), "200 msg done");
    EXPECT_EQ(c.cmd("COMB \"t.bin\" \"a.bin\""), "200 comb done");
    EXPECT_EQ(c.cmd("ALLO 7"), "202 No storage allocation necessary.");
    // The default answers handed to the hooks equal the replies given above without hooks.
    EXPECT_EQ(seen,
              "exec(run \"this\" now,550 SITE command failed.)pswd(old new,550 SITE command failed.)"
              "msg(hi there,550 SITE command failed.)comb(\"t.bin\" \"a.bin\",500 'COMB': command not understood.)");
}

// A gate a worker-side hook waits at until the test opens it (bounded, so a fault cannot hang).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are read and written only under mutex; reached is set by the waiting thread, open
    // by the test.
    bool reached = false, open = false;
    // Marks the gate reached, wakes wait_reached, then blocks until release or 20 s pass.
    void wait_here()
    {
        std::unique_lock lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }
    bool wait_reached()
    {
        std::unique_lock lock(mutex);
        // False after 20 s without reaching, so the ASSERT fails instead of hanging.
        return changed.wait_for(lock, std::chrono::seconds(20), [this] { return reached; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST_F(ListingSession, ALongListingOrChecksumDoesNotHoldUpOtherSessions)
{
    // 20 folders of 50 files: 1000 files plus 20 folder lines make the 1020 lines counted below.
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 50; ++f) tree.write("tree/d" + std::to_string(d) + "/f" + std::to_string(f), "");
    tree.write("big.bin", bytes_of(2 * 1024 * 1024));

    // The listing waits inside its scan (OnAddVirtFiles runs on the worker), the checksum inside
    // its file access on the worker; both only for the first time.
    Gate listing_gate, checksum_gate;
    std::atomic<int> listings{0};
    std::atomic<bool> hold_checksum{false};
    std::atomic<std::thread::id> loop_thread{};
    // Records the thread that ran the connect hook; with one network thread it is the thread
    // serving both sessions.
    host.server.OnClientConnect = [&](TFtpServer&, TFtpCtrlSocket&, int) { loop_thread = std::this_thread::get_id(); };
    host.server.OnAddVirtFiles = [&](TFtpServer&, const TFtpCtrlSocket&, TWyxFileRecs&, int&, const std::function<bool()>&) {
        // Only the first scan waits; B's SITE INDEX scan, the second, passes straight through.
        if (listings++ == 0) listing_gate.wait_here();
    };
    host.server.OnEnterSecurityContext = [&](TFtpServer&, const TFtpCtrlSocket&) {
        // Waits only off that thread and only once: exchange clears the flag as it reads it.
        if (std::this_thread::get_id() != loop_thread.load() && hold_checksum.exchange(false))
            checksum_gate.wait_here();
    };
    auto& a = client();
    FtpClient b(port_);
    b.login();

    // Session A's recursive listing is held inside its scan; B (same network loop) still gets
    // its replies, B's own listing included.
    std::string listing;
    // The listing runs on its own thread because transfer blocks until the gate is released.
    std::thread lister([&] { listing = a.transfer("NLST tree -R").data; });
    ASSERT_TRUE(listing_gate.wait_reached());
    EXPECT_TRUE(b.cmd("NOOP").starts_with("200 "));
    EXPECT_TRUE(b.cmd("SITE INDEX pub").starts_with("200-Index"));
    listing_gate.release();
    lister.join();
    EXPECT_NE(listing.find("d19/f9\r\n"), std::string::npos) << listing.substr(0, 200);
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 20 + 20 * 50);

    // A checksum of a large file runs as A's job: B and A's own NOOP are answered meanwhile.
    hold_checksum = true;
    // Sent without waiting: its reply comes only after the gate is released.
    a.send("XMD5 big.bin");
    ASSERT_TRUE(checksum_gate.wait_reached());
    EXPECT_TRUE(b.cmd("NOOP").starts_with("200 "));
    EXPECT_TRUE(a.cmd("NOOP").starts_with("200 "));
    // A second checksum while the first job is pending is refused at once.
    EXPECT_EQ(a.cmd("XMD5 big.bin"), "550 MD5 SUM failed : 'big.bin'.");  // one job per session
    checksum_gate.release();
    // After release, the pending reply to the first XMD5 arrives with the full-file sum.
    EXPECT_EQ(a.reply(), "250 " + checksum_of("big.bin", ChecksumKind::Md5));
}

}  // namespace
}  // namespace korvel::ftp::engine
