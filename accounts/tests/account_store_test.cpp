/*
 * Exercises AccountStore end to end. The tests cover the FtpMembers.LST file with its count
 * section and one ftpmemberN section per account, password hashing at save, and loading damaged or
 * hand-edited files. They also cover the in-memory list with its permanent Anonymous account,
 * per-connection client entries, and the access checks that combine area rights, directory control
 * and refused extensions. Look-ups by name and password only match pairs the store already knows,
 * so tests on a reloaded file call verify_login first. Further tests check save timing through
 * accounts_save_due and run sessions and admin edits on several threads against one store.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "accounts/account_store.hpp"
#include "accounts/directory_access.hpp"
#include "common/ini_file.hpp"
#include "common/password_hash.hpp"
#include "common/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using korvel::accounts::AccountColumn;
using korvel::accounts::AccountStore;
using korvel::accounts::TFtpUserData;
using korvel::common::test_support::TempFolder;
using korvel::common::test_support::read_file;
using korvel::common::test_support::write_file;

namespace {

// Builds a record with only name, password and home set; every other field keeps the type's
// defaults.
TFtpUserData account(std::string user, std::string pass, std::string home)
{
    TFtpUserData a;
    a.user = std::move(user);
    a.pass = std::move(pass);
    a.home = std::move(home);
    return a;
}

// Fails the test on a bad index but still returns the default-built record, so the caller can
// continue.
TFtpUserData get(AccountStore& store, int index)
{
    TFtpUserData a;
    EXPECT_TRUE(store.getaccount(index, a)) << index;
    return a;
}

}  // namespace

TEST(AccountFile, RoundTripKeepsEveryFieldAndWritesKeysInOrder)
{
    TempFolder folder("accounts");
    AccountStore store;
    TFtpUserData bob = account("bob", "secret", "/srv/bob/");
    bob.enabled = false;
    bob.HomeAllos = {true, true, false, true, false, true, false, true, true};
    bob.VirtualAllos = {true, false, true, false, true, false, true, false, false};
    bob.virtualdir = "pub=/srv/pub/;";
    bob.filecontrol = ".exe;.bat;";
    bob.filecontrol_allow = true;
    bob.uploadspeed = 1000;
    bob.downloadspeed = -5;
    bob.foldersize = 5'000'000'000LL;
    bob.allowsiteexec = true;
    bob.directorycontrol = "/srv/bob/||sd------------||;";
    bob.directorycontrol_enabled = true;
    // A new store already holds Anonymous at index 0, so bob becomes index 1 and the file count is
    // 2.
    ASSERT_TRUE(store.addaccount(bob));
    // touchaccount records bob's address and the access time that the reload compares.
    ASSERT_TRUE(store.touchaccount("10.0.0.1:4000", "bob", "secret", "LOGIN", "/"));
    ASSERT_TRUE(store.saveaccounts(folder.path()));

    const auto ini = korvel::common::IniFile::load(folder.path() / "FtpMembers.LST");
    ASSERT_TRUE(ini);
    EXPECT_EQ(ini->get("ftpmembers", "ftpmembers"), "2");
    // The keys are written in this fixed order; vllow_hidefiles comes after allowsiteexec, not
    // with the other vllow keys.
    const std::vector<std::string> order = {
        "user", "pass", "enabled", "home", "addr", "allow_download", "allow_upload", "allow_rename",
        "allow_changedirectory", "allow_makedirectory", "allow_deletefile", "allow_deletedirectory",
        "allow_belowhome", "allow_hidefiles", "virtualdir", "filecontrol", "filecontrol_allow", "download",
        "upload", "lastaccess", "vllow_download", "vllow_upload", "vllow_rename", "vllow_changedirectory",
        "vllow_makedirectory", "vllow_deletefile", "vllow_deletedirectory", "vllow_belowhome", "allowsiteexec",
        "vllow_hidefiles", "foldersize", "directorycontrol_enabled", "directorycontrol"};
    EXPECT_EQ(ini->keys("ftpmember0"), order);  // the Anonymous account comes first
    EXPECT_EQ(ini->keys("ftpmember1"), order);
    // Only the hash is written, so the plain secret appears nowhere in the file, and the file is
    // created readable by its owner alone.
    EXPECT_TRUE(korvel::common::is_password_hash(*ini->get("ftpmember1", "pass")));
    EXPECT_EQ(read_file(folder / "FtpMembers.LST").find("secret"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((folder.path() / "FtpMembers.LST").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    AccountStore loaded;
    ASSERT_TRUE(loaded.loadaccounts(folder.path()));
    ASSERT_EQ(loaded.accountcount(), 2);
    const TFtpUserData before = get(store, 1), after = get(loaded, 1);
    EXPECT_EQ(after.user, "bob");
    // The stored hash is read back as it was, not hashed again.
    EXPECT_EQ(after.pass, before.pass);
    EXPECT_FALSE(after.enabled);
    EXPECT_EQ(after.addr, "10.0.0.1:4000");
    EXPECT_EQ(after.HomeAllos, bob.HomeAllos);
    EXPECT_EQ(after.VirtualAllos, bob.VirtualAllos);  // vllow_hidefiles among them
    EXPECT_EQ(after.virtualdir, bob.virtualdir);
    EXPECT_EQ(after.filecontrol, bob.filecontrol);
    EXPECT_TRUE(after.filecontrol_allow);
    EXPECT_EQ(after.uploadspeed, 1000);
    EXPECT_EQ(after.downloadspeed, -5);
    EXPECT_EQ(after.foldersize, 5'000'000'000LL);
    EXPECT_TRUE(after.allowsiteexec);
    EXPECT_EQ(after.directorycontrol, bob.directorycontrol);
    EXPECT_TRUE(after.directorycontrol_enabled);
    // lastaccess is a day count, so 1.0 / 86400 allows one second of drift through the text form.
    EXPECT_NEAR(after.lastaccess, before.lastaccess, 1.0 / 86400);
    EXPECT_EQ(get(loaded, 0).lastaccess, 0);  // "never" survives the text form
    // A fresh store knows no verified pair yet: the login's verification comes first.
    EXPECT_TRUE(loaded.verify_login("bob", "secret"));
    EXPECT_GE(loaded.findaccount("bob", "secret"), 0);
    EXPECT_EQ(loaded.findaccount("bob", "wrong"), -1);
}

TEST(AccountFile, HandEditedFileLoadsWhatItCan)
{
    TempFolder folder("accounts");
    const std::string long_home(3000, 'h');
    write_file(folder / "FtpMembers.LST", "[ftpmembers]\r\nftpmembers=3\r\n"
                 "[ftpmember0]\r\nuser=carol\r\npass=pw\r\n"                       // most keys missing
                 "[ftpmember1]\r\nuser=dave\r\npass=pw2\r\nenabled=yes\r\nallow_download=x\r\n"
                 "allow_changedirectory=zero\r\ndownload=fast\r\nupload=99999999999\r\nfoldersize=big\r\n"
                 "lastaccess=yesterday\r\nvllow_upload=7\r\nhome=" + long_home + "\r\n"
                 "[ftpmember5]\r\nuser=stale\r\npass=old\r\n");                      // beyond the count
    AccountStore store;
    ASSERT_TRUE(store.loadaccounts(folder.path()));
    ASSERT_EQ(store.accountcount(), 4);  // three counted, then the Anonymous account appended

    const TFtpUserData carol = get(store, 0);
    EXPECT_EQ(carol.user, "carol");
    // A section that exists but lacks enabled loads as enabled. Missing text keys read readfailed,
    // change-directory defaults on in both areas, and download defaults off.
    EXPECT_TRUE(carol.enabled);
    EXPECT_EQ(carol.home, "readfailed");
    EXPECT_EQ(carol.addr, "readfailed");
    EXPECT_TRUE(carol.HomeAllos.changedirectory);
    EXPECT_TRUE(carol.VirtualAllos.changedirectory);
    EXPECT_FALSE(carol.HomeAllos.download);
    EXPECT_EQ(carol.virtualdir, "");

    const TFtpUserData dave = get(store, 1);  // garbage numbers read as their defaults
    // Unparsable values read as the defaults: yes and zero leave enabled and change-directory on,
    // x leaves download off, and 7 counts as on.
    EXPECT_TRUE(dave.enabled);
    EXPECT_FALSE(dave.HomeAllos.download);
    EXPECT_TRUE(dave.HomeAllos.changedirectory);
    EXPECT_EQ(dave.downloadspeed, 0);
    EXPECT_EQ(dave.uploadspeed, 0);  // beyond 32 bits
    EXPECT_EQ(dave.foldersize, 0);
    EXPECT_EQ(dave.lastaccess, 0);
    EXPECT_TRUE(dave.VirtualAllos.upload);
    // 2047 of the 3000 characters are kept.
    EXPECT_EQ(dave.home, std::string(2047, 'h'));

    // A missing section: "readfailed" everywhere, but disabled so its default password opens nothing.
    const TFtpUserData missing = get(store, 2);
    EXPECT_EQ(missing.user, "readfailed");
    EXPECT_EQ(missing.home, "readfailed");
    EXPECT_FALSE(missing.enabled);
    EXPECT_FALSE(store.accountenabled("k", "readfailed", "readfailed"));

    EXPECT_EQ(get(store, 3).user, "Anonymous");
    EXPECT_FALSE(get(store, 3).enabled);
    // ftpmember5 lies beyond the count of 3 and is never read.
    EXPECT_EQ(store.findaccountbyname("stale"), -1);
}

TEST(AccountFile, ACountBeyondTheSectionsSavesOneHashPerDistinctPassword)
{
    // Sections without a password are "readfailed" entries; saving must not hash the same text
    // once per entry (thousands of argon2id runs on the controller thread).
    TempFolder folder("accounts");
    // The count claims 100000, but only 400 sections exist, each with a user and no pass.
    std::string text = "[ftpmembers]\r\nftpmembers=100000\r\n";
    for (int i = 0; i < 400; ++i) text += "[ftpmember" + std::to_string(i) + "]\r\nuser=u" + std::to_string(i) + "\r\n";
    write_file(folder / "FtpMembers.LST", text);
    AccountStore store;
    ASSERT_TRUE(store.loadaccounts(folder.path()));
    EXPECT_EQ(store.accountcount(), 401);  // the count is bounded by the sections, then Anonymous
    ASSERT_TRUE(store.saveaccounts(folder.path()));

    const auto saved = korvel::common::IniFile::load(folder / "FtpMembers.LST");
    ASSERT_TRUE(saved);
    const std::string first = saved->get_string("ftpmember0", "pass", "");
    EXPECT_TRUE(korvel::common::is_password_hash(first));
    // Every section without a pass saves the same hash string, so the shared default text was
    // hashed once and reused; each of them is saved disabled.
    EXPECT_EQ(saved->get_string("ftpmember399", "pass", ""), first);
    EXPECT_EQ(saved->get_string("ftpmember399", "enabled", ""), "0");
    EXPECT_EQ(saved->get_string("ftpmember400", "user", ""), "Anonymous");
    // Nothing is written past Anonymous at index 400.
    EXPECT_FALSE(saved->has_section("ftpmember401"));
}

TEST(AccountFile, MissingFileLeavesTheListAndUnreadableCountsLoadTheSectionsThereAre)
{
    TempFolder folder("accounts");
    AccountStore store;
    ASSERT_TRUE(store.addaccount(account("eve", "pw", "/e/")));
    // A missing file returns false and leaves eve and Anonymous in place.
    EXPECT_FALSE(store.loadaccounts(folder.path()));
    EXPECT_EQ(store.accountcount(), 2);

    // A count that cannot be read is no reason to lose the accounts: the sections from
    // ftpmember0 up to the first gap are loaded (not the one after the gap, left from a longer
    // list).
    for (const char* count : {"-4", "many", "", "0"}) {
        // ftpmember2 is absent, so ftpmember3 counts as a leftover. A count of 0 is handled like
        // the unreadable counts, not as an empty list.
        write_file(folder / "FtpMembers.LST", std::string("[ftpmembers]\nftpmembers=") + count +
                                                   "\n[ftpmember0]\nuser=x\n[ftpmember1]\nuser=y\n[ftpmember3]\nuser=old\n");
        ASSERT_TRUE(store.loadaccounts(folder.path())) << count;
        ASSERT_EQ(store.accountcount(), 3) << count;
        EXPECT_EQ(get(store, 0).user, "x");
        EXPECT_EQ(get(store, 1).user, "y");
        EXPECT_EQ(get(store, 2).user, "Anonymous");
    }
}

// A damaged count never costs an account nor writes accounts that were not there: each file is
// loaded, saved and loaded again.
TEST(AccountFile, DamagedCountsNeitherLoseAccountsNorInventThem)
{
    // Each count is paired with the accounts expected after save and reload. The result is one
    // real section plus Anonymous, whether the count is negative, far beyond the sections, past 64
    // bits, or zero.
    const struct {
        const char* count;
        std::size_t accounts;  // after the reload, Anonymous included
    } cases[] = {{"-4", 2}, {"2147483647", 2}, {"99999999999999999999", 2}, {"1", 2}, {"0", 2}};
    for (const auto& t : cases) {
        TempFolder folder("accounts");
        write_file(folder / "FtpMembers.LST", std::string("[ftpmembers]\nftpmembers=") + t.count +
                                                   "\n[ftpmember0]\nuser=bob\npass=bobpw\nhome=/b/\n");
        AccountStore store;
        ASSERT_TRUE(store.loadaccounts(folder.path())) << t.count;
        ASSERT_TRUE(store.saveaccounts(folder.path())) << t.count;
        // Staying under 4096 bytes shows that the save wrote no extra empty sections for a huge
        // count.
        EXPECT_LT(fs::file_size(folder / "FtpMembers.LST"), 4096u) << t.count;
        AccountStore reloaded;
        ASSERT_TRUE(reloaded.loadaccounts(folder.path())) << t.count;
        EXPECT_EQ(static_cast<std::size_t>(reloaded.accountcount()), t.accounts) << t.count;
        if (t.accounts == 2) {
            EXPECT_TRUE(reloaded.verify_login("bob", "bobpw")) << t.count;  // look-ups never hash
            EXPECT_EQ(reloaded.findaccount("bob", "bobpw"), 0) << t.count;
        }
    }
}

// A file the server cannot read ("Failed to load account list") is never saved over: at exit it
// would otherwise hold the Anonymous account alone, and no backup of what it held.
TEST(AccountFile, AnUnreadableFileIsNeverSavedOver)
{
    TempFolder folder("accounts");
    const std::string text = "[ftpmembers]\nftpmembers=1\n[ftpmember0]\nuser=bob\npass=bobpw\n";
    write_file(folder / "FtpMembers.LST", text);
    ::chmod((folder / "FtpMembers.LST").c_str(), 0);
    const auto run = [&] {
        AccountStore store;
        const bool loaded = store.loadaccounts(folder.path());
        const bool saved = store.saveaccounts(folder.path());
        // The run passes only if load fails, save refuses, and the list holds the single Anonymous
        // entry.
        return !loaded && !saved && store.accountcount() == 1;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(run());
    } else {
        // root reads every file: run as an unprivileged user who may write the folder only.
        ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit code 2 marks a failed privilege drop; _exit skips the test framework's cleanup
            // in the forked copy.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
            _exit(run() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The file is byte for byte as written, and no backup was made.
    EXPECT_EQ(read_file(folder / "FtpMembers.LST"), text);
    EXPECT_FALSE(fs::exists(folder / "FtpMembers.LST.BAK"));
}

TEST(AccountFile, LegacyPlainPasswordsWorkAndAreHashedAtTheNextSave)
{
    TempFolder folder("accounts");
    write_file(folder / "FtpMembers.LST", "[ftpmembers]\nftpmembers=2\n[ftpmember0]\nuser=bob\npass=plainpw\nhome=/b/\n"
                 "[ftpmember1]\nuser=nopw\npass=\nhome=/n/\nextra=kept\n");
    AccountStore store;
    ASSERT_TRUE(store.loadaccounts(folder.path()));
    // Plain passwords loaded from the file mark the list unsaved, so the next save hashes them.
    EXPECT_TRUE(store.accountsunsaved());
    // A plain stored password matches at once and case-sensitively, with no verify_login step.
    EXPECT_EQ(store.findaccount("bob", "plainpw"), 0);
    EXPECT_EQ(store.findaccount("bob", "plainpW"), -1);
    // An empty stored password matches only the empty password.
    EXPECT_EQ(store.findaccount("nopw", ""), 1);
    EXPECT_EQ(store.findaccount("nopw", "x"), -1);

    // The plain value is never handed out; handing back what getaccount gave keeps the password.
    TFtpUserData bob = get(store, 0);
    EXPECT_NE(bob.pass, "plainpw");
    bob.home = "/b2/";
    // Handing back the unchanged pass from getaccount keeps the stored password, so the old plain
    // password still opens the edited account.
    ASSERT_TRUE(store.modifyaccount(0, bob));
    EXPECT_EQ(store.gethome("bob", "plainpw"), "/b2/");

    ASSERT_TRUE(store.saveaccounts(folder.path()));
    EXPECT_FALSE(store.accountsunsaved());
    const std::string saved = read_file(folder / "FtpMembers.LST");
    EXPECT_EQ(saved.find("plainpw"), std::string::npos);
    EXPECT_NE(saved.find("extra=kept"), std::string::npos);        // unknown keys survive a rewrite
    // The backup is the file as it was, its passwords hashed as well.
    const std::string backup = read_file(folder / "FtpMembers.LST.BAK");
    EXPECT_EQ(backup.find("plainpw"), std::string::npos);
    const auto backup_ini = korvel::common::IniFile::parse(backup);
    EXPECT_TRUE(korvel::common::is_password_hash(backup_ini.get_string("ftpmember0", "pass", "")));
    EXPECT_EQ(backup_ini.get_string("ftpmember0", "home", ""), "/b/");  // as it was before the save
    struct stat st{};
    ASSERT_EQ(::stat((folder.path() / "FtpMembers.LST.BAK").c_str(), &st), 0);
    // The backup gets the same owner-only mode as the list.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // After hashing, the pair stays known to this store, so findaccount still matches without
    // verify_login.
    EXPECT_EQ(store.findaccount("bob", "plainpw"), 0);

    AccountStore reloaded;
    ASSERT_TRUE(reloaded.loadaccounts(folder.path()));
    // A file whose passwords are all hashed loads as saved.
    EXPECT_FALSE(reloaded.accountsunsaved());
    EXPECT_TRUE(korvel::common::is_password_hash(get(reloaded, 0).pass));
    EXPECT_TRUE(reloaded.verify_login("bob", "plainpw"));
    EXPECT_EQ(reloaded.findaccount("bob", "plainpw"), 0);
    EXPECT_EQ(reloaded.findaccount("nopw", ""), 1);               // no password stays no password
}

TEST(AccountFile, ShorterListIgnoresLeftoverSections)
{
    TempFolder folder("accounts");
    AccountStore store;
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(store.addaccount(account(name, "", "/")));
    // The first save writes sections 0 to 3, for Anonymous, a, b and c.
    ASSERT_TRUE(store.saveaccounts(folder.path()));
    store.deleteaccount(store.findaccountbyname("b"));
    store.deleteaccount(store.findaccountbyname("c"));
    ASSERT_TRUE(store.saveaccounts(folder.path()));
    // The second save of two accounts leaves ftpmember2 and ftpmember3 in the file; the count of 2
    // keeps them from being loaded.
    EXPECT_NE(read_file(folder / "FtpMembers.LST").find("[ftpmember3]"), std::string::npos);
    AccountStore reloaded;
    ASSERT_TRUE(reloaded.loadaccounts(folder.path()));
    EXPECT_EQ(reloaded.accountcount(), 2);
}

TEST(AccountList, SameNameDifferentPasswordsAreSeparateAccounts)
{
    AccountStore store;
    // Accounts are keyed by name and password together: the same name with another password is a
    // second account, and the same pair is refused.
    ASSERT_TRUE(store.addaccount(account("bob", "x", "/x/")));
    ASSERT_TRUE(store.addaccount(account("bob", "y", "/y/")));
    EXPECT_FALSE(store.addaccount(account("bob", "x", "/other/")));
    EXPECT_TRUE(store.verify_login("bob", "y"));
    EXPECT_FALSE(store.verify_login("bob", "z"));
    // Names compare case-sensitively.
    EXPECT_FALSE(store.verify_login("Bob", "y"));
    EXPECT_EQ(store.gethome("bob", "y"), "/y/");
    EXPECT_EQ(store.gethome("bob", "x"), "/x/");
    EXPECT_EQ(store.gethome("bob", "z"), "");
    // By name, the first bob (index 1) is found; by pair, the one with password y (index 2).
    EXPECT_EQ(store.findaccountbyname("bob"), 1);
    EXPECT_EQ(store.findaccount("bob", "y"), 2);
}

// Look-ups run under the account lock, often on a network thread: they never hash. A pair
// nobody verified is no match until verify_login (the login's step on a worker) has run.
TEST(AccountList, LookUpsNeverHashAPairNobodyVerified)
{
    TempFolder folder("accounts");
    {
        AccountStore store;
        ASSERT_TRUE(store.addaccount(account("bob", "pw", "/b/")));
        ASSERT_TRUE(store.saveaccounts(folder.path()));
    }
    AccountStore fresh;
    ASSERT_TRUE(fresh.loadaccounts(folder.path()));
    // A reloaded store holds only hashes, so look-ups refuse the pair until verify_login has
    // checked it.
    EXPECT_EQ(fresh.findaccount("bob", "pw"), -1);
    EXPECT_EQ(fresh.gethome("bob", "pw"), "");
    EXPECT_TRUE(fresh.verify_login("bob", "pw"));
    EXPECT_EQ(fresh.gethome("bob", "pw"), "/b/");
    EXPECT_FALSE(fresh.verify_login("bob", "nope"));
    // A failed verify adds nothing, so the wrong pair stays unmatched.
    EXPECT_EQ(fresh.findaccount("bob", "nope"), -1);
}

TEST(AccountList, AnonymousAlwaysExistsMatchesAnyPasswordAndCannotBeDeleted)
{
    AccountStore store;
    ASSERT_EQ(store.accountcount(), 1);
    // Anonymous matches any password.
    EXPECT_EQ(store.findaccount("Anonymous", "whatever"), 0);
    EXPECT_EQ(store.findaccount("anonymous", "whatever"), -1);  // the name itself is exact
    EXPECT_FALSE(store.addaccount(account("Anonymous", "pw", "/")));

    TFtpUserData anon = get(store, 0);
    EXPECT_FALSE(anon.enabled);
    EXPECT_TRUE(anon.HomeAllos.download && anon.HomeAllos.changedirectory && !anon.HomeAllos.upload);
    anon.enabled = true;
    ASSERT_TRUE(store.modifyaccount(0, anon));
    EXPECT_TRUE(store.accountenabled("k", "Anonymous", "any"));
    // accountschanged reads and clears the change flag, so it is cleared here before the delete is
    // tested.
    store.accountschanged();
    // Deleting Anonymous fails but still disables it and flags the list as changed.
    EXPECT_FALSE(store.deleteaccount(0));
    EXPECT_TRUE(store.accountschanged());
    EXPECT_EQ(store.accountcount(), 1);
    EXPECT_FALSE(get(store, 0).enabled);

    anon.user = "guest";
    // Renaming index 0 away from Anonymous makes the store append a new Anonymous at index 1.
    ASSERT_TRUE(store.modifyaccount(0, anon));
    EXPECT_EQ(store.findaccount("Anonymous", "x"), 1);  // recreated at once

    store.clearaccounts();
    // Clearing leaves Anonymous alone, so the count is 1 and index 5 is out of range.
    EXPECT_EQ(store.accountcount(), 1);
    EXPECT_FALSE(store.deleteaccount(5));
    TFtpUserData out = account("u", "p", "h");
    EXPECT_FALSE(store.getaccount(-1, out));
    // A failed getaccount clears the output record.
    EXPECT_TRUE(out.user.empty() && out.pass.empty() && out.home.empty());
}

TEST(AccountList, ModifyKeepsOrReplacesThePasswordAndKeepsRunTimeFields)
{
    AccountStore store;
    ASSERT_TRUE(store.addaccount(account("bob", "old", "/b/")));
    ASSERT_TRUE(store.touchaccount("1.2.3.4:5", "bob", "old", "GET", "/f"));
    TFtpUserData bob = get(store, 1);
    bob.home = "/new/";
    bob.addr = "forged";
    // addr is a run-time field: the caller's forged value is ignored, and the touched address
    // stays.
    ASSERT_TRUE(store.modifyaccount(1, bob));
    EXPECT_EQ(store.gethome("bob", "old"), "/new/");
    EXPECT_EQ(get(store, 1).addr, "1.2.3.4:5");

    bob.pass = "fresh";
    // A pass that differs from the stored one replaces it, so the old password no longer matches.
    ASSERT_TRUE(store.modifyaccount(1, bob));
    EXPECT_EQ(store.findaccount("bob", "old"), -1);
    EXPECT_EQ(store.findaccount("bob", "fresh"), 1);
    // Index 2 does not exist, so modify fails.
    EXPECT_FALSE(store.modifyaccount(2, bob));

    // changepassword needs the current password and refuses a wrong one.
    EXPECT_FALSE(store.changepassword("bob", "wrong", "x"));
    EXPECT_TRUE(store.changepassword("bob", "fresh", "newest"));
    EXPECT_EQ(store.findaccount("bob", "fresh"), -1);
    EXPECT_EQ(store.findaccount("bob", "newest"), 1);
}

// The web interface changes accounts by name: the fields it does not set keep their stored values,
// an empty new password keeps the password, and the first account of that name is the one changed.
TEST(AccountList, ChangesByNameKeepWhatTheEditLeavesAlone)
{
    AccountStore store;
    TFtpUserData bob = account("bob", "old", "/b/");
    bob.enabled = true;
    bob.downloadspeed = 50;
    bob.foldersize = 1000;
    bob.VirtualAllos.upload = true;
    bob.directorycontrol = "/b/x||-d------------||;";
    bob.directorycontrol_enabled = true;
    ASSERT_TRUE(store.addaccount(bob));
    ASSERT_TRUE(store.addaccount(account("bob", "other", "/second/")));
    ASSERT_TRUE(store.touchaccount("1.2.3.4:5", "bob", "old", "GET", "/f"));

    // The callback also tries to change name and password; modifyaccountbyname ignores both and
    // takes the password only from its own argument.
    auto new_home = [](TFtpUserData& a) { a.home = "/new/"; a.pass = "ignored"; a.user = "ignored"; };
    // An empty new password keeps the old one, and the first bob (index 1) is the account changed.
    EXPECT_EQ(store.modifyaccountbyname("bob", "", new_home), korvel::accounts::NamedChange::done);
    TFtpUserData changed = get(store, 1);
    EXPECT_EQ(changed.user, "bob");
    EXPECT_EQ(changed.home, "/new/");
    EXPECT_TRUE(changed.enabled);
    EXPECT_EQ(changed.downloadspeed, 50);
    EXPECT_EQ(changed.foldersize, 1000);
    EXPECT_TRUE(changed.VirtualAllos.upload);
    EXPECT_EQ(changed.directorycontrol, bob.directorycontrol);
    EXPECT_TRUE(changed.directorycontrol_enabled);
    EXPECT_EQ(changed.addr, "1.2.3.4:5");
    EXPECT_EQ(store.findaccount("bob", "old"), 1);
    EXPECT_EQ(get(store, 2).home, "/second/");

    // A non-empty password argument replaces the password even when the callback changes nothing.
    EXPECT_EQ(store.modifyaccountbyname("bob", "fresh", [](TFtpUserData&) {}), korvel::accounts::NamedChange::done);
    EXPECT_EQ(store.findaccount("bob", "old"), -1);
    EXPECT_EQ(store.findaccount("bob", "fresh"), 1);
    // The name compares case-sensitively, so Bob is not found.
    EXPECT_EQ(store.modifyaccountbyname("Bob", "", new_home), korvel::accounts::NamedChange::not_found);

    // Only the first bob is deleted; the second, now at index 1, remains.
    EXPECT_TRUE(store.deleteaccountbyname("bob"));
    EXPECT_EQ(get(store, 1).home, "/second/");
    EXPECT_FALSE(store.deleteaccountbyname("nobody"));
    // Anonymous cannot be deleted by name either, and it stays disabled.
    EXPECT_FALSE(store.deleteaccountbyname("Anonymous"));
    EXPECT_FALSE(get(store, 0).enabled);
    EXPECT_EQ(store.accountcount(), 2);
}

TEST(AccountList, RowsNeverShowAPassword)
{
    AccountStore store;
    ASSERT_TRUE(store.addaccount(account("bob", "topsecret", "/b/")));
    ASSERT_TRUE(store.touchaccount("9.9.9.9:1", "bob", "topsecret", "LOGIN", "/"));
    std::vector<std::string> rows;
    // The prefix goes before the Anonymous row here, and the password column shows eight asterisks
    // for bob.
    store.accountrows(false, "||", "<!--", rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "<!--Anonymous||||||-||-||");
    EXPECT_TRUE(rows[1].starts_with("bob||********||/b/||9.9.9.9:1||")) << rows[1];
    // With the first argument true, the Anonymous row has no prefix and seven fields instead of
    // five.
    store.accountrows(true, ";", "<!--", rows);
    EXPECT_EQ(rows[0], "Anonymous;;;-;-;-;-;");
    const std::string stored = get(store, 1).pass;
    for (const auto& row : rows) {
        EXPECT_EQ(row.find("topsecret"), std::string::npos);
        // Neither the plain password nor its stored hash appears in any row.
        EXPECT_EQ(row.find(stored), std::string::npos);
    }
    store.addclient("bob", "topsecret", "9.9.9.9:1", "CONNECT", "");
    // Client entries keep no plain password either.
    for (const auto& c : store.clients()) EXPECT_EQ(c.pass.find("topsecret"), std::string::npos);
}

TEST(AccountList, SortIsStableAndRepeatable)
{
    AccountStore store;
    // The list becomes Anonymous, c, a with an empty password, b, then a with q.
    for (const auto& [name, pass] : {std::pair{"c", "p"}, {"a", ""}, {"b", "p"}, {"a", "q"}})
        ASSERT_TRUE(store.addaccount(account(name, pass, "/")));
    // The pair a with an empty password already exists.
    EXPECT_FALSE(store.addaccount(account("a", "", "/")));
    ASSERT_EQ(store.accountcount(), 5);
    store.sortaccounts(AccountColumn::user);
    std::vector<std::string> rows;
    store.accountrows(false, "|", "", rows);
    // Sorting by user keeps the two a rows in insertion order: the empty password first, then the
    // one shown as asterisks. Anonymous leads the list.
    EXPECT_TRUE(rows[0].starts_with("Anonymous|") && rows[1].starts_with("a|") && rows[2].starts_with("a|********|") &&
                rows[4].starts_with("c|"));

    store.touchaccount("", "b", "p", "", "");
    // Only b has been touched, so it sorts first by last access; the untouched rows keep their
    // relative order, with Anonymous next.
    store.sortaccounts(AccountColumn::lastaccess);
    std::vector<std::string> first, second;
    store.accountrows(false, "|", "", first);
    store.sortaccounts(AccountColumn::lastaccess);
    store.accountrows(false, "|", "", second);
    // Sorting twice gives the same rows, so equal keys never swap.
    EXPECT_EQ(first, second);
    EXPECT_TRUE(first[0].starts_with("b|"));
    EXPECT_TRUE(first[1].starts_with("Anonymous|"));  // equal (never) keep their order
}

TEST(ActiveClients, FindClientUsesTheLastEntryAndRemoveTakesAll)
{
    AccountStore store;
    // A key may have several entries; the HOST entry records the host name.
    store.addclient("", "", "1.1.1.1:10", "CONNECT", "");
    store.addclient("", "", "1.1.1.1:10", "HOST", "ftp.example");
    store.addclient("", "", "2.2.2.2:20", "CONNECT", "");
    // findclient returns the last entry of the key, index 1, not the first.
    EXPECT_EQ(store.findclient("1.1.1.1:10"), 1);
    EXPECT_EQ(store.findclient("1.1.1.1:1"), -1);
    EXPECT_EQ(store.getclienthost("1.1.1.1:10"), "ftp.example");
    // setclientlogin changes the last entry of the key: row 1 shows the login and row 0 does not.
    EXPECT_TRUE(store.setclientlogin("1.1.1.1:10", "bob", "pw", "LOGIN"));
    // An unknown key changes nothing and returns false.
    EXPECT_FALSE(store.setclientaction("3.3.3.3:1", "GET", "/"));
    EXPECT_TRUE(store.setclientaction("2.2.2.2:20", "GET", "/file"));

    std::vector<std::string> rows;
    // The time passed is 30 seconds, as a day fraction, after the youngest entry started. Rows
    // list key, user, path (/ when none), action and age.
    store.activeclientrows(rows, store.clients()[2].started + 30.0 / 86400);  // the youngest entry
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "1.1.1.1:10||||/||CONNECT||30 s||");
    EXPECT_EQ(rows[1], "1.1.1.1:10||bob||/||LOGIN||30 s||");
    EXPECT_EQ(rows[2], "2.2.2.2:20||||/file||GET||30 s||");

    EXPECT_TRUE(store.removeclient("1.1.1.1:10"));
    // removeclient removes every entry of the key, so a second call finds none.
    EXPECT_FALSE(store.removeclient("1.1.1.1:10"));
    EXPECT_EQ(store.clientcount(), 1);
}

// ---- access checks ----

struct CheckCase {
    const char* name;
    bool invirtual;
    const char* path;
    bool expected;
};

// bob may download and upload at home; in the virtual area he may upload and change directory but
// not download. The refused-extension list mixes upper case, an empty entry and an entry without
// its dot. A client entry under kKey lets each check record its action.
class AccessChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        TFtpUserData bob = account("bob", "pw", "/home/bob/");
        bob.HomeAllos.download = true;
        bob.HomeAllos.upload = true;
        bob.VirtualAllos.download = false;
        bob.VirtualAllos.upload = true;
        bob.VirtualAllos.changedirectory = true;
        bob.filecontrol = ".EXE;;bat;";
        ASSERT_TRUE(store.addaccount(bob));
        store.addclient("", "", kKey, "CONNECT", "");
    }
    // Replaces bob's directory control list and switches it on. The pass from getaccount is handed
    // back unchanged, so the password is kept.
    void enable_directory_control(const std::string& entries)
    {
        TFtpUserData bob = get(store, 1);
        bob.directorycontrol = entries;
        bob.directorycontrol_enabled = true;
        ASSERT_TRUE(store.modifyaccount(1, bob));
    }
    static constexpr const char* kKey = "10.1.1.1:2000";
    AccountStore store;
};

TEST_F(AccessChecks, AreaRightsAndRecordedActivity)
{
    EXPECT_TRUE(store.candownload(kKey, "bob", "pw", false, "/home/bob/a.zip"));
    // The virtual area lacks download, so the same right is refused there.
    EXPECT_FALSE(store.candownload(kKey, "bob", "pw", true, "/pub/a.zip"));
    EXPECT_FALSE(store.canrename(kKey, "bob", "pw", false, "/home/bob/a.zip"));
    EXPECT_TRUE(store.canchangedirectory(kKey, "bob", "pw", true, "/pub/"));
    // Site exec was never allowed. The refusal still records EXEC on the client entry, and the
    // check updates bob's last access.
    EXPECT_FALSE(store.cansiteexec(kKey, "bob", "pw"));
    EXPECT_EQ(store.clients().back().action, "EXEC");
    EXPECT_GT(get(store, 1).lastaccess, 0);

    // Unknown account: refused, yet the client entry shows the word.
    EXPECT_FALSE(store.candeletefile(kKey, "bob", "nope", false, "/home/bob/a.zip"));
    EXPECT_EQ(store.clients().back().action, "DELETE");
    // An unknown pair hides the listing; the known pair sees it.
    EXPECT_TRUE(store.hidelisting(kKey, "bob", "nope", "/home/bob/"));
    EXPECT_FALSE(store.hidelisting(kKey, "bob", "pw", "/home/bob/"));

    // A password changed during the session: every later check of the old pair is refused.
    ASSERT_TRUE(store.changepassword("bob", "pw", "pw2"));
    // The old pair no longer matches any account, so the check refuses it at once.
    EXPECT_FALSE(store.candownload(kKey, "bob", "pw", false, "/home/bob/a.zip"));
    EXPECT_TRUE(store.candownload(kKey, "bob", "pw2", false, "/home/bob/a.zip"));
}

TEST_F(AccessChecks, DirectoryControlLastApplyingEntryWins)
{
    // Entries are tried in order, and the last one whose path prefixes the target decides; the
    // private entry grants upload only.
    enable_directory_control("/srv/pub||-d------------||;/srv/pub/private||--u-----------||;");
    const CheckCase downloads[] = {
        {"covered", false, "/srv/pub/a.zip", true},
        {"plain text prefix", false, "/srv/public/a.zip", true},
        {"later entry wins", false, "/srv/pub/private/a.zip", false},
        {"case differs", false, "/SRV/pub/a.zip", false},
        {"no entry applies", false, "/srv/other/a.zip", false},
        {"area lacks the right", true, "/srv/pub/a.zip", false},
    };
    // The prefix test is plain text and case-sensitive: /srv/pub covers /srv/public but not
    // /SRV/pub. With control on, a path that no entry covers is refused.
    for (const auto& c : downloads)
        EXPECT_EQ(store.candownload(kKey, "bob", "pw", c.invirtual, c.path), c.expected) << c.name;
    // The private entry grants upload, and the home area allows it too.
    EXPECT_TRUE(store.canupload(kKey, "bob", "pw", false, "/srv/pub/private/x.txt"));

    // With the order reversed, /srv/pub applies last even inside private, so its s and d flags
    // hide the listing and allow download.
    enable_directory_control("/srv/pub/private||--u-----------||;/srv/pub||sd------------||;");
    EXPECT_TRUE(store.candownload(kKey, "bob", "pw", false, "/srv/pub/private/a.zip"));
    EXPECT_TRUE(store.hidelisting(kKey, "bob", "pw", "/srv/pub/private/"));

    // A trailing entry without separators turns the earlier allowance into a refusal.
    enable_directory_control("/srv/pub||-d------------||;catch-all;");
    EXPECT_FALSE(store.candownload(kKey, "bob", "pw", false, "/srv/pub/a.zip"));
}

TEST_F(AccessChecks, RefusedExtensionsIgnoreCaseAndNeedTheirDot)
{
    // An upload is refused when the last dot's extension matches an entry with its dot, ignoring
    // case. bat lacks a dot and never matches, and the empty entry matches no file without an
    // extension.
    const CheckCase uploads[] = {
        {"listed", false, "/home/bob/setup.exe", false},
        {"other case", false, "/home/bob/SETUP.Exe", false},
        {"virtual area too", true, "/pub/setup.exe", false},
        {"entry without dot never matches", false, "/home/bob/run.bat", true},
        {"no extension", false, "/home/bob/exe", true},
        {"dot in folder only", false, "/home/bob/a.exe/readme", true},
        {"last dot counts", false, "/home/bob/setup.exe.txt", true},
    };
    for (const auto& c : uploads)
        EXPECT_EQ(store.canupload(kKey, "bob", "pw", c.invirtual, c.path), c.expected) << c.name;
}

TEST(DirectoryAccess, TraceFileGetsOneLinePerApplyingEntry)
{
    TempFolder folder("accounts");
    const fs::path trace = folder.path() / "KorvelFtpServer.debug";
    // /a and /a/x prefix the target and each log a line, /b does not; the flags of the last
    // applying entry, m, are returned.
    EXPECT_EQ(korvel::accounts::directoryaccess("/a||d||;/b||u||;/a/x||m||;", "/a/x/f", trace), "m");
    EXPECT_EQ(read_file(folder / "KorvelFtpServer.debug"), "dc dir: /a acc: d\ndc dir: /a/x acc: m\n");
    // With no entries the result is fourteen dashes, while an applying entry missing its closing
    // separator yields an empty text.
    EXPECT_EQ(korvel::accounts::directoryaccess("", "/a"), "--------------");
    EXPECT_EQ(korvel::accounts::directoryaccess("/a||d;", "/a"), "");

    // 2097153 bytes is one byte past 2 MiB, so the next write moves the whole file to .old and
    // starts a new one holding just the new line.
    write_file(folder / "KorvelFtpServer.debug", std::string(2097153, 'x'));
    korvel::accounts::debuglog(trace, "next");
    EXPECT_EQ(read_file(folder / "KorvelFtpServer.debug"), "next\n");
    EXPECT_EQ(fs::file_size(folder.path() / "KorvelFtpServer.debug.old"), 2097153u);
}

TEST(AccountSave, DueOnlyWhenChangedAndTenMinutesAfterTheLastSave)
{
    TempFolder folder("accounts");
    AccountStore store;
    // An unchanged store is never due to save.
    EXPECT_FALSE(store.accounts_save_due(korvel::common::now_tdatetime()));
    ASSERT_TRUE(store.saveaccounts(folder.path()));
    const double saved = store.accountslastsaved();
    ASSERT_TRUE(store.addaccount(account("x", "", "/")));
    EXPECT_TRUE(store.accountschanged());
    // accountschanged clears only its own flag; the save still comes due.
    EXPECT_FALSE(store.accountschanged());
    // Times are day fractions: 9 / 1440 is nine minutes after the save, too soon, while 11 / 1440
    // is eleven minutes, past the ten-minute interval.
    EXPECT_FALSE(store.accounts_save_due(saved + 9.0 / 1440));
    EXPECT_TRUE(store.accounts_save_due(saved + 11.0 / 1440));  // reading the view flag lost nothing
}

TEST(AccountConcurrency, SessionsAdminAndSavesShareTheListSafely)
{
    TempFolder folder("accounts");
    // bob is loaded with a plain password, so look-ups match him without verify_login even before
    // the first save hashes it.
    write_file(folder / "FtpMembers.LST", "[ftpmembers]\nftpmembers=1\n[ftpmember0]\nuser=bob\npass=pw\nhome=/b/\n"
                                   "allow_download=1\n");
    AccountStore store;
    ASSERT_TRUE(store.loadaccounts(folder.path()));
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Three session threads each add, check, list and remove their own client key 300 times.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            const std::string key = "10.0.0." + std::to_string(t) + ":1";
            for (int i = 0; i < 300; ++i) {
                store.addclient("", "", key, "CONNECT", "");
                // Any refusal of bob while the admin thread sorts, deletes and saves would be
                // counted here.
                if (!store.candownload(key, "bob", "pw", false, "/b/f")) ++refused;
                std::vector<std::string> rows;
                store.activeclientrows(rows);
                store.removeclient(key);
            }
        });
    // The admin thread adds 100 accounts, sorts and lists each time, deletes at i = 0, 25, 50 and
    // 75, and saves at i = 0 and 50.
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            store.addaccount(account("u" + std::to_string(i), "", "/u/"));
            store.sortaccounts(i % 2 ? AccountColumn::user : AccountColumn::lastaccess);
            std::vector<std::string> rows;
            store.accountrows(true, "||", "", rows);
            if (i % 25 == 0) store.deleteaccount(store.findaccountbyname("u" + std::to_string(i)));
            if (i % 50 == 0) {
                EXPECT_TRUE(store.saveaccounts(folder.path()));  // bob's password gets hashed
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(store.clientcount(), 0);
    // bob plus Anonymous plus 100 added minus 4 deleted is 98, and every client entry was removed.
    EXPECT_EQ(store.accountcount(), 2 + 100 - 4);
}
