/*
 * Window-free rules for editing an account: the record a new account starts from, password
 * generation, conversion between directory-control check boxes and their "path||flags||" list
 * entries, and the editor's placement file. The flag text and its parser both use
 * kDirectoryFlagLetters, so position i of the text belongs to box i in both directions. Loading
 * and saving the placement use the same section and key names, so a value written by one is read
 * back by the other.
 */
#include "accounts/account_editing.hpp"

#include <sodium.h>

#include <cctype>

#include "accounts/directory_access.hpp"
#include "common/ini_file.hpp"

namespace korvel::accounts {
namespace fs = std::filesystem;

namespace {

// 24 letters, so each draw picks an index from 0 to 23.
constexpr std::string_view kPasswordLetters = "abcdefghijklmnopqrstvwxy";  // no "u", no "z"
// Holds only the "Left" key; load and save both use this name, so they stay in step.
constexpr std::string_view kLeftSection = "ClientEditr";
constexpr std::string_view kEditorSection = "ClientEditor";

// Aborts when libsodium cannot start rather than falling back to a weaker source;
// randombytes_uniform returns a value from 0 to upper_bound-1 without modulo bias.
std::uint32_t secure_uniform(std::uint32_t upper_bound)
{
    if (sodium_init() < 0) std::abort();  // no secure source: never hand out a guessable password
    return randombytes_uniform(upper_bound);
}

}  // namespace

TFtpUserData new_account_record(std::string program_folder)
{
    TFtpUserData record;
    record.enabled = false;
    record.home = std::move(program_folder);
    record.HomeAllos.download = record.HomeAllos.upload = record.HomeAllos.rename = true;
    record.HomeAllos.deletefile = record.HomeAllos.changedirectory = true;
    record.HomeAllos.makedirectory = record.HomeAllos.deletedirectory = true;
    record.VirtualAllos.download = record.VirtualAllos.changedirectory = true;
    return record;
}

// An empty draw function selects secure_uniform. The number part spans 100000 to 1099998 before
// truncation: a draw of 234567 gives "334567", and a draw of 950000 gives 1050000, which keeps
// "105000". A possible result is "kFbq334567".
std::string generate_password(const UniformDraw& uniform)
{
    const UniformDraw& draw = uniform ? uniform : UniformDraw(secure_uniform);
    std::string password;
    for (int i = 0; i < 4; ++i) {
        char letter = kPasswordLetters[draw(static_cast<std::uint32_t>(kPasswordLetters.size()))];
        if (draw(2) == 1) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
        password += letter;
    }
    return password + std::to_string(100000 + draw(999999)).substr(0, 6);
}

// Starts from kNoDirectoryAccess and writes letters only into the first eight places; with only
// download and upload ticked, the text begins "-du-----".
std::string directory_flag_text(const DirectoryFlags& flags)
{
    std::string text(kNoDirectoryAccess);
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i]) text[i] = kDirectoryFlagLetters[i];
    return text;
}

DirectoryFlags parse_directory_flags(std::string_view text)
{
    DirectoryFlags flags{};
    // Otherwise box i is ticked only when its own letter sits at position i, so a letter in any
    // other place counts for nothing.
    if (text.size() < kNoDirectoryAccess.size()) return flags;
    for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = text[i] == kDirectoryFlagLetters[i];
    return flags;
}

std::string directory_control_entry(std::string_view directory, const DirectoryFlags& flags)
{
    return std::string(directory) + "||" + directory_flag_text(flags) + "||";
}

// Example: "/srv/pub||-d------||" splits into "/srv/pub" and "-d------"; without "||" the whole
// entry is the directory, and without a second "||" the flags run to the end.
std::pair<std::string, std::string> split_directory_control_entry(std::string_view entry)
{
    const std::size_t first = entry.find("||");
    if (first == std::string_view::npos) return {std::string(entry), {}};
    std::string_view rest = entry.substr(first + 2);
    return {std::string(entry.substr(0, first)), std::string(rest.substr(0, rest.find("||")))};
}

EditorPlacement load_editor_placement(const fs::path& folder)
{
    EditorPlacement placement;
    const auto file = common::IniFile::load(folder / kEditorPlacementFile);
    // A file that cannot be loaded leaves every field unset.
    if (!file) return placement;
    placement.frame.left = common::ini_int(*file, kLeftSection, "Left");
    placement.frame.top = common::ini_int(*file, kEditorSection, "Top");
    placement.frame.height = common::ini_int(*file, kEditorSection, "Height");
    placement.frame.width = common::ini_int(*file, kEditorSection, "Width");
    placement.page = common::ini_int(*file, kEditorSection, "ActivePageIndex");
    return placement;
}

bool save_editor_placement(const fs::path& folder, const EditorPlacement& placement, bool with_frame)
{
    const fs::path path = folder / kEditorPlacementFile;
    auto loaded = common::IniFile::load_for_update(path);
    if (!loaded) return false;
    common::IniFile& file = *loaded;
    // Unset values are skipped, so the key already in the file keeps its value.
    auto put = [&](std::string_view section, std::string_view key, const std::optional<int>& value) {
        if (value) file.set_int(section, key, *value);
    };
    if (with_frame) {
        put(kLeftSection, "Left", placement.frame.left);
        put(kEditorSection, "Top", placement.frame.top);
        put(kEditorSection, "Height", placement.frame.height);
        put(kEditorSection, "Width", placement.frame.width);
    }
    put(kEditorSection, "ActivePageIndex", placement.page);
    return file.save(path);
}

}  // namespace korvel::accounts
