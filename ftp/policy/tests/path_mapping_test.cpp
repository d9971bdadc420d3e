// Path mapping on a real folder tree: the home tree, virtual directories, the real folder that
// wins over a virtual name, exact names and prefixes, and symbolic links in and out of the tree.

#include <gtest/gtest.h>

#include <filesystem>

#include "accounts/account_store.hpp"
#include "common/test_support/temp_folder.hpp"
#include "ftp/policy/path_mapping.hpp"

namespace korvel::ftp::policy::test {
namespace {

namespace fs = std::filesystem;
using common::test_support::write_file;

const char* area_name(PathArea area)
{
    switch (area) {
    case PathArea::home: return "home";
    case PathArea::virtualdir: return "virtual";
    default: return "outside";
    }
}

TEST(JoinSessionPath, ResolvesDotsBeforeAnythingLooksAtThePath)
{
    const struct {
        const char *directory, *name, *joined;
    } cases[] = {
        {"/h/bob/sub/", "a.txt", "/h/bob/sub/a.txt"},
        {"/h/bob/sub/", "/a.txt", "/h/bob/a.txt"},        // an absolute name counts from the home root
        {"/h/bob/sub/", "//a.txt", "/h/bob/a.txt"},       // doubled separators are one
        {"/h/bob/sub/", "x/./y/../z", "/h/bob/sub/x/z"},
        {"/h/bob/sub/", "../../../../../etc", "/etc"},    // never above "/"
        {"/h/bob/", "/../bobby/a", "/h/bobby/a"},
        {"/h/bob/sub/", "", "/h/bob/sub/"},
        {"/h/bob/sub/", "..", "/h/bob/"},
        {"/h/bob/a.txt", "?", "/h/bob/a.txt?"},           // the engine's home test
    };
    for (const auto& c : cases)
        EXPECT_EQ(join_session_path(c.directory, c.name, "/h/bob/"), c.joined) << c.directory << " + " << c.name;
}

TEST(ParseVirtualDirs, KeepsNamedEntriesWithAbsoluteTargets)
{
    const auto dirs = parse_virtual_dirs("music=/srv/music;docs=/srv/a/../docs/;=/srv/x;rel=srv/y;empty=;x=/srv/z");
    ASSERT_EQ(dirs.size(), 2u);  // the last entry has no ";" and is no entry
    EXPECT_EQ(dirs[0].name, "music");
    EXPECT_EQ(dirs[0].target, "/srv/music/");
    EXPECT_EQ(dirs[1].name, "docs");
    EXPECT_EQ(dirs[1].target, "/srv/docs/");
}

class PathMapping : public ::testing::Test {
protected:
    PathMapping()
    {
        for (const char* dir : {"bob/sub", "bob/x", "bob/Docs", "bob/empty", "media/music", "media/musicbox", "docs",
                                "outside", "bobby"})
            fs::create_directories(root / dir);
        write_file(root / "bob/a.txt", "a");
        write_file(root / "bob/Docs/real.txt", "real");
        write_file(root / "media/music/a.mp3", "mp3");
        write_file(root / "outside/secret.txt", "secret");

        accounts::TFtpUserData bob;
        bob.user = "bob";
        bob.pass = "pw";
        bob.home = home;
        // Docs has a non-empty real folder of that name; empty an empty one; gone a missing target.
        bob.virtualdir = "music=" + (root / "media/music").string() + ";Docs=" + (root / "docs").string() +
                         ";empty=" + (root / "docs").string() + ";gone=" + (root / "nowhere").string() + ";";
        EXPECT_TRUE(accounts.addaccount(bob));
    }

    ResolvedPath check(const std::string& relative, LastLink last = LastLink::follow)
    {
        return CheckForVirtualDirs(accounts, "bob", "pw", relative.empty() ? "" : root.string() + "/" + relative, home,
                                   last);
    }
    void expect(const std::string& relative, const std::string& physical, PathArea area,
                LastLink last = LastLink::follow)
    {
        const ResolvedPath r = check(relative, last);
        EXPECT_STREQ(area_name(r.area), area_name(area)) << relative;
        if (area != PathArea::outside) {
            EXPECT_EQ(r.path, root.string() + "/" + physical) << relative;
        }
    }

