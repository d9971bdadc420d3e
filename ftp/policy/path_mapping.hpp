#pragma once
// Where a path that a session names lies: in the account's home tree, in one of its virtual
// directories (folders elsewhere on disk that appear as folders below the home root), or outside
// both. Every handler decides on this before it asks an access check: an outside path is refused.
//
// Paths are POSIX paths; a home directory ends with "/". Names and prefixes are compared exactly
// (case-sensitively), as the file system compares them, and a prefix ends at a "/": the home
// "/srv/ftp/bob/" never admits "/srv/ftp/bobby/".
//
// Symbolic links: a path is reachable only when its real path (every link resolved) lies inside
// the real path of the home directory or of a virtual directory's target. A link inside the tree
// that leads to another place inside it is followed; one that leads out of it, or nowhere (a
// dangling link would be followed by creating its target), makes the path outside. Operations on
// a directory entry itself (delete, remove, rename) do not follow a link in the last component:
// they act on the link, never on what it points to.
//
// Threads: any. Each account operation takes the account lock on its own; none is held across
// the walk.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::accounts { class AccountStore; }
namespace korvel::ftp::engine { class TFtpCtrlSocket; }

namespace korvel::ftp::policy {

enum class PathArea { home, virtualdir, outside };

struct ResolvedPath {
    std::string path;  // the physical path: mapped into the target when it lies in a virtual directory
    PathArea area = PathArea::outside;

    bool invirtual() const { return area == PathArea::virtualdir; }
    bool reachable() const { return area != PathArea::outside; }
};

// Whether a symbolic link in the last component of a path is followed for the real-path test.
enum class LastLink {
    follow,  // the operation opens what the path names (downloads, uploads, listings, CWD)
    entry,   // the operation works on the directory entry itself (DELE, RMD, RNFR, RNTO, MKD)
};

// One entry of an account's `virtualdir` list: "name=target;".
struct VirtualDir {
    std::string name;    // compared exactly with a path component
    std::string target;  // absolute, without "." or ".." segments, ending with "/"
};

// The usable entries of a `virtualdir` list text, in list order: entries without a name, or
// whose target is not an absolute path, are left out.
std::vector<VirtualDir> parse_virtual_dirs(std::string_view list_text);

// Maps a path as a session sees it (the home directory followed by virtual names and folders)
// to the physical path and tells its area:
//  * a path outside the home tree is returned as it is, in the virtual area when it lies in a
//    virtual directory's target (a physical path that an earlier mapping produced), else outside;
//  * inside the home tree every directory component is compared with the account's virtual
//    directory names; at the first equal name the real folder of that name wins when it exists and
//    is not empty, otherwise the path is mapped into the target and the walk stops. A last part
//    (no "/" after it) is compared too, except with LastLink::entry: a virtual directory itself is
//    never removed, renamed or made;
//  * last, the real-path test above; a path that fails it is outside.
// `path` must already be free of "." and ".." segments (join_session_path). An empty path, or one
// that is not absolute or holds a NUL, is outside. The account is found by user name and password
// (and its last access stamped); without it there is no virtual directory.
ResolvedPath CheckForVirtualDirs(accounts::AccountStore& accounts, std::string_view user,
                                 std::string_view password, std::string_view path, std::string_view home,
                                 LastLink last = LastLink::follow);

// CheckForVirtualDirs for a session's command, with the session's user, password and home. The
// engine's resolution, its home test and the handler ask about the same path in turn within one
// command, and nothing on disk changes in between: the calling thread's last answer is reused
// while the same session asks about the same path within the same command.
ResolvedPath check_session_path(accounts::AccountStore& accounts, const engine::TFtpCtrlSocket& client,
                                std::string_view path, LastLink last = LastLink::follow);

// The path a session's file name stands for, before mapping: a name starting with "/" counts from
// the home root, any other is joined to `directory` as it is. "." segments are removed and each
// ".." removes the segment before it, never climbing above "/", so nothing later sees a dot segment.
std::string join_session_path(std::string_view directory, std::string_view file_name, std::string_view home);

// The real path of an absolute path without dot segments: every link of the part that exists
// resolved, the names that do not exist yet appended as they are. With LastLink::entry a link in
// the last component is kept as it is. nullopt when that cannot be told safely: a dangling link,
// a loop, a name too long, a folder that may not be searched.
std::optional<std::string> real_path(std::string_view path, LastLink last);

}  // namespace korvel::ftp::policy
