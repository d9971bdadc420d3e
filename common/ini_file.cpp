/*
 * Parses INI text into sections that keep every line as read, plus maps from lower-cased section
 * and key names to positions. Lookups therefore ignore ASCII case, while lines nobody changed are
 * written back unchanged. parse builds the sections, with each header at line index 0. get reads a
 * value again from its stored line, and set either rewrites that one line, inserts a line after
 * the section's last non-blank line, or appends a new section. text joins every line with CR LF,
 * and save hands the result to write_file_replacing.
 */
#include "common/ini_file.hpp"

#include "common/number_format.hpp"
#include "common/text.hpp"

#include <fstream>
#include <sstream>

namespace korvel::common {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view text)
{
    // Only spaces and tabs count as blanks: "  key = v " gives "key = v", and a line holding
    // nothing else gives an empty view.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The text that counts for a line: without the byte-order mark at the start of a file.
std::string_view content(std::string_view raw, bool first_line)
{
    if (first_line && raw.starts_with(kBom)) raw.remove_prefix(kBom.size());
    return trim(raw);
}

std::optional<std::string_view> header_name(std::string_view line)
{
    if (!line.starts_with('[')) return std::nullopt;
    line.remove_prefix(1);
    // The name is the trimmed text between "[" and the first "]", or up to the line's end when
    // there is no "]": "[ Main ] x" gives "Main".
    return trim(line.substr(0, line.find(']')));
}

// Key line: "key=value" with a non-empty key, not a ";" comment.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line)
{
    // The ";" test sees a trimmed line, so an indented comment is a comment too. Only the first
    // "=" splits, so "a=b=c" gives key "a" and value "b=c".
    if (line.starts_with(';')) return std::nullopt;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, equals));
    if (key.empty()) return std::nullopt;
    return std::pair{key, trim(line.substr(equals + 1))};
}

// A value is one line: a line break would cut the file's structure.
std::string one_line(std::string_view value)
{
    std::string result(value);
    for (char& c : result)
        if (c == '\r' || c == '\n') c = ' ';
    return result;
}

}  // namespace

IniFile IniFile::parse(std::string_view text)
{
    IniFile file;
    file.sections_.emplace_back();  // the text before the first header
    bool first = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // With no "\n" left, the rest of the text is the last line. A final "\n" ends the loop
        // without adding an empty line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A stored line loses only its CR; indentation, comments and a leading byte-order mark
        // stay in raw and are written back as they were.
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view line = content(raw, first);
        first = false;
        if (const auto name = header_name(line)) {
            Section section;
            section.has_header = true;
            section.lines.emplace_back(raw);
            // try_emplace keeps the first section of a name: a later section with the same name is
            // stored and saved but never found by a lookup.
            file.section_index_.try_emplace(ascii_lower(*name), file.sections_.size());
            file.sections_.push_back(std::move(section));
            continue;
        }
        Section& section = file.sections_.back();
        // Keys before any header are not indexed. The stored index is the line's position in its
        // section, with the header at 0. A repeated key keeps its first line, and key_order keeps
        // its first spelling.
        if (const auto pair = key_value(line); pair && section.has_header) {
            if (section.keys.try_emplace(ascii_lower(pair->first), section.lines.size()).second)
                section.key_order.emplace_back(pair->first);
        }
        section.lines.emplace_back(raw);
    }
    return file;
}

std::optional<IniFile> IniFile::load(const std::filesystem::path& path)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return std::nullopt;  // opens, but never reads
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream data;
    data << in.rdbuf();
    // Only bad() counts as failure, meaning a read error partway through; reaching the end of the
    // file is normal here.
    if (in.bad()) return std::nullopt;
    return parse(data.str());
}

std::optional<IniFile> IniFile::load_for_update(const std::filesystem::path& path)
{
    std::error_code error;
    // Only a file that surely does not exist gives an empty IniFile. When existence cannot be
    // checked, load decides, and it yields nullopt for a file it cannot open.
    if (!std::filesystem::exists(path, error) && !error) return IniFile{};
    return load(path);
}