    common::test_support::TempFolder folder{"korvel_paths"};
    fs::path root = folder.path();
    std::string home = (root / "bob").string() + "/";
    accounts::AccountStore accounts;
};

TEST_F(PathMapping, MapsVirtualDirectoriesAndKeepsEverythingElseInItsArea)
{
    const struct {
        const char *seen, *physical;
        PathArea area;
    } cases[] = {
        {"bob/a.txt", "bob/a.txt", PathArea::home},
        {"bob/", "bob/", PathArea::home},
        {"bob", "bob", PathArea::home},
        {"bob/new/deeper/file", "bob/new/deeper/file", PathArea::home},
        {"bob/music/a.mp3", "media/music/a.mp3", PathArea::virtualdir},
        {"bob/music/", "media/music/", PathArea::virtualdir},
        {"bob/music", "media/music", PathArea::virtualdir},       // a last part too, when it is opened
        {"bob/Docs", "bob/Docs", PathArea::home},
        {"bob/x/music/a.mp3", "media/music/a.mp3", PathArea::virtualdir},  // every level is compared
        {"bob/Music/a.mp3", "bob/Music/a.mp3", PathArea::home},   // names are compared exactly
        {"bob/Docs/real.txt", "bob/Docs/real.txt", PathArea::home},  // the non-empty real folder wins
        {"bob/empty/new.txt", "docs/new.txt", PathArea::virtualdir},  // an empty real folder does not
        {"bob/gone/x", "nowhere/x", PathArea::virtualdir},        // a missing target still maps
        {"media/music/a.mp3", "media/music/a.mp3", PathArea::virtualdir},  // a mapped path stays virtual
        {"media/music", "media/music", PathArea::virtualdir},
        {"media/musicbox/a", "", PathArea::outside},              // a prefix ends at "/"
        {"bobby/a.txt", "", PathArea::outside},                   // so does the home's
        {"Bob/a.txt", "", PathArea::outside},
        {"outside/secret.txt", "", PathArea::outside},
        {"", "", PathArea::outside},
    };
    for (const auto& c : cases) expect(c.seen, c.physical, c.area);
    // The entry operations keep a last part as it is: the virtual directory itself is not theirs.
    expect("bob/music", "bob/music", PathArea::home, LastLink::entry);
    expect("bob/music/a.mp3", "media/music/a.mp3", PathArea::virtualdir, LastLink::entry);

    EXPECT_FALSE(CheckForVirtualDirs(accounts, "bob", "pw", "bob/a.txt", home).reachable());  // not absolute
    EXPECT_FALSE(CheckForVirtualDirs(accounts, "bob", "pw", home + std::string("a.txt\0/../x", 11), home).reachable());
    // Without the account (a wrong password) nothing is virtual.
    EXPECT_EQ(CheckForVirtualDirs(accounts, "bob", "other", home + "music/a.mp3", home).path, home + "music/a.mp3");
}

TEST_F(PathMapping, SymbolicLinksLeadOnlyToPlacesInsideTheTree)
{
    fs::create_directory_symlink(root / "bob/sub", root / "bob/in");
    fs::create_directory_symlink(root / "outside", root / "bob/out");
    fs::create_symlink(root / "outside/secret.txt", root / "bob/secret.txt");
    fs::create_directory_symlink(root / "media/music", root / "bob/tunes");
    fs::create_symlink(root / "outside/new.txt", root / "bob/dangling");
    fs::create_symlink(root / "bob/loop", root / "bob/loop");
    fs::create_directory_symlink(root / "bob", root / "alias");

    expect("bob/in/f.txt", "bob/in/f.txt", PathArea::home);    // inside the home: followed
    expect("bob/tunes/a.mp3", "bob/tunes/a.mp3", PathArea::home);  // into a virtual target: followed
    for (const char* escape : {"bob/out/", "bob/out/secret.txt", "bob/out/new.txt", "bob/secret.txt", "bob/dangling",
                               "bob/dangling/x", "bob/loop", "bob/loop/x"})
        expect(escape, "", PathArea::outside);
    // The entry itself (delete, rename) is inside the home, whatever the link points to.
    expect("bob/out", "bob/out", PathArea::home, LastLink::entry);
    expect("bob/secret.txt", "bob/secret.txt", PathArea::home, LastLink::entry);
    expect("bob/dangling", "bob/dangling", PathArea::home, LastLink::entry);
    expect("bob/out/secret.txt", "", PathArea::outside, LastLink::entry);

    // A home reached through a link is compared by its real path too.
    const std::string alias_home = (root / "alias").string() + "/";
    EXPECT_TRUE(CheckForVirtualDirs(accounts, "bob", "pw", alias_home + "a.txt", alias_home).reachable());
    EXPECT_FALSE(CheckForVirtualDirs(accounts, "bob", "pw", alias_home + "out/x", alias_home).reachable());
}

TEST(RealPath, ResolvesTheExistingPartAndKeepsNewNames)
{
    common::test_support::TempFolder folder{"korvel_real"};
    const std::string root = fs::canonical(folder.path()).string();
    fs::create_directories(root + "/a/b");
    fs::create_directory_symlink(root + "/a/b", root + "/l");
    write_file(root + "/a/f", "f");
    EXPECT_EQ(real_path(root + "/l/new/name", LastLink::follow), root + "/a/b/new/name");
    EXPECT_EQ(real_path(root + "/l", LastLink::follow), root + "/a/b");
    EXPECT_EQ(real_path(root + "/l", LastLink::entry), root + "/l");
    EXPECT_EQ(real_path(root + "/l/", LastLink::entry), root + "/l");
    EXPECT_EQ(real_path(root + "/a/f/x", LastLink::follow), root + "/a/f/x");  // a file where a folder would be
    EXPECT_EQ(real_path("/", LastLink::follow), "/");
    EXPECT_EQ(real_path("/", LastLink::entry), "/");
    EXPECT_EQ(real_path("relative", LastLink::follow), std::nullopt);
    EXPECT_EQ(real_path(root + "/" + std::string(5000, 'x'), LastLink::follow), std::nullopt);
}

}  // namespace
}  // namespace korvel::ftp::policy::test
