/*
 * Tests how IniFile parses, looks up, edits and saves text, and tests backup_file. Parsing tests
 * feed strings to IniFile::parse. File tests use the IniFolder fixture, which gives each test its
 * own temporary folder. The edit test pins the form that text() writes: every line ends in CRLF,
 * lines that were not edited stay as they were, and the written text parses back to the same text.
 */
#include "common/ini_file.hpp"
#include "common/test_support/temp_folder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvel::common;
namespace fs = std::filesystem;

namespace {

using test_support::read_file;
using test_support::write_file;

// temp_ is declared before folder_, so it is built first; folder_ is a reference to its path and
// stays valid as long as the fixture does.
class IniFolder : public ::testing::Test {
protected:
    test_support::TempFolder temp_{"ini_test"};
    const fs::path& folder_ = temp_.path();
};

}  // namespace

TEST(IniFile, ReadsWithProfileRules)
{
    // The input starts with a UTF-8 byte order mark, which must not join the first line. It mixes
    // LF and CRLF, holds a comment with '=' in it, a line with no '=', and a second "[first]" that
    // differs from "[First]" only in case.
    const IniFile ini = IniFile::parse(
        "\xEF\xBB\xBF; comment=not a key\n"
        "[First]\r\n"
        "Key = one \r\n"
        "key=second duplicate\n"
        "hex=0x1F\n"
        "bad=12abc\n"
        "no equals sign here\n"
        "empty=\n"
        "  [ Second ]  \n"
        "key=two\n"
        "[first]\n"
        "later=ignored, the first section of a name counts\n");
    // "Key = one " gives "one": the spaces around the key and value are cut, and the later "key"
    // line is ignored.
    EXPECT_EQ(ini.get("FIRST", "KEY"), "one");  // first duplicate, trimmed, any case
    EXPECT_EQ(ini.get("second", "key"), "two");
    // "later" sits in the second "[first]" section, which lookups never reach.
    EXPECT_EQ(ini.get("first", "later"), std::nullopt);
    EXPECT_EQ(ini.get("first", "; comment"), std::nullopt);
    EXPECT_EQ(ini.get("first", "empty"), "");
    // "0x1F" reads as hex, 31. "12abc" is not a whole number, so the default 5 comes back.
    EXPECT_EQ(ini.get_int("first", "hex", 5), 31);
    EXPECT_EQ(ini.get_int("first", "bad", 5), 5);
    EXPECT_EQ(ini.get_int("first", "missing", 5), 5);
    // Hex 31 is nonzero, so it reads as true. For "bad", the given default true is what comes
    // back.
    EXPECT_TRUE(ini.get_bool("first", "hex", false));
    EXPECT_TRUE(ini.get_bool("first", "bad", true));
    EXPECT_EQ(ini.get_string("nowhere", "key", "fallback"), "fallback");
    // Only the first "[First]" section is listed. Keys are spelt as first written, the duplicate
    // "key" appears once, and the line without '=' is not a key.
    EXPECT_EQ(ini.keys("first"), (std::vector<std::string>{"Key", "hex", "bad", "empty"}));
    EXPECT_TRUE(ini.has_section("SECOND"));
    EXPECT_FALSE(ini.has_section("third"));
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"First", "Second", "first"}));  // as spelt, repeats too
}

TEST(IniFile, EditsKeepEverythingElseByteForByte)
{
    // The original has a duplicate key, blank lines, a line that is not a key and no final line
    // end; all of them must survive the edits below.
    const std::string original =
        "; header comment\n"
        "[main]\n"
        "alpha=1\n"
        "alpha=duplicate stays\n"
        "\n"
        "a line without equals\n"
        "beta = 2\n"
        "\n"
        "\n"
        "[other]\n"
        "gamma=3";  // no final line end
    IniFile ini = IniFile::parse(original);
    // Even before any edit, text() ends every line in CRLF, the unended last line included.
    EXPECT_EQ(ini.text(), "; header comment\r\n[main]\r\nalpha=1\r\nalpha=duplicate stays\r\n\r\n"
                          "a line without equals\r\nbeta = 2\r\n\r\n\r\n[other]\r\ngamma=3\r\n");
    ini.set("MAIN", "Alpha", "10");     // updated in place, the first of the duplicates
    ini.set("main", "beta", "2");       // unchanged value: the line keeps its spaces
    ini.set("main", "delta", "4");      // appended after the section's last line, before the blanks
    ini.set("other", "gamma", "a\r\nb=c");  // one line: a value cannot add keys
    ini.set("new", "key", "v");         // a new section at the end
    ini.set_int("new", "n", -3);
    ini.set_bool("new", "b", true);
    // delta lands after "beta = 2", ahead of the two blank lines. The CR LF inside gamma's value
    // became two spaces. The new section follows one blank line, and set_bool writes 1.
    EXPECT_EQ(ini.text(), "; header comment\r\n[main]\r\nalpha=10\r\nalpha=duplicate stays\r\n\r\n"
                          "a line without equals\r\nbeta = 2\r\ndelta=4\r\n\r\n\r\n[other]\r\ngamma=a  b=c\r\n"
                          "\r\n[new]\r\nkey=v\r\nn=-3\r\nb=1\r\n");
    EXPECT_EQ(ini.get("main", "delta"), "4");
    EXPECT_EQ(ini.get("main", "alpha"), "10");
    // Parsing the written text and writing it again gives the same bytes.
    EXPECT_EQ(IniFile::parse(ini.text()).text(), ini.text());  // stable once written
}

