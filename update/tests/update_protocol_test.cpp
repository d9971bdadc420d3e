// The protocol's pure parts and InternetUpdate.ini.

#include "update/update_protocol.hpp"
#include "update/update_settings.hpp"

#include "common/test_support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace korvel::update {
namespace {

// Each case traces leading_number: "0176" gives 176 because leading zeros are read as digits, and
// "12ab" gives 12 because reading stops at the first non-digit. "-5" and " 7" give 0 because a
// sign or a space is not a digit. Digit runs past INT64_MAX stay at INT64_MAX.
TEST(UpdateProtocol, NumbersOfBuildDateAndCountLinesAreTheirLeadingDigits)
{
    const std::pair<const char*, std::int64_t> cases[] = {
        {"176", 176}, {"0176", 176}, {"176\t", 176}, {"12ab", 12}, {"abc", 0}, {"", 0}, {"-5", 0}, {" 7", 0},
        {"9223372036854775807", INT64_MAX}, {"99999999999999999999999", INT64_MAX},
    };
    for (const auto& [line, value] : cases) EXPECT_EQ(leading_number(line), value) << line;
}

// parse_size_line accepts only a string made entirely of decimal digits. Eighteen nines fit in
// int64, but nineteen nines exceed 9223372036854775807, so that case gives nullopt. Signs,
// surrounding spaces, exponents and hex prefixes are refused as well.
TEST(UpdateProtocol, SizeLineIsAWholeDecimalNumberOrNothing)
{
    EXPECT_EQ(parse_size_line("0"), 0);
    EXPECT_EQ(parse_size_line("1048576"), 1048576);
    EXPECT_EQ(parse_size_line("999999999999999999"), 999999999999999999);
    for (const char* bad : {"ERR", "", "-1", "+1", "1 ", " 1", "1e6", "0x10", "9999999999999999999"})
        EXPECT_EQ(parse_size_line(bad), std::nullopt) << bad;
}

// With name_only, everything before the last '/' or '\' is dropped, so "../../Setup.exe" lands at
// /data/Setup.exe. Without it, the relative path is normalised and must stay below the folder. A
// name that leaves the folder, is absolute, or resolves to the folder itself ("." or "a/..") is
// refused.
TEST(UpdateProtocol, DownloadTargetsStayInsideTheirFolder)
{
    const std::filesystem::path folder = "/data/";
    const struct {
        const char* name;
        bool name_only;
        // nullptr marks a case that expects std::nullopt.
        const char* target;  // null: refused
    } cases[] = {
        {"Setup.exe", true, "/data/Setup.exe"},
        {"dir/sub/Setup.exe", true, "/data/Setup.exe"},
        {"dir\\Setup.exe", true, "/data/Setup.exe"},
        {"../../Setup.exe", true, "/data/Setup.exe"},
        {"notes/a.txt", false, "/data/notes/a.txt"},
        {"notes\\a.txt", false, "/data/notes/a.txt"},
        {"./a/../b.txt", false, "/data/b.txt"},
        {"../a.txt", false, nullptr},
        {"a/../../b.txt", false, nullptr},
        {"/etc/passwd", false, nullptr},
        {"..", true, nullptr},
        {".", false, nullptr},
        {"a/..", false, nullptr},
        {"dir/", true, nullptr},
        {"", true, nullptr},
    };
    for (const auto& c : cases) {
        const auto target = download_target(folder, c.name, c.name_only);
        if (c.target == nullptr) EXPECT_EQ(target, std::nullopt) << c.name;
        else EXPECT_EQ(target, std::filesystem::path(c.target)) << c.name;
    }
}

// A missing file yields the built-in defaults, and reading must not create the file.
TEST(UpdateSettingsFile, MissingFileOrKeysKeepTheDefaultsAndTheFileIsNeverWritten)
{
    common::test_support::TempFolder folder("korvel_update_ini");
    const auto ini = folder / "InternetUpdate.ini";
    const UpdateSettings defaults = read_update_settings(ini);
    EXPECT_EQ(defaults.fupdatehost, "updates.korvelftp.org");
    EXPECT_EQ(defaults.fupdateport, 4995);
    EXPECT_EQ(defaults.fheadername, "KorvelFtpServerUpdate");
    EXPECT_EQ(defaults.finstallerfile, "KorvelFtpServerInstall.exe");
    EXPECT_EQ(defaults.fappnotesfile, "KorvelFtpServerInstall.txt");
    EXPECT_EQ(defaults.public_key, "");
    EXPECT_FALSE(std::filesystem::exists(ini));

    // Mixed-case section and key names with CRLF endings are still matched. Header under [Other]
    // belongs to another section, so fheadername keeps its default.
    const std::string text = "[updatesettings]\r\nhost=updates.example.net\r\nPORT=8123\r\nInstaller=Setup-2.run\r\n"
                             "PublicKey=MCowBQYDK2VwAyEA\r\n[Other]\r\nHeader=ignored\r\n";
    common::test_support::write_file(ini, text);
    const UpdateSettings read = read_update_settings(ini);
    EXPECT_EQ(read.fupdatehost, "updates.example.net");
    EXPECT_EQ(read.fupdateport, 8123);
    EXPECT_EQ(read.fheadername, "KorvelFtpServerUpdate");
    EXPECT_EQ(read.finstallerfile, "Setup-2.run");
    EXPECT_EQ(read.fappnotesfile, "KorvelFtpServerInstall.txt");
    EXPECT_EQ(read.public_key, "MCowBQYDK2VwAyEA");
    // Reading leaves the file's bytes unchanged.
    EXPECT_EQ(common::test_support::read_file(ini), text);

    // 0, 65536, a negative value and a non-number are each rejected, so the port stays 4995.
    for (const char* port : {"0", "65536", "-1", "many"}) {
        common::test_support::write_file(ini, std::string("[UpdateSettings]\nPort=") + port + "\n");
        EXPECT_EQ(read_update_settings(ini).fupdateport, 4995) << port;
    }
}

}  // namespace
}  // namespace korvel::update
