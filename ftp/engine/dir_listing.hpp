#pragma once
// Directory listings of the engine: the option word of the listing commands, the directory scan,
// the long, name and facts formats, and the text of a whole listing.
//
// Everything here is plain code without sockets: it runs on whichever thread builds the listing
// (a worker of the pool for every directory scan, the session's loop for MLST's one entry) and
// touches only its arguments.
// Paths are POSIX paths ("/" separator); names are the file system's bytes, shown as they are,
// except that CR and LF inside a name become "?" so that a name can never start a line of its own.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftp/engine/hooks.hpp"

namespace korvel::ftp::engine {

// TListType (hooks.hpp): ListTypeName names only, ListTypeUnix long lines in the style of a Unix
// "ls -l", ListTypeFacts machine-readable facts.

// The listing commands, which fix the list type, the recursion rule and where the listing goes.
enum class ListingCommand : std::uint8_t {
    List,       // LIST: long lines, data connection
    Nlst,       // NLST: names, data connection
    Mlsd,       // MLSD, SITE DMLSD, XDMLSD: facts, data connection
    SiteCmlsd,  // SITE CMLSD, XCMLSD: facts, control connection, "250-" frame
    SiteIndex,  // SITE INDEX: names, always recursive, control connection, "200-" frame
};

TListType list_type_of(ListingCommand command);
bool goes_to_control_connection(ListingCommand command);
// "200-" for SITE INDEX, "250-" for SITE CMLSD/XCMLSD, "" otherwise.
std::string_view line_prefix_of(ListingCommand command);

// The path and options of a listing command's parameter.
struct ListingParams {
    std::string path;      // the path, "\" already turned into "/"; empty for the current directory
    bool hidden = false;   // DirListHidden: an option cluster with "a" or "A" ("-a", "-la", "-AL")
    bool subdirs = false;  // DirListSubDir: a cluster with "R" ("-R", "-lR"), or "-subdirs" in any case
};

// Splits a parameter into words: blank-separated, a word may be enclosed in double or single
// quotes (the text between the quotes, blanks included). An unclosed quote runs to the end.
std::vector<std::string> split_quoted_words(std::string_view text);

// Leading option words (each starting with "-") come first; the rest of the parameter is the path,
// blanks and all ("LIST -la my folder"). A quoted path is the text between its quotes and may be
// followed by an option word ("\"my dir\" -al"); an unquoted path may end with one option word
// after a blank ("/pub -la"). Option words other than those above are ignored.
ListingParams parse_listing_params(std::string_view params, ListingCommand command);

// One directory entry as the scan found it (the search record).
struct TSearchRec {
    std::string name;                  // as the file system has it (bytes)
    std::int64_t size = 0;             // 0 for directories
    bool directory = false;
    bool read_only = false;            // nobody may write it, or this process may not (mode bits)
    bool hidden = false;               // name starts with "." (not "." and "..")
    std::time_t modify_time = 0;       // last write, seconds since the epoch
    std::time_t create_time = 0;       // birth time where the file system keeps it, else modify_time
};

// Reads one entry's record with stat/statx (following symbolic links; a dangling link is shown
// as the link itself). False when the entry has vanished or cannot be read.
bool read_search_rec(const std::string& full_path, std::string_view name, TSearchRec& rec);

// One listing entry.
struct TWyxFileRec {
    TSearchRec FrSearchRec;
    std::string FrSubDirs;     // the entry's directory relative to the listed one, ending "/"; "" at the top
    int FrDirLevel = 0;        // depth below the listed directory
    std::size_t FrDirBaseLen = 0;  // length of the listed directory's path
    std::string FrFullName;    // complete file-system path
};
// The entries of one listing: the array and the list of references into it (LocFileList), which
// is the order the entries are formatted in. A hook that adds entries appends to both.
struct TWyxFileRecs {
    std::vector<TWyxFileRec> Recs;
    std::vector<std::size_t> List;  // indices into Recs
};

// Called once per directory scanned with the number of entries found so far; false stops the
// scan, which then fails. The engine renews the session's activity tick in it and stops on abort
// or when the session closed.
using ListingProgress = std::function<bool(std::size_t found)>;

// Most entries one listing may collect; beyond it the scan fails ("Listing failed") instead of
// growing without end on a runaway tree.
inline constexpr std::size_t kMaxListingEntries = 2'000'000;
// Deepest folder level a recursive scan descends to; a deeper tree fails the scan the same way.
inline constexpr int kMaxScanDepth = 256;

struct ScanRequest {
    std::string directory;  // the listed directory, ending with "/"
    std::string mask;       // file-name mask; "*" and "*.*" match every name
    bool subdirs = false;
    bool hidden = false;
    ListingProgress progress;  // may be empty
    bool names_only = false;   // only name, directory and hidden are needed (name listings)
};

struct ScanResult {
    bool ok = true;          // false: the scan failed (count -1)
    TWyxFileRecs files;      // List sorted by FrSubDirs + "!" + name, ignoring case
};

// The scan: "." and ".." only when not recursive; hidden entries only with `hidden`; recursion
// never follows a symbolic link to a directory and never enters a folder it is already in (no
// loops), and a tree deeper than kMaxScanDepth fails the scan. A missing top directory gives no
// entries; an unreadable directory anywhere fails the scan.
ScanResult scan_directory(const ScanRequest& request);

// True when the mask matches the name ("*" and "*.*" match all names; otherwise "*" and "?"
// wildcards, case-sensitive like the file system).
bool mask_matches(std::string_view mask, std::string_view name);

// One long line with CR LF: "-rw-rw-rw-   1 ftp      ftp        12345 Mar 05 14:07 notes.txt".
// `current_year` is the local year of today: a time in that year shows "hh:mm", else the year.
std::string FormatUnixDirEntry(const TSearchRec& rec, std::string_view name, int current_year);
// One facts entry without line end: "type=file;size=532;perm=fdrwa;create=...;modify=...; name".
// The type comes first: some clients (lftp) tell a facts line from a long line by its start.
// "perm" offers what `rights` allow (and never writing to a file nobody may write).
std::string FormatFactsDirEntry(const TSearchRec& rec, std::string_view name, const FactsRights& rights = {});
// "yyyymmddhhnnss" in UTC.
std::string FormatFileTimeUtc(std::time_t when);

// Local year of today, for FormatUnixDirEntry.
int current_local_year();

// A name as a listing shows it: CR and LF replaced by "?".
std::string listing_safe_name(std::string_view name);

// OnAddVirtFiles: runs after a successful scan, on the thread that builds the listing; entries it
// appends (to Recs and List), with `total` raised, are formatted like scanned ones.
using AddVirtFilesFn = std::function<void(TWyxFileRecs& files, int& total,
                                          const std::function<bool()>& progress)>;

// What BuildDirList needs of the session.
struct DirListRequest {
    std::string dir_list_path;  // DirListPath: the listed directory + "/" + mask
    ListingCommand command = ListingCommand::List;
    bool subdirs = false;
    bool hidden = false;
    int current_year = 0;       // 0: taken from the clock
    std::string name_prefix;    // NLST: written before each name (the directory part the client gave)
    FactsRights rights;         // facts listings: the "perm" fact
};

// BuildDirList: scans, calls `add_virt_files`, formats every entry and appends the lines to `out`.
// Returns the number of entries found, or -1 when the scan failed (nothing is written then).
// NLST writes no "." and ".." (a client fetching every name would fetch those too) but counts
// them: an empty directory is an empty listing, not one that was "not found".
long long build_dir_list(const DirListRequest& request, std::string& out,
                         const AddVirtFilesFn& add_virt_files = {},
                         const ListingProgress& progress = {});

// DataStreamWriteString: appends `text` at the end of the session's DataStream (creating an
// in-memory stream when there is none), for OnAlterDirectory handlers that add lines (made with
// FormatUnixDirEntry / FormatFactsDirEntry) to a listing. `code_page` is the session's current
// code page; the wire is UTF-8 in either code page, so the text is copied as it is.
void DataStreamWriteString(TFtpCtrlSocket& client, std::string_view text, std::uint32_t code_page);
// DataStreamReadString: the rest of DataStream from its position, as text.
std::string DataStreamReadString(TFtpCtrlSocket& client, std::uint32_t code_page);

// BuildDirList: fills the session's DataStream from its DirListPath, DirListSubDir, DirListHidden
// and DirListType (line prefixes from CurCmdType for SITE INDEX and SITE CMLSD/XCMLSD), calling
// the engine's OnAddVirtFiles. Returns the entries written, or -1 when the scan failed. Blocks for
// the scan: call it from a worker, never on a network loop with a large tree.
long long BuildDirList(TFtpCtrlSocket& client);

// Splits DirListPath into its directory (ending with "/") and its mask ("*.*" when empty).
std::pair<std::string, std::string> split_dir_list_path(std::string_view dir_list_path);

// The text a listing consists of when nothing was written: "Listing failed" CR LF after a failed
// scan, else "<visible path> not found" CR LF.
std::string empty_listing_text(long long count, std::string_view visible_path);
// "<visible path> Permission denied" CR LF.
std::string permission_denied_text(std::string_view visible_path);

// Control-connection frames around a listing text (whose lines already carry their prefix):
// "200-Index <params>" ... "200 END Index" and "250-Listing " ... "250 END".
std::string control_listing_reply(ListingCommand command, std::string_view params,
                                  std::string_view listing);

// MLST of one path: the reply for an entry found ("250-Listing <argument>", " <facts>", "250 END"),
// or "550 '<argument>': no such file or directory." when nothing (visible) matches.
// `path` is the resolved file-system path; an empty argument means the current directory.
std::string mlst_reply(const std::string& path, std::string_view argument, const FactsRights& rights = {});

// The directory part of an NLST argument, as the client wrote it, to go before each name: the
// argument up to its last "/" when it names a file or a mask, the whole argument and a "/" when
// it names a directory (`names_directory`). Empty when the argument has no directory part.
std::string nlst_name_prefix(std::string_view argument, bool names_directory);

}  // namespace korvel::ftp::engine
