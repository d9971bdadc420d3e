// Profile files as the settings and accounts files are read and rewritten: any text parses; reading
// numbers from any value is safe; a value written with set() reads back (one line, trimmed), leaves
// every other key as it was, and survives writing the file out and reading it in again.

#include "fuzz/fuzz_check.hpp"

#include "common/ini_file.hpp"
#include "common/number_format.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

using korvel::common::IniFile;

namespace {

// Section names as the program uses them, in other spellings too (lookup ignores case).
constexpr std::array<const char*, 6> kSections{"ftpsettings", "FTPSETTINGS", "User1", "user1", "new one", ""};
constexpr std::array<const char*, 5> kKeys{"serverport", "ServerPort", "bannedlist", "pass", "x"};

std::string expected_read_back(std::string value)
{
    std::replace(value.begin(), value.end(), '\r', ' ');
    std::replace(value.begin(), value.end(), '\n', ' ');
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Every value of the known sections, by section and key as spelt in the file.
std::map<std::string, std::string> snapshot(const IniFile& file)
{
    std::map<std::string, std::string> values;
    for (const char* section : kSections) {
        for (const std::string& key : file.keys(section)) {
            const auto value = file.get(section, key);
            FUZZ_CHECK(value.has_value());
            values[std::string(section) + "\n" + key] = *value;
        }
    }
    return values;
}

void read_numbers(const IniFile& file)
{
    for (const char* section : kSections) {
        for (const std::string& key : file.keys(section)) {
            (void)file.get_int(section, key, -1);
            (void)file.get_bool(section, key, false);
            (void)korvel::common::parse_decimal(file.get_string(section, key, ""));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string text = input.ConsumeRandomLengthString();
    IniFile file = IniFile::parse(text);
    read_numbers(file);

    // Written out and read in again, the file is the same file.
    const std::string written = file.text();
    FUZZ_CHECK(IniFile::parse(written).text() == written);
    FUZZ_CHECK(snapshot(IniFile::parse(written)) == snapshot(file));

    const int edits = input.ConsumeIntegralInRange(0, 6);
    for (int k = 0; k < edits && input.remaining_bytes() > 0; ++k) {
        const std::string section = kSections[input.ConsumeIntegralInRange<std::size_t>(0, kSections.size() - 1)];
        std::vector<std::string> keys = file.keys(section);
        keys.insert(keys.end(), kKeys.begin(), kKeys.end());
        const std::string key = keys[input.ConsumeIntegralInRange<std::size_t>(0, keys.size() - 1)];
        const std::string value = input.ConsumeRandomLengthString(64);

        const auto before = snapshot(file);
        file.set(section, key, value);
        FUZZ_CHECK(file.get(section, key) == expected_read_back(value));
        FUZZ_CHECK(file.has_section(section));

        // That key changed (in whichever spelling), every other value stayed, none went missing.
        const auto after = snapshot(file);
        for (const auto& [name, old_value] : before) FUZZ_CHECK(after.contains(name));
        for (const auto& [name, new_value] : after) {
            const auto cut = name.find('\n');
            const bool is_set_key = lower(name.substr(0, cut)) == lower(section) &&
                                    lower(name.substr(cut + 1)) == lower(key);
            if (is_set_key) FUZZ_CHECK(new_value == expected_read_back(value));
            else FUZZ_CHECK(before.contains(name) && before.at(name) == new_value);
        }

        const IniFile again = IniFile::parse(file.text());
        FUZZ_CHECK(again.get(section, key) == file.get(section, key));
        FUZZ_CHECK(snapshot(again) == after);
    }
    read_numbers(file);
    return 0;
}
