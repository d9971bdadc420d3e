#pragma once
// Profile (INI) files with Windows profile semantics: section and key lookup ignoring the case of
// ASCII letters (names are ASCII in every file of ours), the FIRST of duplicate keys wins, a key updated in place, a missing key appended at the end of its
// section, unknown keys, sections, comments, blank lines and lines without "=" kept byte for byte.
// Reads CR LF or LF, writes CR LF. Not thread-safe: the owner of the file holds its own lock.

#include "common/file_replace.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::common {

class IniFile {
public:
    IniFile() = default;
    // Parses text (UTF-8, CR LF or LF).
    static IniFile parse(std::string_view text);
    // Reads a file; nullopt when it cannot be opened.
    static std::optional<IniFile> load(const std::filesystem::path& path);
    // The file to change and save again: its contents, an empty file when there is none, and
    // nullopt when it exists but cannot be read (it must not be written over then).
    static std::optional<IniFile> load_for_update(const std::filesystem::path& path);

    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    std::string get_string(std::string_view section, std::string_view key, std::string_view fallback) const;
    // Integers in decimal or "0x" hex; a missing or unparsable value gives the fallback.
    long long get_int(std::string_view section, std::string_view key, long long fallback) const;
    // Any integer, non-zero meaning true; missing or unparsable gives the fallback.
    bool get_bool(std::string_view section, std::string_view key, bool fallback) const;

    void set(std::string_view section, std::string_view key, std::string_view value);
    void set_int(std::string_view section, std::string_view key, long long value);
    void set_bool(std::string_view section, std::string_view key, bool value);  // "1" / "0"

    bool has_section(std::string_view section) const;
    std::vector<std::string> sections() const;                      // names, in file order
    std::vector<std::string> keys(std::string_view section) const;  // in file order

    std::string text() const;  // CR LF line ends

    using FileAccess = common::FileAccess;
    // Writes the whole file with write_file_replacing, so a failed save leaves the old file whole.
    // False on failure.
    bool save(const std::filesystem::path& path, FileAccess access = FileAccess::shared) const;

private:
    // One section with its lines as read (the header first); the text before the first header is
    // a section without header. keys maps the lower-case key to the line of its first occurrence.
    struct Section {
        bool has_header = false;
        std::vector<std::string> lines;
        std::unordered_map<std::string, std::size_t> keys;
        std::vector<std::string> key_order;  // first occurrences, as spelt in the file
    };
    const Section* find_section(std::string_view section) const;
    std::size_t add_line(Section& section, std::string line);  // index of the new line

    std::vector<Section> sections_;
    std::unordered_map<std::string, std::size_t> section_index_;  // lower-case name -> first section
};

// Copies `path` to `path + suffix` (".BAK" or ".bak") when it exists, replacing an older copy.
// Failures are ignored (a backup never stops a save).
void backup_file(const std::filesystem::path& path, std::string_view suffix);

}  // namespace korvel::common
