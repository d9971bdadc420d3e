/*
 * Checks the pure helpers behind the account editor. They cover the default record for a new
 * account, password generation with an injectable random source, the 14-character directory flag
 * text and its "path||flags||" entries, and the placement file that keeps the editor's frame and
 * page. Each test calls the helpers directly, with no dialog or store involved.
 */
#include "accounts/account_editing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "common/test_support/temp_folder.hpp"

namespace korvel::accounts {
namespace {
using common::test_support::TempFolder;
using common::test_support::read_file;
using common::test_support::write_file;

TEST(AccountEditing, NewAccountRecordStartsDisabledWithEveryHomeRight)
{
    // The home argument is stored unchanged, trailing slash included, while name and password
    // start empty and the account starts disabled.
    const TFtpUserData record = new_account_record("/opt/korvel/");
    EXPECT_EQ(record.user, "");
    EXPECT_EQ(record.pass, "");
    EXPECT_EQ(record.home, "/opt/korvel/");
    EXPECT_FALSE(record.enabled);
    // Of the nine flags only the first and last stay false; the virtual area gets just download
    // and change-directory.
    const TFtpAllos all{false, true, true, true, true, true, true, true, false};
    EXPECT_EQ(record.HomeAllos, all);
    TFtpAllos virtual_rights;
    virtual_rights.download = virtual_rights.changedirectory = true;
    EXPECT_EQ(record.VirtualAllos, virtual_rights);
    EXPECT_EQ(record.virtualdir, "");
    EXPECT_EQ(record.downloadspeed, 0);
    EXPECT_EQ(record.foldersize, 0);
    EXPECT_FALSE(record.allowsiteexec);
    EXPECT_FALSE(record.directorycontrol_enabled);
}

TEST(AccountEditing, GeneratedPasswordsHaveTheirShape)
{
    // Scripted draws show each rule: letter index, upper-case coin, then the number.
    auto scripted = [](std::deque<std::uint32_t> draws) {
        // Each call consumes the next scripted value and checks that it lies below the bound the
        // generator asked for, so a draw outside its range fails the test.
        return [draws](std::uint32_t bound) mutable {
            const std::uint32_t value = draws.front();
            draws.pop_front();
            EXPECT_LT(value, bound);
            return value;
        };
    };
    // Trace: index 0 gives a and coin 0 keeps it lower case; 23 gives y and coin 1 makes Y; 19
    // gives t; 20 gives v, upper-cased. The final draw 0 yields the lowest number 100000, and
    // 899999 below yields the highest, 999999.
    EXPECT_EQ(generate_password(scripted({0, 0, 23, 1, 19, 0, 20, 1, 0})), "aYtV100000");
    EXPECT_EQ(generate_password(scripted({1, 0, 1, 0, 1, 0, 1, 0, 999998})), "bbbb109999");
    EXPECT_EQ(generate_password(scripted({2, 1, 2, 1, 2, 1, 2, 1, 899999})), "CCCC999999");

    // Without a script, 200 passwords must all keep the shape, and more than 190 distinct ones
    // show that the default source varies.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string password = generate_password();
        ASSERT_EQ(password.size(), 10u) << password;
        for (int j = 0; j < 4; ++j) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(password[j])));
            // The alphabet has no u and no z; case is ignored here because each letter may be
            // upper-cased.
            EXPECT_NE(std::string_view("abcdefghijklmnopqrstvwxy").find(c), std::string_view::npos) << password;
        }
        // The digit part starts at 100000, so its first digit is never 0.
        EXPECT_NE(password[4], '0') << password;
        EXPECT_EQ(password.find_first_not_of("0123456789", 4), std::string::npos) << password;
        seen.insert(password);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(AccountEditing, DirectoryFlagTextAndEntries)
{
    DirectoryFlags flags{};
    // Position i of the text shows flag i's letter or '-'. Even with every flag set, the last six
    // characters stay '-'.
    EXPECT_EQ(directory_flag_text(flags), "--------------");
    flags[2] = flags[7] = true;  // upload, delete directories
    EXPECT_EQ(directory_flag_text(flags), "--u----r------");
    flags.fill(true);
    EXPECT_EQ(directory_flag_text(flags), "sdunecmr------");

    const struct {
        const char* text;
        DirectoryFlags expected;
    } cases[] = {
        {"sdunecmr------", {true, true, true, true, true, true, true, true}},
        {"--u----r------", {false, false, true, false, false, false, false, true}},
        {"sdunecmr-----", {}},  // shorter than 14: all "-"
        {"", {}},
        {"dsunecmr------", {false, false, true, true, true, true, true, true}},  // letters out of place
    };
    // Parsing checks each position against its own letter: a shorter text sets nothing, and
    // swapping s and d clears both of them.
    for (const auto& c : cases) EXPECT_EQ(parse_directory_flags(c.text), c.expected) << c.text;

    const DirectoryFlags upload{false, false, true, false, false, false, false, false};
    // An entry is the path, "||", the 14-character flag text and a closing "||". Splitting a path
    // without separators gives an empty flag text.
    EXPECT_EQ(directory_control_entry("/srv/in", upload), "/srv/in||--u-----------||");
    EXPECT_EQ(split_directory_control_entry("/srv/in||--u-----------||"),
              (std::pair<std::string, std::string>{"/srv/in", "--u-----------"}));
    EXPECT_EQ(split_directory_control_entry("/srv/only"), (std::pair<std::string, std::string>{"/srv/only", ""}));
}

TEST(AccountEditing, PlacementFileRoundTripAndItsOddSectionName)
{
    // The temp folder starts empty, so loading finds no file and returns no page.
    TempFolder folder("korvel_editor_placement");
    EXPECT_FALSE(load_editor_placement(folder.path()).page);
    ASSERT_TRUE(save_editor_placement(folder.path(), {{30, 40, 480, 420}, 0}, true));
    // Left is written under section ClientEditr and the other four keys under ClientEditor, with
    // CRLF line ends; loading reads both sections back.
    EXPECT_EQ(read_file(folder / "ClientEditor.ini"),
              "[ClientEditr]\r\nLeft=30\r\n\r\n[ClientEditor]\r\nTop=40\r\nHeight=420\r\nWidth=480\r\nActivePageIndex=0\r\n");
    const EditorPlacement read = load_editor_placement(folder.path());
    EXPECT_EQ(read.frame.left, 30);
    EXPECT_EQ(read.frame.top, 40);
    EXPECT_EQ(read.frame.width, 480);
    EXPECT_EQ(read.frame.height, 420);
    EXPECT_EQ(read.page, 0);

    // Hand-edited and truncated files read what they can.
    write_file(folder / "ClientEditor.ini", "[ClientEditor]\r\nTop=x\r\nWidth=-3\r\nActivePa");
    // Top=x is not a number and Left is absent, so both read false. Width keeps -3 without
    // clamping, and the cut ActivePa line yields no page.
    const EditorPlacement damaged = load_editor_placement(folder.path());
    EXPECT_FALSE(damaged.frame.left);
    EXPECT_FALSE(damaged.frame.top);
    EXPECT_EQ(damaged.frame.width, -3);
    EXPECT_FALSE(damaged.page);
}

}  // namespace
}  // namespace korvel::accounts