const IniFile::Section* IniFile::find_section(std::string_view section) const
{
    const auto found = section_index_.find(ascii_lower(section));
    return found == section_index_.end() ? nullptr : &sections_[found->second];
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const
{
    const Section* s = find_section(section);
    if (!s) return std::nullopt;
    const auto found = s->keys.find(ascii_lower(key));
    if (found == s->keys.end()) return std::nullopt;
    // The value is parsed again from the stored line, so it reflects any rewrite by set; it comes
    // back trimmed.
    return std::string(key_value(content(s->lines[found->second], false))->second);
}

std::string IniFile::get_string(std::string_view section, std::string_view key, std::string_view fallback) const
{
    auto value = get(section, key);
    return value ? std::move(*value) : std::string(fallback);
}

long long IniFile::get_int(std::string_view section, std::string_view key, long long fallback) const
{
    const auto value = get(section, key);
    if (!value) return fallback;
    return parse_integer(*value).value_or(fallback);
}

bool IniFile::get_bool(std::string_view section, std::string_view key, bool fallback) const
{
    const auto value = get(section, key);
    if (!value) return fallback;
    const auto number = parse_integer(*value);
    return number ? *number != 0 : fallback;
}

std::size_t IniFile::add_line(Section& section, std::string line)
{
    // After the last non-blank line, so blank lines that part it from the next section stay there.
    std::size_t at = section.lines.size();
    while (at > 1 && trim(section.lines[at - 1]).empty()) --at;
    // Index 0 is the header, so at never drops below 1. Example: lines ["[a]", "x=1", "", ""] give
    // at 2; the new line goes there and the blank lines move to 3 and 4.
    section.lines.insert(section.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    if (at < section.lines.size()) {  // blank lines moved down; keys only in principle
        for (auto& [name, index] : section.keys)
            if (index >= at) ++index;
    }
    return at;
}

void IniFile::set(std::string_view section_name, std::string_view key, std::string_view value)
{
    // Line breaks in the value become spaces, so "a\nb" is stored as "a b".
    const std::string text = one_line(value);
    const std::string lower_key = ascii_lower(key);
    const auto found = section_index_.find(ascii_lower(section_name));
    if (found == section_index_.end()) {
        if (!sections_.empty()) {  // a blank line before the new section, unless there is one
            Section& last = sections_.back();
            if (!last.lines.empty() && !trim(last.lines.back()).empty()) last.lines.emplace_back();
        }
        Section section;
        section.has_header = true;
        // The header is written with the name as given, and the index maps its lower-case form, so
        // later calls in any case find it.
        section.lines.push_back("[" + std::string(section_name) + "]");
        section_index_.emplace(ascii_lower(section_name), sections_.size());
        sections_.push_back(std::move(section));
        Section& added = sections_.back();
        added.keys.emplace(lower_key, 1);
        added.key_order.emplace_back(key);
        added.lines.push_back(std::string(key) + "=" + text);
        return;
    }
    Section& section = sections_[found->second];
    const auto existing = section.keys.find(lower_key);
    if (existing != section.keys.end()) {
        std::string& line = section.lines[existing->second];
        const auto pair = key_value(content(line, false));
        if (pair->second == text) return;  // unchanged: the line stays as it is
        // A changed value rewrites the line using the key as spelt in the file; spaces around "="
        // in the old line are dropped.
        line = std::string(pair->first) + "=" + text;
        return;
    }
    section.keys.emplace(lower_key, add_line(section, std::string(key) + "=" + text));
    section.key_order.emplace_back(key);
}

void IniFile::set_int(std::string_view section, std::string_view key, long long value)
{
    set(section, key, std::to_string(value));
}

void IniFile::set_bool(std::string_view section, std::string_view key, bool value)
{
    set(section, key, value ? "1" : "0");
}

bool IniFile::has_section(std::string_view section) const { return find_section(section) != nullptr; }

std::vector<std::string> IniFile::sections() const
{
    std::vector<std::string> names;
    for (const Section& section : sections_)
        if (section.has_header) names.emplace_back(header_name(content(section.lines.front(), true)).value_or(""));
    return names;
}

std::vector<std::string> IniFile::keys(std::string_view section) const
{
    const Section* s = find_section(section);
    return s ? s->key_order : std::vector<std::string>{};
}

std::string IniFile::text() const
{
    std::string out;
    for (const Section& section : sections_) {
        for (const std::string& line : section.lines) {
            out += line;
            // Every line, the last included, ends in CR LF, so a file read with LF endings or
            // without a final line break is written with them.
            out += "\r\n";
        }
    }
    return out;
}

bool IniFile::save(const std::filesystem::path& path, FileAccess access) const
{
    return write_file_replacing(path, text(), access);
}

void backup_file(const std::filesystem::path& path, std::string_view suffix)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Only an existing regular file is copied; a missing source or a failed copy leaves any older
    // backup as it was.
    if (!fs::is_regular_file(path, error)) return;
    fs::path target = path;
    target += std::string(suffix);
    if (!fs::copy_file(path, target, fs::copy_options::overwrite_existing, error)) return;
    // A replaced older backup keeps its own mode otherwise: a copy of a private file stays private.
    fs::permissions(target, fs::status(path, error).permissions(), error);
}

}  // namespace korvel::common