TEST(IniFile, EmptyFileGetsItsFirstSection)
{
    // An IniFile that was never parsed holds no text, so the first section starts without a blank
    // line before it.
    IniFile ini;
    ini.set("s", "k", "v");
    EXPECT_EQ(ini.text(), "[s]\r\nk=v\r\n");
}

TEST_F(IniFolder, SaveReplacesTheFileWholeWithTheRequestedMode)
{
    const fs::path path = folder_ / "data.LST";
    // The file has LF endings and a line that is not a key; the save writes CRLF and keeps "keep
    // me".
    write_file(path, "[s]\nk=old\nkeep me\n");
    auto ini = IniFile::load(path);
    ASSERT_TRUE(ini.has_value());
    ini->set("s", "k", "new");
    // owner_only gives rw for the owner only. The later save without a mode gives rw-r--r-- to the
    // same file, so every save sets the mode afresh.
    ASSERT_TRUE(ini->save(path, IniFile::FileAccess::owner_only));
    EXPECT_EQ(read_file(path), "[s]\r\nk=new\r\nkeep me\r\n");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(ini->save(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1);  // no temporary left
    // load returns no value for a missing file, unlike load_for_update below.
    EXPECT_FALSE(IniFile::load(folder_ / "missing").has_value());
}

TEST_F(IniFolder, FailedSaveLeavesTheOldFile)
{
    const IniFile ini = IniFile::parse("[s]\nk=new\n");
    // The parent folder is missing, so the save fails.
    EXPECT_FALSE(ini.save(folder_ / "missing folder" / "data.LST"));
    fs::create_directory(folder_ / "taken");
    EXPECT_FALSE(ini.save(folder_ / "taken"));  // a folder is no file
    EXPECT_TRUE(fs::is_directory(folder_ / "taken"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 1);  // no temporary left

    if (::geteuid() == 0) return;  // root writes into read-only folders
    const fs::path path = folder_ / "data.LST";
    write_file(path, "[s]\nk=old\n");
    // In a read-only folder the save must fail and leave the old bytes as they were.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(ini.save(path));
    EXPECT_EQ(read_file(path), "[s]\nk=old\n");
}

TEST_F(IniFolder, BackupCopiesAndReplacesAndKeepsTheMode)
{
    const fs::path path = folder_ / "data.LST";
    // The file does not exist yet, so backup_file copies nothing and creates no ".BAK".
    backup_file(path, ".BAK");  // nothing to copy
    EXPECT_FALSE(fs::exists(folder_ / "data.LST.BAK"));
    write_file(folder_ / "data.LST.BAK", "older backup");
    // The older backup gets every rwx bit, so the check below proves that the backup takes the
    // source's mode and does not keep its own.
    fs::permissions(folder_ / "data.LST.BAK", fs::perms::all);
    write_file(path, "current");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    backup_file(path, ".BAK");
    EXPECT_EQ(read_file(folder_ / "data.LST.BAK"), "current");
    EXPECT_EQ(fs::status(folder_ / "data.LST.BAK").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(IniFolder, LoadForUpdateNeverHandsOutAFileThatCouldNotBeRead)
{
    // A missing file yields an empty IniFile that is ready for edits, not an empty optional.
    const auto missing = IniFile::load_for_update(folder_ / "none.ini");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->text(), "");

    write_file(folder_ / "some.ini", "[a]\r\nb=1\r\n");
    EXPECT_EQ(IniFile::load_for_update(folder_ / "some.ini")->get("a", "b"), "1");

    // A folder in the file's place opens but never reads: it must not be taken for an empty file.
    fs::create_directories(folder_ / "folder.ini");
    EXPECT_FALSE(IniFile::load(folder_ / "folder.ini").has_value());
    EXPECT_FALSE(IniFile::load_for_update(folder_ / "folder.ini").has_value());
}
