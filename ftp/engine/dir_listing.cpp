// Directory scan and listing formats.

#include "ftp/engine/dir_listing.hpp"

#include "common/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace korvel::ftp::engine {

namespace {

// Indexed by `tm_mon` (0 to 11) in FormatUnixDirEntry, so month names stay English whatever the
// locale.
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only the exact names "." and ".." count; "..." or ".x" are ordinary names.
bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

// Who this process is, for telling from an entry's mode whether it may write it (the read-only
// mark): one syscall per entry fewer than asking access() for each.
struct WriteAccess {
    // The effective uid; 0 lets read_only grant writing on any entry that has at least one write
    // bit.
    uid_t uid = 0;
    std::vector<gid_t> groups;   // effective and supplementary groups
    // Set by Scanner::scan_entries for each directory it opens, and by read_search_rec for a
    // single path.
    bool read_only_volume = false;

    // getgroups(0, nullptr) only asks for the count, and a second call fills the vector. `got` can
    // be smaller than `count`, so only `got` entries are kept. If the egid also appears in the
    // supplementary list, the duplicate does no harm to the std::find in read_only.
    static WriteAccess of_this_process()
    {
        WriteAccess access;
        access.uid = geteuid();
        access.groups.push_back(getegid());
        const int count = getgroups(0, nullptr);
        if (count > 0) {
            std::vector<gid_t> more(static_cast<std::size_t>(count));
            const int got = getgroups(count, more.data());
            if (got > 0) access.groups.insert(access.groups.end(), more.begin(), more.begin() + got);
        }
        return access;
    }
    // Read-only: nobody has a write bit, the volume is mounted read-only, or the bit that applies
    // to this process is missing (root may write whatever has a write bit). ACLs are not read.
    bool read_only(mode_t mode, uid_t owner, gid_t group) const
    {
        if ((mode & 0222) == 0 || read_only_volume) return true;
        if (uid == 0) return false;
        // The owner test returns before the group test, as the kernel decides. An owner without
        // S_IWUSR is read-only even if the group or others may write. For example, mode 0464 is
        // read-only for its owner but writable for a group member.
        if (owner == uid) return (mode & S_IWUSR) == 0;
        if (std::find(groups.begin(), groups.end(), group) != groups.end()) return (mode & S_IWGRP) == 0;
        return (mode & S_IWOTH) == 0;
    }
};

// The record of `path` relative to the open directory `dir_fd` (or AT_FDCWD): statx relative to
// the directory spares the kernel a walk of the whole path per entry.
bool read_search_rec_at(int dir_fd, const char* path, std::string_view name, TSearchRec& rec,
                        const WriteAccess& access);

namespace {

// Only 'a' to 'z' are folded, by subtracting 32. Every other byte, UTF-8 included, must match
// exactly.
bool iequal_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// Extension from the last "." of the name, upper-cased (ASCII is enough for EXE/COM/BAT).
bool has_program_extension(std::string_view name)
{
    // The last dot decides, so "setup.tar.exe" yields ".exe". A name with no dot never counts as a
    // program.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto ext = name.substr(dot);
    return iequal_ascii(ext, ".EXE") || iequal_ascii(ext, ".COM") || iequal_ascii(ext, ".BAT");
}

// If fstatat fails, for instance because the entry vanished, the entry is treated as not a link.
bool is_symlink_at(int dir_fd, const char* name)
{
    struct stat info {};
    return fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Deleter for the unique_ptr in Scanner::scan, so that every return path closes the DIR.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Holds references to the request and result, which must outlive it. scan recurses through
// scan_entries and appends records to result_.files.Recs in readdir order, with each subfolder's
// records ahead of that subfolder's own record. The order clients see is built later by
// scan_directory.
class Scanner {
public:
    Scanner(const ScanRequest& request, ScanResult& result) : request_(request), result_(result)
    {
        result_.files.Recs.reserve(1000);
    }

    // Scans `path` (ending with "/"); false when the scan has to fail.
    bool scan(const std::string& path, int level)
    {
        // The progress callback gets the number of records collected so far; returning false
        // aborts the whole scan.
        if (request_.progress && !request_.progress(result_.files.Recs.size())) return false;
        // A tree deeper than any real one is a runaway (a loop the link test cannot see): it
        // fails like a listing that grows too large, before it can exhaust the stack.
        if (level > kMaxScanDepth) return false;
        std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
        if (!dir) {
            // A listed directory that does not exist simply has no entries ("not found");
            // anything else (no permission, I/O error) fails the scan.
            return level == 0 && (errno == ENOENT || errno == ENOTDIR);
        }
        // Never into a folder the scan is already in (a bind mount of an ancestor, or a path
        // the system reads shorter than it is written): skipped, as a link would be.
        struct stat here {};
        // fstat on the opened directory's descriptor identifies the folder actually opened, by
        // device and inode. A path written through links or bind mounts therefore still compares
        // equal to its ancestor.
        if (fstat(dirfd(dir.get()), &here) != 0) return false;
        // A repeat returns true: that branch is skipped, and the rest of the scan goes on.
        for (const auto& [device, inode] : ancestors_)
            if (device == here.st_dev && inode == here.st_ino) return true;
        ancestors_.emplace_back(here.st_dev, here.st_ino);
        // scan_entries overwrites the flag with the child's volume. Restoring it lets the parent's
        // remaining entries use the parent's flag. For example, a read-only mount under a writable
        // /pub marks only its own entries.
        const bool parent_read_only = writable_.read_only_volume;
        const bool ok = scan_entries(dir.get(), path, level);
        writable_.read_only_volume = parent_read_only;
        // ancestors_ holds only the chain from the top to the current folder, so sibling folders
        // stay enterable.
        ancestors_.pop_back();
        return ok;
    }

private:
    bool scan_entries(DIR* dir, const std::string& path, int level)
    {
        struct statvfs volume {};
        // If fstatvfs fails, the volume is treated as writable.
        writable_.read_only_volume = fstatvfs(dirfd(dir), &volume) == 0 && (volume.f_flag & ST_RDONLY);
        const bool all = request_.mask == "*" || request_.mask == "*.*";
        for (;;) {
            // readdir returns null both at the end and on error; only a reset errno tells the two
            // apart, and an error fails the scan.
            errno = 0;
            const dirent* entry = readdir(dir);
            if (!entry) {
                if (errno != 0) return false;
                break;
            }
            const std::string_view name = entry->d_name;
            const bool dots = is_dot_entry(name);
            // In a recursive scan the dot entries of every level are dropped. Otherwise they are
            // kept, are exempt from the hidden filter, and still pass through the mask.
            if (dots && request_.subdirs) continue;
            if (!dots && name.front() == '.' && !request_.hidden) continue;
            // The mask applies to folders as well. In a recursive scan, a subfolder whose name
            // does not match is neither listed nor entered.
            if (!all && !mask_matches(request_.mask, name)) continue;

            TWyxFileRec rec;
            rec.FrFullName = path;
            rec.FrFullName += name;
            // The fast path is used only when readdir's type is a real type. For an unknown type
            // or a link, only statx can tell whether the entry is a folder. Size and times stay at
            // their defaults here.
            if (request_.names_only && entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) {
                // A name listing shows names only: the type readdir gives is all it needs.
                rec.FrSearchRec.name = std::string(name);
                rec.FrSearchRec.directory = entry->d_type == DT_DIR;
                rec.FrSearchRec.hidden = !dots && name.front() == '.';
            } else if (!read_search_rec_at(dirfd(dir), entry->d_name, name, rec.FrSearchRec,
                                           writable_)) {
                continue;  // vanished meanwhile
            }
            if (rec.FrSearchRec.directory && request_.subdirs && !dots) {
                // Never into a symbolic link: a link to an ancestor would loop for ever.
                const bool is_link = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN
                                         ? is_symlink_at(dirfd(dir), entry->d_name)
                                         : false;
                // A failure anywhere below fails the whole scan. A link to a folder is still
                // listed as a folder, because read_search_rec_at follows it.
                if (!is_link && !scan(rec.FrFullName + "/", level + 1)) return false;
            }
            // Reaching the limit fails the scan rather than truncating it. The check comes before
            // the push, so the result never exceeds kMaxListingEntries.
            if (result_.files.Recs.size() >= kMaxListingEntries) return false;
            // The path below the requested folder. With directory "/srv/" and path "/srv/a/b/"
            // this gives "a/b/"; it is empty at level 0.
            rec.FrSubDirs = path.substr(request_.directory.size());
            rec.FrDirLevel = level;
            rec.FrDirBaseLen = request_.directory.size();
            result_.files.Recs.push_back(std::move(rec));
        }
        return true;
    }

    const ScanRequest& request_;
    ScanResult& result_;
    WriteAccess writable_ = WriteAccess::of_this_process();
    std::vector<std::pair<dev_t, ino_t>> ancestors_;  // the folders being scanned, top first
};

// The sort key "FrSubDirs!name" compared ignoring case; sub-directories are written with "\"
// as the separator so that entries keep the order clients of this server have always seen.
std::string sort_key(const TWyxFileRec& rec)
{
    // FrSubDirs "a/b/" and name "X.txt" give "a\b\!x.txt". Top-level keys start with "!", so they
    // sort ahead of subfolder entries whose folder name starts with any character above '!'.
    // common::lowertext makes the comparison ignore case.
    std::string key = rec.FrSubDirs;
    std::replace(key.begin(), key.end(), '/', '\\');
    key += '!';
    key += rec.FrSearchRec.name;
    return common::lowertext(key);
}

}  // namespace

// The final return covers values outside the enumerators.
TListType list_type_of(ListingCommand command)
{
    switch (command) {
    case ListingCommand::List: return TListType::ListTypeUnix;
    case ListingCommand::Nlst:
    case ListingCommand::SiteIndex: return TListType::ListTypeName;
    case ListingCommand::Mlsd:
    case ListingCommand::SiteCmlsd: return TListType::ListTypeFacts;
    }
    return TListType::ListTypeName;
}

// SITE CMLSD and SITE INDEX send their listing as a multi-line reply on the control connection
// instead of the data connection.
bool goes_to_control_connection(ListingCommand command)
{
    return command == ListingCommand::SiteCmlsd || command == ListingCommand::SiteIndex;
}

// Each listed line becomes a continuation line of that multi-line reply; data-connection listings
// get no prefix.
std::string_view line_prefix_of(ListingCommand command)
{
    if (command == ListingCommand::SiteIndex) return "200-";
    if (command == ListingCommand::SiteCmlsd) return "250-";
    return {};
}

// Runs of spaces separate words. A word starting with " or ' runs to the next quote of the same
// kind, without the quotes, and an unclosed quote takes the rest. Example: `"my file" -la` gives
// ["my file", "-la"], while `ab"c` stays one word with its quote.
std::vector<std::string> split_quoted_words(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        if (text[i] == '"' || text[i] == '\'') {
            const char quote = text[i++];
            const auto end = text.find(quote, i);
            if (end == std::string_view::npos) {
                words.emplace_back(text.substr(i));
                break;
            }
            words.emplace_back(text.substr(i, end - i));
            i = end + 1;
        } else {
            const auto end = std::min(text.find(' ', i), text.size());
            words.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return words;
}

namespace {

// Applies one option word: "-subdirs" in any case, or a cluster of letters as "ls" takes them
// ("-la", "-a", "-lR"); "a" or "A" shows hidden entries, "R" recurses. Anything else is ignored.
void apply_option_word(std::string_view word, ListingParams& result)
{
    // A lone "-" or a word not starting with '-' changes nothing.
    if (word.size() < 2 || word.front() != '-') return;
    if (iequal_ascii(word, "-SUBDIRS")) {
        result.subdirs = true;
        return;
    }
    const std::string_view letters = word.substr(1);
    // A digit or other sign rejects the whole word: "-l1" sets nothing, while "-laR" sets both
    // hidden and subdirs.
    const bool cluster = std::all_of(letters.begin(), letters.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    });
    if (!cluster) return;
    if (letters.find_first_of("aA") != std::string_view::npos) result.hidden = true;
    if (letters.find('R') != std::string_view::npos) result.subdirs = true;
}

// Only spaces are trimmed; tabs stay.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

ListingParams parse_listing_params(std::string_view params, ListingCommand command)
{
    // Backslashes become slashes before any parsing, quoted paths included, so "\pub\x" is read as
    // "/pub/x".
    std::string text(params);
    std::replace(text.begin(), text.end(), '\\', '/');
    ListingParams result;
    std::string_view rest = trim_blanks(text);
    // Option words first, as lftp and ncftp send them ("LIST -la sub").
    while (!rest.empty() && rest.front() == '-') {
        // "-la -R sub" applies "-la", then "-R", and leaves "sub" as the path.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        apply_option_word(rest.substr(0, end), result);
        rest = trim_blanks(rest.substr(end));
    }
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        // `rest` starts with a quote, so at least one word comes back. Only the word after the
        // quoted path is tried as an option; any later words are ignored.
        auto words = split_quoted_words(rest);
        result.path = std::move(words[0]);
        if (words.size() > 1) apply_option_word(words[1], result);
    } else if (const std::size_t blank = rest.rfind(' ');
               blank != std::string_view::npos && rest[blank + 1] == '-') {
        // "/pub -la": an option word after the path.
        apply_option_word(rest.substr(blank + 1), result);
        // `rest` is trimmed, so its last character is not a space and `blank + 1` is in range.
        // "/my dir" keeps the whole text as the path because "dir" does not start with '-'.
        result.path = std::string(trim_blanks(rest.substr(0, blank)));
    } else {
        result.path = std::string(rest);
    }
    // SITE INDEX always recurses, whatever options were given.
    if (command == ListingCommand::SiteIndex) result.subdirs = true;
    return result;
}

std::string nlst_name_prefix(std::string_view argument, bool names_directory)
{
    if (names_directory) {
        if (argument.empty()) return {};
        std::string prefix(argument);
        if (prefix.back() != '/') prefix += '/';
        return prefix;
    }
    const std::size_t slash = argument.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(argument.substr(0, slash + 1));
}

bool read_search_rec_at(int dir_fd, const char* path, std::string_view name, TSearchRec& rec,
                        const WriteAccess& access)
{
    struct statx info {};
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_SIZE | STATX_MTIME | STATX_BTIME;
    // The first statx follows links. If it fails, as for a dangling link, the second reads the
    // link itself, so a broken link is still listed, as a non-folder.
    if (statx(dir_fd, path, 0, mask, &info) != 0 &&
        statx(dir_fd, path, AT_SYMLINK_NOFOLLOW, mask, &info) != 0)
        return false;
    rec.name = std::string(name);
    rec.directory = S_ISDIR(info.stx_mode);
    // Folders always report size 0.
    rec.size = rec.directory ? 0 : static_cast<std::int64_t>(info.stx_size);
    rec.hidden = !is_dot_entry(name) && !name.empty() && name.front() == '.';
    rec.read_only = access.read_only(info.stx_mode, info.stx_uid, info.stx_gid);
    rec.modify_time = static_cast<std::time_t>(info.stx_mtime.tv_sec);
    // Birth time is used only when the filesystem reports it in `stx_mask`; otherwise the modify
    // time stands in for it.
    rec.create_time = (info.stx_mask & STATX_BTIME) ? static_cast<std::time_t>(info.stx_btime.tv_sec)
                                                    : rec.modify_time;
    return true;
}

// A one-off lookup by full path. It builds the process's group list and the volume flag afresh on
// each call.
bool read_search_rec(const std::string& full_path, std::string_view name, TSearchRec& rec)
{
    WriteAccess access = WriteAccess::of_this_process();
    struct statvfs volume {};
    access.read_only_volume = statvfs(full_path.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY);
    return read_search_rec_at(AT_FDCWD, full_path.c_str(), name, rec, access);
}

bool mask_matches(std::string_view mask, std::string_view name)
{
    if (mask == "*" || mask == "*.*") return true;
    return common::wildcardmatch(mask, name, false);
}

ScanResult scan_directory(const ScanRequest& request)
{
    ScanResult result;
    Scanner scanner(request, result);
    // A failed scan returns ok false with no records at all, never a partial listing.
    if (!scanner.scan(request.directory, 0)) {
        result.ok = false;
        result.files = {};
        return result;
    }
    const auto& recs = result.files.Recs;
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(recs.size());
    // The pairs sort by key and then by index, so keys equal apart from case keep scan order. List
    // holds indices into Recs, and Recs itself stays in scan order.
    for (std::size_t i = 0; i < recs.size(); ++i) keys.emplace_back(sort_key(recs[i]), i);
    std::sort(keys.begin(), keys.end());
    result.files.List.reserve(keys.size());
    for (const auto& key : keys) result.files.List.push_back(key.second);
    return result;
}

std::string FormatUnixDirEntry(const TSearchRec& rec, std::string_view name, int current_year)
{
    // A read-only "setup.EXE" becomes "-r--r--r--" and then "-r-xr-xr-x". A read-only folder shows
    // "dr--r--r--".
    std::string perms = "-rw-rw-rw-";
    if (rec.directory) perms[0] = 'd';
    if (rec.read_only) perms[2] = perms[5] = perms[8] = '-';
    if (has_program_extension(rec.name)) perms[3] = perms[6] = perms[9] = 'x';

    std::tm local{};
    const std::time_t when = rec.modify_time;
    localtime_r(&when, &local);
    char time_or_year[16];
    // A time in the given year shows "HH:MM"; any other year shows the year, right-aligned in five
    // columns.
    if (local.tm_year + 1900 == current_year)
        std::snprintf(time_or_year, sizeof time_or_year, "%2.2d:%2.2d", local.tm_hour, local.tm_min);
    else
        std::snprintf(time_or_year, sizeof time_or_year, "%5d", local.tm_year + 1900);

    char columns[96];
    // The size is right-aligned in 11 columns, followed by the month, the zero-padded day and the
    // time or year.
    std::snprintf(columns, sizeof columns, "%11lld %s %2.2d %5s ",
                  static_cast<long long>(rec.size), kMonths[static_cast<std::size_t>(local.tm_mon)],
                  local.tm_mday, time_or_year);
    std::string line;
    line.reserve(64 + name.size());
    line += perms;
    // The link count, owner and group columns are fixed for every entry.
    line += "   1 ftp      ftp  ";
    line += columns;
    line += name;
    line += "\r\n";
    return line;
}

// The YYYYMMDDHHMMSS form in UTC that RFC 3659 time values use.
std::string FormatFileTimeUtc(std::time_t when)
{
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string FormatFactsDirEntry(const TSearchRec& rec, std::string_view name, const FactsRights& rights)
{
    std::string line;
    // A read-only file with every right gives "perm=r;". The same file, writable, gives
    // "perm=fdrwa;".
    if (!rec.directory) {
        line = "type=file;size=" + std::to_string(rec.size) + ";perm=";
        // A file the server may not write offers reading only, whatever the account may do.
        const bool writable = !rec.read_only;
        if (writable && rights.rename) line += 'f';
        if (writable && rights.delete_file) line += 'd';
        if (rights.download) line += 'r';
        if (writable && rights.upload) line += "wa";
        line += ';';
    } else {
        // RFC 3659 types "." as cdir and ".." as pdir.
        if (rec.name == ".") line = "type=cdir;size=0;perm=";
        else if (rec.name == "..") line = "type=pdir;size=0;perm=";
        else line = "type=dir;size=0;perm=";
        if (rights.rename) line += 'f';
        if (rights.delete_directory) line += 'd';
        if (rights.change_directory) line += 'e';
        // Listing is always offered for a folder, whatever the rights.
        line += 'l';
        if (rights.upload) line += 'c';
        if (rights.make_directory) line += 'm';
        if (rights.delete_file) line += 'p';
        line += ';';
    }
    line += "create=" + FormatFileTimeUtc(rec.create_time);
    line += ";modify=" + FormatFileTimeUtc(rec.modify_time);
    // The space ends the facts; the name follows it unchanged.
    line += "; ";
    line += name;
    return line;
}

int current_local_year()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// CR and LF become '?', so a name cannot split one listing line in two or end a reply line early.
std::string listing_safe_name(std::string_view name)
{
    std::string safe(name);
    std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n'; }, '?');
    return safe;
}

std::pair<std::string, std::string> split_dir_list_path(std::string_view dir_list_path)
{
    const auto slash = dir_list_path.rfind('/');
    std::string dir = slash == std::string_view::npos ? std::string("./")
                                                      : std::string(dir_list_path.substr(0, slash + 1));
    std::string mask(slash == std::string_view::npos ? dir_list_path : dir_list_path.substr(slash + 1));
    if (mask.empty()) mask = "*.*";
    return {std::move(dir), std::move(mask)};
}

// Returns -1 when the scan fails, otherwise the count of listed records. Dot entries skipped by
// NLST are still counted.
long long build_dir_list(const DirListRequest& request, std::string& out,
                         const AddVirtFilesFn& add_virt_files, const ListingProgress& progress)
{
    auto [dir, mask] = split_dir_list_path(request.dir_list_path);
    // NLST and SITE INDEX scan names only, taking the fast path in Scanner::scan_entries.
    ScanRequest scan_request{std::move(dir), std::move(mask), request.subdirs, request.hidden, progress,
                             list_type_of(request.command) == TListType::ListTypeName};
    ScanResult scan = scan_directory(scan_request);
    if (!scan.ok) return -1;
    // The hook may change `total`; its progress check never passes a negative count.
    int total = static_cast<int>(scan.files.Recs.size());
    if (add_virt_files) {
        const std::function<bool()> check = [&] {
            return !progress || progress(static_cast<std::size_t>(std::max(total, 0)));
        };
        add_virt_files(scan.files, total, check);
    }
    // The test runs after the hook, so records the hook adds to List are listed too.
    if (scan.files.List.empty()) return 0;

    const TListType type = list_type_of(request.command);
    const std::string_view prefix = line_prefix_of(request.command);
    const int year = request.current_year != 0 ? request.current_year : current_local_year();
    const bool names_without_dots = request.command == ListingCommand::Nlst;
    long long count = 0;
    std::string name;
    for (const std::size_t index : scan.files.List) {
        if (index >= scan.files.Recs.size()) continue;  // a hook's stray reference
        const TWyxFileRec& rec = scan.files.Recs[index];
        ++count;
        if (names_without_dots && is_dot_entry(rec.FrSearchRec.name)) continue;
        name.clear();
        // For NLST, names carry the prefix from nlst_name_prefix, so a listed name keeps the path
        // form the client gave.
        if (names_without_dots) name = request.name_prefix;
        // A recursive listing puts each entry's subfolder path, such as "a/b/", before its name.
        if (request.subdirs) name += rec.FrSubDirs;
        name += rec.FrSearchRec.name;
        name = listing_safe_name(name);
        out += prefix;
        switch (type) {
        case TListType::ListTypeName:
            out += name;
            out += "\r\n";
            break;
        // FormatUnixDirEntry already ends its line with CRLF.
        case TListType::ListTypeUnix: out += FormatUnixDirEntry(rec.FrSearchRec, name, year); break;
        case TListType::ListTypeFacts:
            out += FormatFactsDirEntry(rec.FrSearchRec, name, request.rights);
            out += "\r\n";
            break;
        }
    }
    return count;
}

std::string empty_listing_text(long long count, std::string_view visible_path)
{
    // Only a failed scan says "Listing failed"; an empty result reads as not found.
    if (count < 0) return "Listing failed\r\n";
    return std::string(visible_path) + " not found\r\n";
}

std::string permission_denied_text(std::string_view visible_path)
{
    return std::string(visible_path) + " Permission denied\r\n";
}

// Listing lines already carry their "200-" or "250-" prefix from build_dir_list. The closing line
// has no CRLF of its own.
std::string control_listing_reply(ListingCommand command, std::string_view params,
                                  std::string_view listing)
{
    std::string reply;
    reply.reserve(listing.size() + 64);
    if (command == ListingCommand::SiteIndex) {
        std::string shown(params);
        reply += "200-Index ";
        reply += listing_safe_name(shown);
        reply += "\r\n";
        reply += listing;
        reply += "200 END Index";
    } else {
        reply += "250-Listing \r\n";
        reply += listing;
        reply += "250 END";
    }
    return reply;
}

std::string mlst_reply(const std::string& path, std::string_view argument, const FactsRights& rights)
{
    const std::string not_found = "550 '" + listing_safe_name(argument) + "': no such file or directory.";
    TSearchRec rec;
    bool found = false;
    std::string full = path;
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const auto slash = full.rfind('/');
    const std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    // With no argument, the path itself is described under the name ".".
    if (argument.empty()) {
        found = read_search_rec(full, ".", rec);
    } else if (name.find_first_of("*?") == std::string::npos) {
        // A name without wildcards is one lookup, and a hidden entry is reported as not found.
        found = read_search_rec(full, name, rec) && !rec.hidden;
    } else {
        // With a wildcard, the first entry in sorted order that is not "." or ".." answers.
        auto [dir, mask] = split_dir_list_path(full);
        const ScanResult scan = scan_directory(ScanRequest{dir, mask, false, false, {}});
        for (const std::size_t index : scan.files.List) {
            if (!is_dot_entry(scan.files.Recs[index].FrSearchRec.name)) {
                rec = scan.files.Recs[index].FrSearchRec;
                found = true;
                break;
            }
        }
    }
    if (!found) return not_found;
    // RFC 3659 puts a single space before the facts line of an MLST reply.
    return "250-Listing " + listing_safe_name(argument) + "\r\n " +
           FormatFactsDirEntry(rec, listing_safe_name(rec.name), rights) + "\r\n250 END";
}

}  // namespace korvel::ftp::engine
