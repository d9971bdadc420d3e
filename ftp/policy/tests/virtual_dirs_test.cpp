// Virtual directories and symbolic links over loopback: the real engine with the program's
// handlers. A virtual directory appears below the home root and uses the account's virtual rights;
// a link inside the home leads only to places inside the home and the virtual directories.

#include <filesystem>

#include "ftp/policy/tests/policy_fixture.hpp"

namespace korvel::ftp::policy::test {
namespace {

namespace fs = std::filesystem;
using common::test_support::read_file;
using common::test_support::write_file;

class VirtualDirsOnLoopback : public PolicyOnLoopback {
protected:
    // bob: home rights to read, upload, rename and delete; virtual rights to read only. His virtual
    // directory music lives in media/music, beside the home; outside/ belongs to nobody.
    VirtualDirsOnLoopback()
    {
        for (const char* dir : {"bob/sub", "media/music", "outside"}) fs::create_directories(root / dir);
        write_file(root / "bob/a.txt", "home file");
        write_file(root / "bob/sub/b.txt", "linked");
        write_file(root / "media/music/a.mp3", "mp3");
        write_file(root / "outside/secret.txt", "secret");
        accounts::TFtpUserData bob;
        bob.user = "bob";
        bob.pass = "bobpw";
        bob.home = home.string();
        auto& h = bob.HomeAllos;
        h.download = h.changedirectory = h.upload = h.rename = h.deletefile = true;
        bob.VirtualAllos.download = bob.VirtualAllos.changedirectory = true;
        bob.virtualdir = "music=" + (root / "media/music").string() + ";";
        EXPECT_TRUE(accounts.addaccount(bob));
    }

    std::unique_ptr<FtpClient> login()
    {
        auto c = std::make_unique<FtpClient>(port);
        c->reply();
        EXPECT_EQ(c->user_pass("bob", "bobpw"), "230 User bob logged in.");
        return c;
    }

