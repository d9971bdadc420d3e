// Path and file commands: CWD, CDUP, PWD, MKD, RMD, DELE, RNFR, RNTO, SIZE, MDTM, MFMT, STOR,
// APPE, STOU and RETR (up to the hand-over to the data connection).

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ftp/engine/command_parsing.hpp"
#include "ftp/engine/dir_listing.hpp"
#include "ftp/engine/commands.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace fs = std::filesystem;

namespace {
// Returns a copy of the argument with every "\" turned into "/", so a client that writes DOS-style
// separators names the same POSIX path; no other character is changed.
std::string slashes(std::string s)
{
    for (char& ch : s)
        if (ch == '\\') ch = '/';
    return s;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone; MKD, RNFR, RNTO
// and STOU rely on this to avoid clobbering a link.
bool exists_any(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Uses stat, which follows links: a link to a directory counts as a directory, and a missing path
// or a failed stat gives false.
bool is_dir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An upload may create a new file or replace a regular one; opening a named pipe or a device
// would block the network thread (or write somewhere else entirely).
bool writable_target_kind(const std::string& path)
{
    // Any failed stat counts as "a new file" and is accepted, not only a missing path. An existing
    // path passes only if it is a regular file, so a directory, pipe or device gives false.
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// A validate hook (FilePath, Allowed) that may defer: `then` gets the path as the hook left it,
// its verdict and its exception (see SessionServices::AskHook).
using ValidatedThen =
    std::function<void(const std::string& path, bool allowed, std::exception_ptr error, std::string& answer)>;
// Declared here and defined at the end of the file. It runs a validate hook through AskHook and
// hands the path, as the hook may have changed it, to `then`.
void ask_validate(SessionServices& s, const TFtpSrvValidateEvent& hook, std::string path, bool preset,
                  ValidatedThen then, std::string& answer);
// DELE's second half, run once the hook's verdict is known. The verdict may arrive later, so this
// must not rely on anything captured by reference except the session.
void delete_validated(SessionServices& s, const std::string& params, const std::string& path, bool allowed,
                      std::string& answer);
// The steps STOR and APPE share: the file name, the upload hook's verdict (which may wait), a
// target that must be a regular file, then preparing to receive and `accepted` (which sets the
// 150 reply). `failed` turns an exception into the command's failure reply. The failed-transfer
// guard follows either way.
using UploadAccepted = std::function<void(std::string& answer)>;
using UploadFailed = std::function<void(const std::exception& e, std::string& answer)>;
void begin_upload(SessionServices& s, const std::string& params, const char* refusal, UploadFailed failed,
                  UploadAccepted accepted, std::string& answer);
// STOU once its name is known (`created`: the engine made the empty file).
void stou_named(SessionServices& s, const std::string& name, bool created, std::string& answer);

// Shared refusal text of STOR, APPE, STOU and RETR when the session's transfer slot is taken;
// those early refusals do not arm the failed-transfer guard.
constexpr const char* kStillRunning = "A previous command is still running";

// The size SIZE answers for a mask: that of the first entry it matches, in listing order (0 for a
// directory); none when nothing matches. Reads the whole folder.
std::optional<std::int64_t> first_match_size(const std::string& path)
{
    auto [dir, mask] = split_dir_list_path(path);
    const ScanResult scan = scan_directory(ScanRequest{dir, mask, false, false, {}});
    // List is sorted case-insensitively by name. With "B.txt" of 10 bytes and "a.txt" of 20 bytes,
    // "a.txt" comes first and the answer is 20.
    for (const std::size_t index : scan.files.List) {
        const TSearchRec& rec = scan.files.Recs[index].FrSearchRec;
        // A non-recursive scan includes "." and "..". Skipping them keeps a mask like "*" from
        // answering with the folder's own entry.
        if (rec.name == "." || rec.name == "..") continue;
        // A directory has no size of its own. Its scan record already holds 0, and the ternary
        // keeps that rule explicit.
        return rec.directory ? 0 : rec.size;
    }
    return std::nullopt;
}
}  // namespace

// CWD and CDUP: sets the new directory first, then asks the confinement check and the hook. Every
// refusal or error puts the previous directory back, so FDirectory never stays on a rejected
// value.
void cmd_cwd(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    // A CurCmdType of CDUP is kept, so CDUP can come through this same function and still be
    // reported as CDUP; any other value becomes CWD.
    if (c.CurCmdType != cmd::CDUP) c.CurCmdType = cmd::CWD;
    // Saved by value because the hook's continuation may run after this function returned; each
    // failure branch restores it.
    const std::string old = c.FDirectory;
    bool inside = false;
    try {
        // SetDirectory may throw on a bad argument. The confinement test is made on the directory
        // it produced, not on the raw parameter.
        c.SetDirectory(trim(slashes(params)));
        inside = s.PathInsideHome(c.FDirectory);
    } catch (const std::exception& e) {
        c.FDirectory = old;
        answer = std::string("501 CWD failed. ") + e.what();
        return;
    }
    // The directory hook may wait (for a directory that is still being made, say).
    s.AskHook(
        [&s](HookOutcome& o) {
            auto& client = s.Client();
            // The hook sees the new FDirectory and may only flip `allowed`. Without a hook, the
            // preset confinement verdict stands.
            if (s.Server().OnChangeDirectory) s.Server().OnChangeDirectory(s.Server(), client, client.FDirectory, o.allowed);
        },
        {inside, {}},
        [&s, old](HookOutcome& o, std::exception_ptr error, std::string& reply) {
            auto& client = s.Client();
            try {
                if (error) std::rethrow_exception(error);
                if (!o.allowed) {
                    client.FDirectory = old;
                    reply = "501 CWD failed. No permission";
                    return;
                }
                bool exists;
                {
                    SecurityContext guard(s);
                    // Resolved with an empty relative part, so this checks the directory itself.
                    // The check runs in the session's security context, so the account's own
                    // file-system rights decide.
                    exists = is_dir(s.ResolveClientPath(client.FDirectory, ""));
                }
                const std::string visible = s.ClientVisiblePath(client.FDirectory);
                // Existence is checked only with ftpCwdCheck, and the home directory is accepted
                // even when missing. Without the option, "CWD /nowhere" answers 250 for a
                // directory that does not exist.
                if (!client.FOptions.has(ftpCwdCheck) || exists || client.FDirectory == client.FHomeDir) {
                    reply = "250 CWD command successful. \"" + visible + "\" is current directory.";
                } else {
                    client.FDirectory = old;
                    reply = "550 CWD Failed to change directory to " + visible;
                }
            } catch (const std::exception& e) {
                // This also catches a hook exception rethrown above, so a throwing hook restores
                // the old directory like a refusal does.
                client.FDirectory = old;
                reply = std::string("501 CWD failed. ") + e.what();
            }
        },
        answer);
}

void cmd_pwd(SessionServices& s, std::string& answer)
{
    auto& c = s.Client();
    // PWD has no side effect: it only quotes the client-visible form of FDirectory in a 257 reply.
    answer = "257 \"" + s.ClientVisiblePath(c.FDirectory) + "\" is current directory.";
}

void cmd_mkd(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::MKD;
    try {
        const std::string path = s.ResolveClientPath(c.FDirectory, params);
        const std::string visible = s.ClientVisiblePath(path);
        // The hook may override the confinement verdict either way. An empty parameter is tested
        // only after the verdict, so a refusal answers before a syntax error does.
        bool allowed = s.PathInsideHome(path);
        if (s.Server().OnMakeDirectory) s.Server().OnMakeDirectory(s.Server(), c, path, allowed);
        if (!allowed) {
            answer = "550 '" + visible + "': can't create directory.";
        } else if (params.empty()) {
            answer = "501 Syntax error in parameter.";
        } else {
            SecurityContext guard(s);
            // exists_any uses lstat, so a dangling link of that name also blocks MKD. The 0755
            // mode is further narrowed by the process umask.
            if (exists_any(path)) answer = "550 '" + visible + "': file or directory already exists.";
            else if (::mkdir(path.c_str(), 0755) != 0) answer = "550 '" + visible + "': can't create directory.";
            else answer = "257 '" + visible + "': directory created.";
        }
    } catch (const std::exception& e) {
        // The exception text takes the place of the directory name in the reply, because the
        // visible path may not have been computed yet.
        answer = std::string("550 '") + e.what() + "': can't create directory.";
    }
}

void cmd_rmd(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::RMD;
    std::string path = s.ResolveClientPath(c.FDirectory, params);
    // RMD refuses with 500 rather than 550, and the hook may change both the path and the verdict
    // before anything touches the disk.
    bool allowed = s.PathInsideHome(path);
    if (s.Server().OnValidateRmd) s.Server().OnValidateRmd(s.Server(), c, path, allowed);
    if (!allowed) {
        answer = "500 Cannot remove directory.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    const std::string visible = s.ClientVisiblePath(path);
    SecurityContext guard(s);
    struct stat st {};
    // lstat is used, so a symbolic link to a directory is "no such directory" and is never
    // followed. rmdir itself fails on a directory that still has entries.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) answer = "550 '" + visible + "': no such directory.";
    else if (::rmdir(path.c_str()) != 0) answer = "550 '" + visible + "': can't remove directory.";
    else answer = "250 '" + visible + "': directory removed.";
}

void cmd_dele(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::DELE;
    // The path is moved into ask_validate, which may defer. `params` is copied into the
    // continuation for the empty-parameter check that runs there.
    std::string path = s.ResolveClientPath(c.FDirectory, params);
    const bool inside = s.PathInsideHome(path);
    // The hook may wait for a file that is still arriving.
    ask_validate(s, s.Server().OnValidateDele, std::move(path), inside,
                 [&s, params](const std::string& validated, bool allowed, std::exception_ptr error, std::string& reply) {
                     // A hook exception is rethrown inside the continuation, so it leaves through
                     // AskHook's own error handling and not through delete_validated.
                     if (error) std::rethrow_exception(error);
                     delete_validated(s, params, validated, allowed, reply);
                 },
                 answer);
}

namespace {
// Checks run in a fixed order: the verdict, then an empty parameter, then the file itself. Only
// the file check runs under the account's security context.
void delete_validated(SessionServices& s, const std::string& params, const std::string& path, bool allowed, std::string& answer)
{
    auto& c = s.Client();
    if (!allowed) {
        answer = "550 Cannot delete.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    const std::string visible = s.ClientVisiblePath(path);
    bool deleted = false;
    {
        SecurityContext guard(s);
        struct stat st {};
        // lstat: a missing entry and a directory both give the same 550, so DELE never removes
        // directories.
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
            answer = "550 '" + visible + "': no such file or directory.";
            return;
        }
        // A file the server cannot write counts as read-only: it is not deleted.
        deleted = (S_ISLNK(st.st_mode) || ::access(path.c_str(), W_OK) == 0) && ::unlink(path.c_str()) == 0;
    }
    if (!deleted) {
        answer = "450 File '" + visible + "' can't be deleted.";
        return;
    }
    answer = "250 File '" + visible + "' deleted.";
    // Called after the reply is set, with the removed path and an empty string. RNTO and a changed
    // file time make the same call.
    if (s.Server().OnMd5Calculated) s.Server().OnMd5Calculated(s.Server(), c, path, "");
}
}  // namespace

void cmd_rnfr(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::RNFR;
    // RNFR only remembers the source. FromFileName is set solely on success, so a failed RNFR
    // leaves any earlier source in place.
    std::string path = s.ResolveClientPath(c.FDirectory, params);
    bool allowed = s.PathInsideHome(path);
    if (s.Server().OnValidateRnFr) s.Server().OnValidateRnFr(s.Server(), c, path, allowed);
    if (!allowed) {
        answer = "500 Cannot RNFR.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    SecurityContext guard(s);
    // lstat again: a symbolic link, even a dangling one, can be chosen as the source and is
    // renamed as a link.
    if (exists_any(path)) {
        c.FromFileName = path;
        answer = "350 File exists, ready for destination name.";
    } else {
        answer = "550 '" + s.ClientVisiblePath(path) + "': no such file or directory.";
    }
}

void cmd_rnto(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::RNTO;
    std::string path = s.ResolveClientPath(c.FDirectory, params);
    bool allowed = s.PathInsideHome(path);
    if (s.Server().OnValidateRnTo) s.Server().OnValidateRnTo(s.Server(), c, path, allowed);
    if (!allowed) {
        answer = "500 Cannot RNTO.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    // Both visible names are computed before the checks so every reply can name them. With no RNFR
    // before, the source part is the visible form of an empty path.
    const std::string vt = s.ClientVisiblePath(path);
    const std::string vs = s.ClientVisiblePath(c.FromFileName);
    bool renamed;
    {
        SecurityContext guard(s);
        // An existing target is refused with 553 before the source is checked. So "RNTO existing"
        // answers 553 even without a prior RNFR.
        if (exists_any(path)) {
            answer = "553 '" + vt + "': file already exists.";
            return;
        }
        if (c.FromFileName.empty() || !exists_any(c.FromFileName)) {
            answer = "550 '" + vs + "': no such file or directory.";
            return;
        }
        // ToFileName is recorded before the rename is tried, so it holds the target even when the
        // rename then fails with 450.
        c.ToFileName = path;
        // Never replace a target that appeared meanwhile.
        renamed = ::renameat2(AT_FDCWD, c.FromFileName.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    }
    if (!renamed) {
        answer = "450 File '" + vs + "' can't be renamed.";
        return;
    }
    answer = "250 File '" + vs + "' renamed to '" + vt + "'.";
    if (s.Server().OnMd5Calculated) s.Server().OnMd5Calculated(s.Server(), c, path, "");
}

void cmd_size(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::SIZE;
    try {
        std::string path = s.ResolveClientPath(c.FDirectory, params);
        bool allowed = s.PathInsideHome(path);
        if (s.Server().OnValidateSize) s.Server().OnValidateSize(s.Server(), c, path, allowed);
        if (!allowed) {
            answer = "501 Permission Denied";
            return;
        }
        if (params.empty()) {
            answer = "501 Syntax error in parameter.";
            return;
        }
        const auto slash = path.rfind('/');
        if (path.find_first_of("*?", slash == std::string::npos ? 0 : slash + 1) != std::string::npos) {
            // A mask: the size of the first entry it matches, in listing order. Matching reads
            // the whole folder: on the worker pool.
            struct Found {
                std::optional<std::int64_t> size;
                std::string error;
            };
            // Shared because the worker fills it and the completion, running later on the
            // session's side, reads it; neither may refer to this stack frame.
            auto found = std::make_shared<Found>();
            return s.AwaitWork(
                [found, path, snapshot = c.Snapshot(), &server = s.Server()] {
                    try {
                        SecurityContext guard(server, *snapshot);
                        found->size = first_match_size(path);
                    } catch (const std::exception& e) {
                        found->error = e.what();
                    }
                },
                [found](std::string& reply) {
                    // A worker exception wins over the result. No match gives the same 550 text a
                    // missing plain file gets.
                    if (!found->error.empty()) reply = "550 Command failed: " + found->error + ".";
                    else if (found->size) reply = "213 " + std::to_string(*found->size);
                    else reply = "550 Command failed: File not found.";
                },
                answer);
        }
        SecurityContext guard(s);
        struct stat st {};
        // stat follows links, so SIZE of a link reports its target, and a dangling link is "not
        // found".
        if (::stat(path.c_str(), &st) != 0) {
            answer = "550 Command failed: File not found.";
            return;
        }
        // A directory entry has no size of its own.
        answer = "213 " + std::to_string(S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size));
    } catch (const std::exception& e) {
        answer = std::string("550 Command failed: ") + e.what() + ".";
    }
}

namespace {
// Checks ranges only. Hour, minute and second come from digit runs and are never negative, so only
// their upper bounds are tested.
bool valid_date(int y, int mo, int d, int h, int mi, int s)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 || y < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Example: 2024-02-29 passes (divisible by 4, not by 100), 1900-02-29 fails (divisible by 100,
    // not by 400), and 2000-02-29 passes (divisible by 400).
    return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

// Days from 1970-01-01 to a proleptic Gregorian date. Years are shifted to start in March so the
// leap day falls at a year's end. Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306,
// doe=135080, and 4*146097+135080-719468 = 0.
std::int64_t days_from_civil(int y, int m, int d)
{
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

// One entry for MDTM and MFMT. A leading time sets the file's modification time (253 for MDTM, 213
// for MFMT). MDTM without a time reads it back, and MFMT without a time is a syntax error.
void cmd_mdtm(SessionServices& s, std::string& params, std::string& answer, bool mfmt)
{
    auto& c = s.Client();
    c.CurCmdType = mfmt ? cmd::MFMT : cmd::MDTM;
    const std::string syntax = "501 Syntax error in MDTM/MFMT parameter.";
    try {
        std::size_t i = 0;
        while (i < params.size() && ((params[i] >= '0' && params[i] <= '9') || params[i] == '.')) ++i;
        // A time is 14 digits plus an optional "." and up to three fraction digits, 14 to 18
        // characters. Any parameter starting with such a run, even a file name like
        // "20240305140700", is taken as a time.
        bool has_time = i >= 14 && i <= 18;
        std::int64_t epoch_s = 0;
        std::string rest = params;
        if (has_time) {
            const std::string ts = params.substr(0, i);
            for (int k = 0; k < 14; ++k)
                if (ts[static_cast<std::size_t>(k)] == '.') {
                    answer = syntax;
                    return;
                }
            // Past 14 characters, the 15th must be "." followed by at least one digit and no
            // second dot. "20240305140700." (15 characters) and "20240305140700.1.2" are both
            // rejected.
            if (ts.size() > 14 && (ts[14] != '.' || ts.size() == 15 || ts.find('.', 15) != std::string::npos)) {
                answer = syntax;
                return;
            }
            // Fourteen digits, checked above.
            auto num = [&](std::size_t from, std::size_t len) {
                return read_leading_int(std::string_view(ts).substr(from, len)).value_or(0);
            };
            // Fixed positions yyyy mm dd hh nn ss. For "20240305140700": y=2024, mo=3, d=5, h=14,
            // mi=7, sec=0.
            const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), sec = num(12, 2);
            if (!valid_date(y, mo, d, h, mi, sec)) {
                answer = syntax;
                return;
            }
            std::size_t j = i;
            int tz_minutes = 0;
            // Only MDTM reads a zone: a run of signs and digits right after the time, of which at
            // most four characters are parsed. MFMT treats anything after the time as the start of
            // the path.
            if (!mfmt) {
                while (j < params.size() && (params[j] == '+' || params[j] == '-' || (params[j] >= '0' && params[j] <= '9'))) ++j;
                // "+60", "-120"; a sign without digits counts as no zone.
                if (j > i)
                    tz_minutes = read_leading_int(std::string_view(params).substr(i, std::min<std::size_t>(4, j - i))).value_or(0);
            }
            // UTC both ways, as the read below answers (clients set what they read; a local time
            // here moved a file by the zone's offset on every round trip). Milliseconds are
            // dropped: file times are kept in whole seconds here.
            epoch_s = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
            // The offset is added in minutes. "20240305140700+60 a.txt" gives the UTC value of
            // 2024-03-05 14:07:00 plus 3600 seconds.
            epoch_s += static_cast<std::int64_t>(tz_minutes) * 60;
            rest = params.substr(j);
        }
        std::size_t b = 0;
        while (b < rest.size() && rest[b] == ' ') ++b;
        // Leading blanks between time and name are dropped, and the name is cut to at most 999
        // characters.
        rest = rest.substr(b, 999);
        // Tested on the whole parameter, so a time with no name after it still reaches the path
        // step, resolving an empty name.
        if (params.empty()) {
            answer = syntax;
            return;
        }
        std::string path = s.ResolveClientPath(c.FDirectory, rest);
        const std::string visible = s.ClientVisiblePath(path);
        // Confined like SIZE before the file is looked at: whether a file outside the home
        // exists, and its time, are nobody's business.
        const bool inside_home = s.PathInsideHome(path);
        if (!inside_home) {
            answer = "501 Permission Denied";
            return;
        }
        struct stat st {};
        {
            SecurityContext guard(s);
            // A missing file answers 550 before OnValidateMfmt is ever asked, and the same stat
            // result feeds the read-back below.
            if (::stat(path.c_str(), &st) != 0) {
                answer = "550 '" + visible + "': no such file or directory.";
                return;
            }
        }
        if (has_time) {
            // inside_home is always true at this point, so the hook starts from "allowed" and can
            // only refuse.
            bool allowed = inside_home;
            if (s.Server().OnValidateMfmt) s.Server().OnValidateMfmt(s.Server(), c, path, allowed);
            if (!allowed) {
                answer = "501 Permission Denied";
                return;
            }
            bool ok;
            {
                SecurityContext guard(s);
                // Set through the file opened for writing: directories and read-only files fail.
                // Without blocking on a named pipe; only a regular file's time is set.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                struct stat fst {};
                ok = fd >= 0 && ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode);
                if (ok) {
                    struct timespec times[2];
                    times[0].tv_sec = 0;
                    // UTIME_OMIT leaves the access time as it is; with it, tv_sec is not used.
                    times[0].tv_nsec = UTIME_OMIT;
                    times[1].tv_sec = static_cast<time_t>(epoch_s);
                    // Whole seconds only: any fraction parsed from the parameter has already been
                    // dropped.
                    times[1].tv_nsec = 0;
                    ok = ::futimens(fd, times) == 0;
                }
                if (fd >= 0) ::close(fd);
            }
            if (!ok) {
                answer = "550 MDTM/MFMT cannot change date/time on this server";
                return;
            }
            if (s.Server().OnMd5Calculated) s.Server().OnMd5Calculated(s.Server(), c, path, "");
            answer = mfmt ? "213 Date/time changed OK" : "253 Date/time changed OK";
            return;
        }
        // MFMT requires a time. Only MDTM without one goes on to report the file's time.
        if (mfmt) {
            answer = syntax;
            return;
        }
        std::tm tm{};
        const time_t t = st.st_mtim.tv_sec;
        // The read uses UTC, matching how the set path above computes its epoch value.
        if (!gmtime_r(&t, &tm)) {
            answer = "550 UTC File time retrieval failed";
            return;
        }
        char buf[96];
        // The milliseconds are always ".000" because only whole seconds are read. An mtime of 0
        // answers "213 19700101000000.000".
        std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        answer = std::string("213 ") + buf;
    } catch (const std::exception&) {
        // Any exception, even during a plain read, gives the change-failure text.
        answer = "550 MDTM/MFMT cannot change date/time on this server";
    }
}

namespace {
void begin_upload(SessionServices& s, const std::string& params, const char* refusal, UploadFailed failed,
                           UploadAccepted accepted, std::string& answer)
{
    auto& c = s.Client();
    // An empty name fails at once, and the upload guard is armed with that reply, as on every
    // failure path below.
    if (params.empty()) {
        answer = "501 Cannot STOR. File name not specified";
        return s.ArmFailedTransfer(answer, true);
    }
    std::string path;
    bool inside = false;
    try {
        // FileName is set before resolving, so it keeps the client's name even when resolution
        // throws.
        c.FileName = slashes(params);
        path = s.ResolveClientPath(c.FDirectory, params);
        inside = s.PathInsideHome(path);
    } catch (const std::exception& e) {
        failed(e, answer);
        return s.ArmFailedTransfer(answer, true);
    }
    // The upload hook may wait (a quota that needs the size of the home tree, say).
    ask_validate(s, s.Server().OnValidatePut, std::move(path), inside,
                 [&s, refusal, failed = std::move(failed), accepted = std::move(accepted)](
                     const std::string& validated, bool allowed, std::exception_ptr error, std::string& reply) {
                     auto& client = s.Client();
                     try {
                         if (error) std::rethrow_exception(error);
                         bool regular;
                         {
                             SecurityContext guard(s);
                             // Checked even when the hook refused, under the account's context. It
                             // uses the path as the hook left it.
                             regular = writable_target_kind(validated);
                         }
                         if (!allowed) {
                             reply = refusal;
                         } else if (!regular) {
                             reply = "501 Cannot STOR. Not a regular file";
                         } else if (s.ClaimUploadTarget(validated, reply)) {
                             client.FilePath = validated;
                             s.PrepareReceive();
                             accepted(reply);
                         }
                     } catch (const std::exception& e) {
                         failed(e, reply);
                     }
                     // Called with whatever reply was reached, success or failure; the final
                     // argument true marks an upload, where RETR passes false.
                     s.ArmFailedTransfer(reply, true);
                 },
                 answer);
}
}  // namespace


void cmd_stor(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::STOR;
    // A busy session is refused before any path work and without arming the guard, so the running
    // transfer keeps its state.
    if (s.TransferBusy()) {
        answer = std::string("501 Cannot STOR. ") + kStillRunning;
        return;
    }
    // The 150 reply echoes the parameter as the client sent it, not the resolved path.
    begin_upload(s, 
        params, "501 Permission Denied",
        [](const std::exception& e, std::string& reply) { reply = std::string("501 Cannot STOR. ") + e.what(); },
        [params](std::string& reply) { reply = "150 Opening data connection for " + params + "."; }, answer);
}

void cmd_appe(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::APPE;
    if (s.TransferBusy()) {
        answer = std::string("501 Cannot STOR. ") + kStillRunning;
        return;
    }
    // APPE's failure reply is fixed and drops the exception text that STOR's failure reply
    // includes.
    begin_upload(s, 
        params, "500 Cannot APPE.", [](const std::exception&, std::string& reply) { reply = "550 APPE failed."; },
        [&s, params](std::string& reply) {
            auto& client = s.Client();
            struct stat st {};
            {
                SecurityContext guard(s);
                // The append offset is the current size of an existing regular file, and 0
                // otherwise. A 1,000-byte file answers "at offset 1000".
                client.RestartPos = ::stat(client.FilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
            }
            reply = "150 APPE supported.  Ready to append file \"" + params + "\" at offset " +
                     std::to_string(client.RestartPos) + ".";
        },
        answer);
}

namespace {

// STOU's own names: "FTP" + year, month, day, hour + a counter, in the session's folder (a path
// ending with "/"). The first that can be created exclusively, so two sessions never get the
// same one; empty when none could be made. It may try many names: worker pool only.
std::string make_unique_file(const std::string& folder)
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    // Month, day and hour are not zero-padded. 2024-03-05 at 14h gives "FTP243514", and the
    // counter makes "FTP2435140", "FTP2435141" and so on. Different dates can share a stamp; the
    // exclusive create below keeps names apart.
    std::snprintf(stamp, sizeof stamp, "FTP%02d%d%d%d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
    for (long n = 0; n < 100000; ++n) {
        const std::string candidate = stamp + std::to_string(n);
        const std::string full = folder + candidate;
        // The length grows with the counter, so the search stops once the full path passes 260
        // bytes.
        if (full.size() > 260) break;
        // O_CREAT|O_EXCL checks and creates in one atomic step. A name taken by another session
        // fails with EEXIST, and the loop tries the next.
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Any error other than EEXIST, such as a missing folder or no permission, ends the search
        // with an empty name.
        if (errno != EEXIST) break;
    }
    return {};
}

}  // namespace

void cmd_stou(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::STOU;
    (void)params;
    if (s.TransferBusy()) {
        answer = std::string("501 Cannot STOU. ") + kStillRunning;
        return;
    }
    std::string name;
    std::string folder;
    try {
        // The hook may propose a name. An empty name, or one that already exists (by lstat), sends
        // STOU to the engine's own search instead.
        if (s.Server().OnGetUniqueFileName) s.Server().OnGetUniqueFileName(s.Server(), c, name);
        bool taken = name.empty();
        if (!taken) {
            const std::string full = s.ResolveClientPath(c.FDirectory, name);
            SecurityContext guard(s);
            taken = exists_any(full);
        }
        // The hook's name goes straight on with created=false, so a later refusal never deletes a
        // file the engine did not make.
        if (!taken) return stou_named(s, name, false, answer);
        folder = s.ResolveClientPath(c.FDirectory, "");
        // make_unique_file appends names directly, so the folder must end with "/".
        if (folder.empty() || folder.back() != '/') folder += '/';
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot STOU. ") + e.what();
        return s.ArmFailedTransfer(answer, true);
    }
    // The name search may try many names: on the worker pool, in the security context of a
    // snapshot of the session.
    auto made = std::make_shared<std::string>();
    // The worker fills `made` and the completion hands it on. An empty result turns into the
    // "Error creating unique file" reply in stou_named.
    s.AwaitWork(
        [made, folder, snapshot = c.Snapshot(), &server = s.Server()] {
            SecurityContext guard(server, *snapshot);
            *made = make_unique_file(folder);
        },
        [&s, made](std::string& reply) { stou_named(s, *made, !made->empty(), reply); }, answer);
}

namespace {
void stou_named(SessionServices& s, const std::string& name, bool created, std::string& answer)
{
    auto& c = s.Client();
    // An empty name here means the engine's search found none.
    if (name.empty()) {
        answer = "501 Cannot STOU. Error creating unique file";
        return s.ArmFailedTransfer(answer, true);
    }
    std::string path;
    bool inside = false;
    try {
        c.FileName = name;
        path = s.ResolveClientPath(c.FDirectory, name);
        inside = s.PathInsideHome(path);
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot STOU. ") + e.what();
        return s.ArmFailedTransfer(answer, true);
    }
    ask_validate(s, s.Server().OnValidatePut, std::move(path), inside,
                 [&s, name, created](const std::string& validated, bool allowed, std::exception_ptr error,
                                       std::string& reply) {
                     auto& client = s.Client();
                     try {
                         if (error) std::rethrow_exception(error);
                         if (!allowed) {
                             reply = "501 Permission Denied";
                             // Only a file the engine created for this STOU is removed on refusal.
                             // The path is resolved again from the name and the current
                             // FDirectory, not taken from the hook's path.
                             if (created) {
                                 const std::string full = s.ResolveClientPath(client.FDirectory, name);
                                 SecurityContext guard(s);
                                 ::unlink(full.c_str());
                             }
                         } else if (s.ClaimUploadTarget(validated, reply)) {
                             client.FilePath = validated;
                             s.PrepareReceive();
                             // The reply names the bare unique name, so the client learns what the
                             // file is called.
                             reply = "150 Opening data connection for " + name + ".";
                         }
                     } catch (const std::exception& e) {
                         reply = std::string("501 Cannot STOU. ") + e.what();
                     }
                     s.ArmFailedTransfer(reply, true);
                 },
                 answer);
}
}  // namespace

void cmd_retr(SessionServices& s, std::string& params, std::string& answer)
{
    auto& c = s.Client();
    c.CurCmdType = cmd::RETR;
    // The running transfer keeps its stream, its data connection and its final reply.
    if (s.TransferBusy()) {
        answer = std::string("501 Cannot RETR. ") + kStillRunning;
        return;
    }
    std::string path;
    bool inside = false;
    try {
        // Both are reset before the hook runs, so even a refused RETR leaves no earlier stream
        // state marked open.
        c.HasOpenedFile = false;
        c.ZStreamState = TZStreamState::ftpZStateNone;
        c.FileName = slashes(params);
        path = s.ResolveClientPath(c.FDirectory, params);
        inside = s.PathInsideHome(path);
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot RETR. ") + e.what();
        s.ArmFailedTransfer(answer, false);
        return;
    }
    // The hook may wait for a file that is still arriving.
    ask_validate(s, s.Server().OnValidateGet, std::move(path), inside,
                 [&s, params](const std::string& validated, bool allowed, std::exception_ptr error, std::string& reply) {
                     auto& client = s.Client();
                     try {
                         if (error) std::rethrow_exception(error);
                         if (!allowed) {
                             reply = "500 Cannot RETR.";
                         } else {
                             client.FilePath = validated;
                             reply = "150 Opening data connection for " + params + ".";
                             bool delayed = false;
                             // A hook that sets `delayed` takes over starting the send. The 150
                             // reply still stands, and DoStartSendData is not called here.
                             if (s.Server().OnGetProcessing) s.Server().OnGetProcessing(s.Server(), client, delayed);
                             if (!delayed) s.DoStartSendData(reply);
                         }
                     } catch (const std::exception& e) {
                         reply = std::string("501 Cannot RETR. ") + e.what();
                     }
                     // false marks a download, while the upload paths arm the guard with true.
                     s.ArmFailedTransfer(reply, false);
                 },
                 answer);
}

namespace {
void ask_validate(SessionServices& s, const TFtpSrvValidateEvent& hook, std::string path, bool preset,
                  ValidatedThen then, std::string& answer)
{
    // The hook may change the path before it answers or defers; the rest of the command uses it.
    auto shared_path = std::make_shared<std::string>(std::move(path));
    s.AskHook(
        [&s, &hook, shared_path](HookOutcome& o) {
            auto& c = s.Client();
            // Without a hook, the preset verdict (the confinement test) stands unchanged.
            if (hook) hook(s.Server(), c, *shared_path, o.allowed);
        },
        {preset, {}},
        [shared_path, then = std::move(then)](HookOutcome& o, std::exception_ptr error, std::string& reply) {
            then(*shared_path, o.allowed, error, reply);
        },
        answer);
}
}  // namespace

}  // namespace korvel::ftp::engine
