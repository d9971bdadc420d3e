#pragma once
// The account editor's rules that need no window: the record a new account starts from, the
// generated password, the directory-control flag text, and the editor's placement file
// "ClientEditor.ini" in the data folder. Pure functions (the file ones touch only that file).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/account_data.hpp"
#include "common/placement.hpp"

namespace korvel::accounts {

// The record of "New account": no name or password, home = the program's folder, every home
// right, in the virtual directories only download and change directory, disabled, nothing else.
TFtpUserData new_account_record(std::string program_folder);

// Four letters from "abcdefghijklmnopqrstvwxy", each upper-cased with probability one half, then
// the first six digits of 100000 + a number from 0 to 999998. `uniform(n)` draws from 0..n-1; the
// default draws from the system's cryptographically secure source.
using UniformDraw = std::function<std::uint32_t(std::uint32_t upper_bound)>;
std::string generate_password(const UniformDraw& uniform = {});

// The eight boxes of a directory-control entry, in the order of their letters.
inline constexpr std::string_view kDirectoryFlagLetters = "sdunecmr";
using DirectoryFlags = std::array<bool, kDirectoryFlagLetters.size()>;

// 14 characters: position i holds the letter of box i when ticked, every other place "-".
std::string directory_flag_text(const DirectoryFlags& flags);
// The boxes a flag text ticks; a text shorter than 14 characters ticks none.
DirectoryFlags parse_directory_flags(std::string_view text);
// "<directory>||<flags>||" and back (first and second column; missing parts are empty).
std::string directory_control_entry(std::string_view directory, const DirectoryFlags& flags);
std::pair<std::string, std::string> split_directory_control_entry(std::string_view entry);

// "ClientEditor.ini": "Left" in section "ClientEditr"; "Top", "Height", "Width" and
// "ActivePageIndex" in section "ClientEditor".
inline constexpr std::string_view kEditorPlacementFile = "ClientEditor.ini";
struct EditorPlacement {
    common::SavedPlacement frame;
    std::optional<int> page;
};
EditorPlacement load_editor_placement(const std::filesystem::path& folder);
// The frame only when `with_frame` (not maximised), the page always. A file that exists but cannot
// be read is not written over. False on failure.
bool save_editor_placement(const std::filesystem::path& folder, const EditorPlacement& placement, bool with_frame);

}  // namespace korvel::accounts
