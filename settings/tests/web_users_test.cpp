/*
 * Tests the matching rules of check_web_user on list text. It also tests that TSettings replaces
 * plain password fields in the web users list with hashes when it saves, in both the file and its
 * backup.
 */
#include "settings/settings.hpp"
#include "settings/web_users.hpp"
#include "settings_folder.hpp"

#include "common/list_text.hpp"
#include "common/password_hash.hpp"

#include <gtest/gtest.h>

using namespace korvel::settings;
using namespace korvel::settings::testing;

TEST(WebUsers, ExactNameFindsTheFirstFieldIgnoringCase)
{
    const std::string hash = korvel::common::hash_password("hashed pw");
    // Admin and admin share a name ignoring case, guest has no '=', and the hash belongs to the
    // second of the two admin entries.
    const std::string users = "Admin=first;admin=" + hash + ";ROOT=rootpw;bob=bobpw;guest;";
    struct Case { const char* user; const char* password; bool expected; };
    const Case cases[] = {
        {"Admin", "first", true},
        {"admin", "first", true},       // exact name found; the field is the first one ignoring case
        {"admin", "hashed pw", false},
        {"ADMIN", "first", false},      // no exact name
        {"ROOT", "rootpw", true},
        {"root", "rootpw", false},
        {"bob", "BOBPW", false},        // passwords compare exactly
        {"bob", "bobpw", true},
        {"guest", "", true},            // an entry without "=" has an empty plain field
        {"nobody", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(check_web_user(users, c.user, c.password), c.expected) << c.user;
    // A hashed field verifies once it belongs to the first entry for the name.
    EXPECT_TRUE(check_web_user("x=1;admin=" + hash + ";", "admin", "hashed pw"));
    EXPECT_FALSE(check_web_user("admin=pw", "admin", "pw"));  // without ";" there is no entry
}

class WebUsersFile : public SettingsFolder {};

TEST_F(WebUsersFile, PlainFieldsAreHashedAtTheNextSave)
{
    const std::string kept_hash = korvel::common::hash_password("kept");
    // admin has a plain password, keeper a hash and noequals no field; tail, after the last ';',
    // is no entry.
    write_file(file(), "[ftpsettings]\r\nwebinterfaceusers=admin=legacy pw;keeper=" + kept_hash + ";noequals;tail\r\n");
    TSettings settings;
    settings.setmainpath(folder_.string());
    settings.loadsettings();
    EXPECT_TRUE(settings.checkwebuser("admin", "legacy pw"));
    ASSERT_TRUE(settings.savesettings());

    const std::string users = settings.getwebinterfaceusers();
    EXPECT_EQ(read_file(file()).find("legacy pw"), std::string::npos);
    // The backup is the file as it was, with the password hashed there as well.
    fs::path backup = file();
    backup += ".BAK";
    EXPECT_EQ(read_file(backup).find("legacy pw"), std::string::npos);
    EXPECT_NE(read_file(backup).find("webinterfaceusers=" + users + "\r\n"), std::string::npos);
    EXPECT_NE(read_file(file()).find("webinterfaceusers=" + users + "\r\n"), std::string::npos);
    const auto entries = korvel::common::split_list(users);
    // tail is not counted, so three entries remain.
    ASSERT_EQ(entries.size(), 3u);
    // Only the plain field was hashed, while the hash and the field-less entry kept their text.
    EXPECT_TRUE(entries[0].starts_with("admin=$argon2id$"));
    EXPECT_EQ(entries[1], "keeper=" + kept_hash);
    EXPECT_EQ(entries[2], "noequals");
    EXPECT_TRUE(users.ends_with(";tail"));
    EXPECT_TRUE(settings.checkwebuser("admin", "legacy pw"));
    EXPECT_FALSE(settings.checkwebuser("admin", "other"));
    EXPECT_TRUE(settings.checkwebuser("keeper", "kept"));

    // A second save finds only hashes, so the list does not change.
    ASSERT_TRUE(settings.savesettings());  // hashes are not hashed again
    EXPECT_EQ(settings.getwebinterfaceusers(), users);
}