    fs::path root = folder.path();
    fs::path home = root / "bob";
};

TEST_F(VirtualDirsOnLoopback, AVirtualDirectoryIsAFolderOfTheHomeWithTheVirtualRights)
{
    start();
    auto c = login();
    EXPECT_EQ(c->transfer("RETR /music/a.mp3", nullptr).data, "mp3");
    EXPECT_EQ(c->cmd("SIZE music/a.mp3"), "213 3");
    EXPECT_EQ(c->cmd("CWD music"), "250 CWD command successful. \"/music\" is current directory.");
    EXPECT_EQ(c->cmd("PWD"), "257 \"/music\" is current directory.");
    EXPECT_EQ(c->transfer("RETR a.mp3", nullptr).data, "mp3");
    // The virtual rights hold no upload and no delete, whatever the home rights say.
    const std::string text = "new";
    EXPECT_TRUE(c->transfer("STOR up.txt", &text).opening.starts_with("50"));
    EXPECT_TRUE(c->cmd("DELE a.mp3").starts_with("5"));
    EXPECT_FALSE(fs::exists(root / "media/music/up.txt"));
    EXPECT_TRUE(fs::exists(root / "media/music/a.mp3"));
    // Back in the home tree the home rights apply.
    EXPECT_EQ(c->cmd("CDUP"), "250 CWD command successful. \"/\" is current directory.");
    EXPECT_EQ(c->transfer("STOR up.txt", &text).final, "226 File received ok");
    EXPECT_EQ(read_file(home / "up.txt"), "new");
}

TEST_F(VirtualDirsOnLoopback, ALinkOutOfTheTreeIsNoWayOut)
{
    fs::create_directory_symlink(root / "outside", home / "out");
    fs::create_symlink(root / "outside/secret.txt", home / "secret.txt");
    fs::create_symlink(root / "outside/planted.txt", home / "dangling");
    fs::create_directory_symlink(home / "sub", home / "in");
    fs::create_directory_symlink(root / "media/music", home / "tunes");
    start();
    auto c = login();

    // Links inside the tree are followed.
    EXPECT_EQ(c->transfer("RETR in/b.txt", nullptr).data, "linked");
    EXPECT_EQ(c->transfer("RETR tunes/a.mp3", nullptr).data, "mp3");
    EXPECT_EQ(c->cmd("CWD in"), "250 CWD command successful. \"/in\" is current directory.");
    EXPECT_EQ(c->cmd("CDUP").substr(0, 4), "250 ");

    // Links out of it are refused by every command that would follow them.
    const std::string text = "planted";
    const std::pair<const char*, const char*> refused[] = {
        {"RETR secret.txt", "501 Cannot RETR. Not allowed to download file"},
        {"RETR out/secret.txt", "501 Cannot RETR. Not allowed to download file"},
        {"STOR out/planted.txt", "501 Cannot STOR. Not allowed to upload files"},
        {"STOR dangling", "501 Cannot STOR. Not allowed to upload files"},
        {"APPE secret.txt", "550 APPE failed."},  // APPE's refusal by the program never shows its text
    };
    for (const auto& [command, reply] : refused) {
        const DataReply r = c->transfer(command, command[0] == 'R' ? nullptr : &text);
        EXPECT_EQ(r.opening, reply) << command;
        EXPECT_EQ(r.data, "") << command;
    }
    for (const char* command : {"SIZE secret.txt", "SIZE out/secret.txt", "XMD5 secret.txt", "XCRC out/secret.txt",
                                "MLST out/secret.txt", "MFMT 20200101000000 secret.txt", "CWD out",
                                "RNFR out/secret.txt", "MKD out/made", "DELE out/secret.txt"})
        EXPECT_TRUE(c->cmd(command).starts_with("5")) << command;
    const DataReply listing = c->transfer("LIST out", nullptr);
    EXPECT_EQ(listing.data.find("secret.txt"), std::string::npos) << listing.data;
    EXPECT_EQ(read_file(root / "outside/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(root / "outside/planted.txt"));
    EXPECT_FALSE(fs::exists(root / "outside/made"));

    // The links themselves are entries of the home: they may be renamed and deleted, which leaves
    // what they point to alone.
    EXPECT_EQ(c->cmd("RNFR secret.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(c->cmd("RNTO moved.txt"), "250 File '/secret.txt' renamed to '/moved.txt'.");
    EXPECT_EQ(c->cmd("DELE moved.txt"), "250 File '/moved.txt' deleted.");
    EXPECT_EQ(c->cmd("DELE out"), "250 File '/out' deleted.");
    EXPECT_FALSE(fs::is_symlink(home / "out"));
    EXPECT_EQ(read_file(root / "outside/secret.txt"), "secret");
}

TEST_F(VirtualDirsOnLoopback, HostileNamesNeverLeaveTheTree)
{
    {
        // Directory control text that is garbage refuses what it cannot read, and breaks nothing.
        const int i = accounts.findaccountbyname("bob");
        accounts::TFtpUserData a;
        ASSERT_TRUE(accounts.getaccount(i, a));
        a.directorycontrol_enabled = true;
        a.directorycontrol = "garbage;||;|||x||;" + home.string() + "/||cdnue||;\x01\xff||;";
        ASSERT_TRUE(accounts.modifyaccount(i, a));
    }
    start();
    auto c = login();
    const std::string longest(4000, 'x');
    const std::string text = "x";
    for (const std::string& command : std::vector<std::string>{
             "RETR ../outside/secret.txt", "RETR ..\\outside\\secret.txt", "RETR /../outside/secret.txt",
          "RETR //..//outside/secret.txt", "RETR " + root.string() + "/outside/secret.txt",
          "RETR sub/../../outside/secret.txt", "RETR music/../../outside/secret.txt", "RETR " + longest}) {
        const DataReply r = c->transfer(command, nullptr);
        EXPECT_TRUE(r.opening.starts_with("5")) << command.substr(0, 60) << ": " << r.opening;
        EXPECT_EQ(r.data, "") << command.substr(0, 60);
    }
    for (const std::string& command : std::vector<std::string>{"DELE ../outside/secret.txt", "RNFR ..\\outside\\secret.txt",
                                      "MKD ../outside/new", "MKD " + longest + "/" + longest, "CWD " + longest,
                                      "RMD ../outside", "SIZE /../outside/secret.txt", "MDTM ../outside/secret.txt"})
        EXPECT_TRUE(c->cmd(command).starts_with("5")) << command.substr(0, 60);
    EXPECT_EQ(c->transfer("STOR ../outside/planted.txt", &text).data, "");
    EXPECT_EQ(read_file(root / "outside/secret.txt"), "secret");
    EXPECT_EQ(fs::directory_iterator(root / "outside")->path().filename(), "secret.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()), 1);
    // The home itself still works under the readable entry; names with ";" and "|" are names.
    EXPECT_EQ(c->transfer("STOR a;b|c", &text).final, "226 File received ok");
    EXPECT_EQ(read_file(home / "a;b|c"), "x");
    EXPECT_EQ(c->cmd("NOOP").substr(0, 4), "200 ");
}

}  // namespace
}  // namespace korvel::ftp::policy::test
