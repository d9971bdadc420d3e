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

#include "ftp/engine/dir_listing.hpp"
#include "ftp/engine/session.hpp"

namespace korvel::ftp::engine {

namespace fs = std::filesystem;

namespace {
std::string slashes(std::string s)
{
    for (char& ch : s)
        if (ch == '\\') ch = '/';
    return s;
}

bool exists_any(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An upload may create a new file or replace a regular one; opening a named pipe or a device
// would block the network thread (or write somewhere else entirely).
bool writable_target_kind(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

constexpr const char* kStillRunning = "A previous command is still running";

// The size SIZE answers for a mask: that of the first entry it matches, in listing order (0 for a
// directory); none when nothing matches. Reads the whole folder.
std::optional<std::int64_t> first_match_size(const std::string& path)
{
    auto [dir, mask] = split_dir_list_path(path);
    const ScanResult scan = scan_directory(ScanRequest{dir, mask, false, false, {}});
    for (const std::size_t index : scan.files.List) {
        const TSearchRec& rec = scan.files.Recs[index].FrSearchRec;
        if (rec.name == "." || rec.name == "..") continue;
        return rec.directory ? 0 : rec.size;
    }
    return std::nullopt;
}
}  // namespace

void Session::cmd_cwd(std::string& params, std::string& answer)
{
    if (c_.CurCmdType != cmd::CDUP) c_.CurCmdType = cmd::CWD;
    const std::string old = c_.FDirectory;
    bool inside = false;
    try {
        c_.SetDirectory(trim(slashes(params)));
        inside = PathInsideHome(c_.FDirectory);
    } catch (const std::exception& e) {
        c_.FDirectory = old;
        answer = std::string("501 CWD failed. ") + e.what();
        return;
    }
    // The directory hook may wait (for a directory that is still being made, say).
    AskHook(
        [this](HookOutcome& o) {
            if (S().OnChangeDirectory) S().OnChangeDirectory(S(), c_, c_.FDirectory, o.allowed);
        },
        {inside, {}},
        [this, old](HookOutcome& o, std::exception_ptr error, std::string& answer) {
            try {
                if (error) std::rethrow_exception(error);
                if (!o.allowed) {
                    c_.FDirectory = old;
                    answer = "501 CWD failed. No permission";
                    return;
                }
                bool exists;
                {
                    SecurityContext guard(*this);
                    exists = is_dir(ResolveClientPath(c_.FDirectory, ""));
                }
                const std::string visible = ClientVisiblePath(c_.FDirectory);
                if (!c_.FOptions.has(ftpCwdCheck) || exists || c_.FDirectory == c_.FHomeDir) {
                    answer = "250 CWD command successful. \"" + visible + "\" is current directory.";
                } else {
                    c_.FDirectory = old;
                    answer = "550 CWD Failed to change directory to " + visible;
                }
            } catch (const std::exception& e) {
                c_.FDirectory = old;
                answer = std::string("501 CWD failed. ") + e.what();
            }
        },
        answer);
}

void Session::cmd_pwd(std::string& answer)
{
    answer = "257 \"" + ClientVisiblePath(c_.FDirectory) + "\" is current directory.";
}

void Session::cmd_mkd(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::MKD;
    try {
        const std::string path = ResolveClientPath(c_.FDirectory, params);
        const std::string visible = ClientVisiblePath(path);
        bool allowed = PathInsideHome(path);
        if (S().OnMakeDirectory) S().OnMakeDirectory(S(), c_, path, allowed);
        if (!allowed) {
            answer = "550 '" + visible + "': can't create directory.";
        } else if (params.empty()) {
            answer = "501 Syntax error in parameter.";
        } else {
            SecurityContext guard(*this);
            if (exists_any(path)) answer = "550 '" + visible + "': file or directory already exists.";
            else if (::mkdir(path.c_str(), 0755) != 0) answer = "550 '" + visible + "': can't create directory.";
            else answer = "257 '" + visible + "': directory created.";
        }
    } catch (const std::exception& e) {
        answer = std::string("550 '") + e.what() + "': can't create directory.";
    }
}

void Session::cmd_rmd(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::RMD;
    std::string path = ResolveClientPath(c_.FDirectory, params);
    bool allowed = PathInsideHome(path);
    if (S().OnValidateRmd) S().OnValidateRmd(S(), c_, path, allowed);
    if (!allowed) {
        answer = "500 Cannot remove directory.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    const std::string visible = ClientVisiblePath(path);
    SecurityContext guard(*this);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) answer = "550 '" + visible + "': no such directory.";
    else if (::rmdir(path.c_str()) != 0) answer = "550 '" + visible + "': can't remove directory.";
    else answer = "250 '" + visible + "': directory removed.";
}

void Session::cmd_dele(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::DELE;
    std::string path = ResolveClientPath(c_.FDirectory, params);
    const bool inside = PathInsideHome(path);
    // The hook may wait for a file that is still arriving.
    ask_validate(S().OnValidateDele, std::move(path), inside,
                 [this, params](const std::string& path, bool allowed, std::exception_ptr error, std::string& answer) {
                     if (error) std::rethrow_exception(error);
                     delete_validated(params, path, allowed, answer);
                 },
                 answer);
}

void Session::delete_validated(const std::string& params, const std::string& path, bool allowed, std::string& answer)
{
    if (!allowed) {
        answer = "550 Cannot delete.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    const std::string visible = ClientVisiblePath(path);
    bool deleted = false;
    {
        SecurityContext guard(*this);
        struct stat st {};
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
    if (S().OnMd5Calculated) S().OnMd5Calculated(S(), c_, path, "");
}

void Session::cmd_rnfr(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::RNFR;
    std::string path = ResolveClientPath(c_.FDirectory, params);
    bool allowed = PathInsideHome(path);
    if (S().OnValidateRnFr) S().OnValidateRnFr(S(), c_, path, allowed);
    if (!allowed) {
        answer = "500 Cannot RNFR.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    SecurityContext guard(*this);
    if (exists_any(path)) {
        c_.FromFileName = path;
        answer = "350 File exists, ready for destination name.";
    } else {
        answer = "550 '" + ClientVisiblePath(path) + "': no such file or directory.";
    }
}

void Session::cmd_rnto(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::RNTO;
    std::string path = ResolveClientPath(c_.FDirectory, params);
    bool allowed = PathInsideHome(path);
    if (S().OnValidateRnTo) S().OnValidateRnTo(S(), c_, path, allowed);
    if (!allowed) {
        answer = "500 Cannot RNTO.";
        return;
    }
    if (params.empty()) {
        answer = "501 Syntax error in parameter.";
        return;
    }
    const std::string vt = ClientVisiblePath(path);
    const std::string vs = ClientVisiblePath(c_.FromFileName);
    bool renamed;
    {
        SecurityContext guard(*this);
        if (exists_any(path)) {
            answer = "553 '" + vt + "': file already exists.";
            return;
        }
        if (c_.FromFileName.empty() || !exists_any(c_.FromFileName)) {
            answer = "550 '" + vs + "': no such file or directory.";
            return;
        }
        c_.ToFileName = path;
        // Never replace a target that appeared meanwhile.
        renamed = ::renameat2(AT_FDCWD, c_.FromFileName.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    }
    if (!renamed) {
        answer = "450 File '" + vs + "' can't be renamed.";
        return;
    }
    answer = "250 File '" + vs + "' renamed to '" + vt + "'.";
    if (S().OnMd5Calculated) S().OnMd5Calculated(S(), c_, path, "");
}

void Session::cmd_size(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::SIZE;
    try {
        std::string path = ResolveClientPath(c_.FDirectory, params);
        bool allowed = PathInsideHome(path);
        if (S().OnValidateSize) S().OnValidateSize(S(), c_, path, allowed);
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
            auto found = std::make_shared<Found>();
            return AwaitWork(
                [found, path, snapshot = c_.Snapshot(), &server = S()] {
                    try {
                        SecurityContext guard(server, *snapshot);
                        found->size = first_match_size(path);
                    } catch (const std::exception& e) {
                        found->error = e.what();
                    }
                },
                [found](std::string& answer) {
                    if (!found->error.empty()) answer = "550 Command failed: " + found->error + ".";
                    else if (found->size) answer = "213 " + std::to_string(*found->size);
                    else answer = "550 Command failed: File not found.";
                },
                answer);
        }
        SecurityContext guard(*this);
        struct stat st {};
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
bool valid_date(int y, int mo, int d, int h, int mi, int s)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59 || y < 1) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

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

void Session::cmd_mdtm(std::string& params, std::string& answer, bool mfmt)
{
    c_.CurCmdType = mfmt ? cmd::MFMT : cmd::MDTM;
    const std::string syntax = "501 Syntax error in MDTM/MFMT parameter.";
    try {
        std::size_t i = 0;
        while (i < params.size() && ((params[i] >= '0' && params[i] <= '9') || params[i] == '.')) ++i;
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
            if (ts.size() > 14 && (ts[14] != '.' || ts.size() == 15 || ts.find('.', 15) != std::string::npos)) {
                answer = syntax;
                return;
            }
            auto num = [&](int from, int len) { return std::stoi(ts.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(len))); };
            const int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
            if (!valid_date(y, mo, d, h, mi, s)) {
                answer = syntax;
                return;
            }
            std::size_t j = i;
            int tz_minutes = 0;
            if (!mfmt) {
                while (j < params.size() && (params[j] == '+' || params[j] == '-' || (params[j] >= '0' && params[j] <= '9'))) ++j;
                if (j > i) {
                    try {
                        tz_minutes = std::stoi(params.substr(i, std::min<std::size_t>(4, j - i)));
                    } catch (...) {
                        tz_minutes = 0;
                    }
                }
            }
            // UTC both ways, as the read below answers (clients set what they read; a local time
            // here moved a file by the zone's offset on every round trip). Milliseconds are
            // dropped: file times are kept in whole seconds here.
            epoch_s = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
            epoch_s += static_cast<std::int64_t>(tz_minutes) * 60;
            rest = params.substr(j);
        }
        std::size_t b = 0;
        while (b < rest.size() && rest[b] == ' ') ++b;
        rest = rest.substr(b, 999);
        if (params.empty()) {
            answer = syntax;
            return;
        }
        std::string path = ResolveClientPath(c_.FDirectory, rest);
        const std::string visible = ClientVisiblePath(path);
        // Confined like SIZE before the file is looked at: whether a file outside the home
        // exists, and its time, are nobody's business.
        const bool inside_home = PathInsideHome(path);
        if (!inside_home) {
            answer = "501 Permission Denied";
            return;
        }
        struct stat st {};
        {
            SecurityContext guard(*this);
            if (::stat(path.c_str(), &st) != 0) {
                answer = "550 '" + visible + "': no such file or directory.";
                return;
            }
        }
        if (has_time) {
            bool allowed = inside_home;
            if (S().OnValidateMfmt) S().OnValidateMfmt(S(), c_, path, allowed);
            if (!allowed) {
                answer = "501 Permission Denied";
                return;
            }
            bool ok;
            {
                SecurityContext guard(*this);
                // Set through the file opened for writing: directories and read-only files fail.
                // Without blocking on a named pipe; only a regular file's time is set.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                struct stat fst {};
                ok = fd >= 0 && ::fstat(fd, &fst) == 0 && S_ISREG(fst.st_mode);
                if (ok) {
                    struct timespec times[2];
                    times[0].tv_sec = 0;
                    times[0].tv_nsec = UTIME_OMIT;
                    times[1].tv_sec = static_cast<time_t>(epoch_s);
                    times[1].tv_nsec = 0;
                    ok = ::futimens(fd, times) == 0;
                }
                if (fd >= 0) ::close(fd);
            }
            if (!ok) {
                answer = "550 MDTM/MFMT cannot change date/time on this server";
                return;
            }
            if (S().OnMd5Calculated) S().OnMd5Calculated(S(), c_, path, "");
            answer = mfmt ? "213 Date/time changed OK" : "253 Date/time changed OK";
            return;
        }
        if (mfmt) {
            answer = syntax;
            return;
        }
        std::tm tm{};
        const time_t t = st.st_mtim.tv_sec;
        if (!gmtime_r(&t, &tm)) {
            answer = "550 UTC File time retrieval failed";
            return;
        }
        char buf[96];
        std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        answer = std::string("213 ") + buf;
    } catch (const std::exception&) {
        answer = "550 MDTM/MFMT cannot change date/time on this server";
    }
}

void Session::begin_upload(const std::string& params, const char* refusal, UploadFailed failed,
                           UploadAccepted accepted, std::string& answer)
{
    if (params.empty()) {
        answer = "501 Cannot STOR. File name not specified";
        return ArmFailedTransfer(answer, true);
    }
    std::string path;
    bool inside = false;
    try {
        c_.FileName = slashes(params);
        path = ResolveClientPath(c_.FDirectory, params);
        inside = PathInsideHome(path);
    } catch (const std::exception& e) {
        failed(e, answer);
        return ArmFailedTransfer(answer, true);
    }
    // The upload hook may wait (a quota that needs the size of the home tree, say).
    ask_validate(S().OnValidatePut, std::move(path), inside,
                 [this, refusal, failed = std::move(failed), accepted = std::move(accepted)](
                     const std::string& path, bool allowed, std::exception_ptr error, std::string& answer) {
                     try {
                         if (error) std::rethrow_exception(error);
                         bool regular;
                         {
                             SecurityContext guard(*this);
                             regular = writable_target_kind(path);
                         }
                         if (!allowed) {
                             answer = refusal;
                         } else if (!regular) {
                             answer = "501 Cannot STOR. Not a regular file";
                         } else if (claim_upload_target(path, answer)) {
                             c_.FilePath = path;
                             prepare_receive();
                             accepted(answer);
                         }
                     } catch (const std::exception& e) {
                         failed(e, answer);
                     }
                     ArmFailedTransfer(answer, true);
                 },
                 answer);
}

bool Session::claim_upload_target(const std::string& path, std::string& answer)
{
    upload_claim_ = UploadClaim::take(path);
    if (upload_claim_) return true;
    answer = "450 File busy: another upload is writing '" + ClientVisiblePath(path) + "'.";
    return false;
}

void Session::cmd_stor(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::STOR;
    if (TransferBusy()) {
        answer = std::string("501 Cannot STOR. ") + kStillRunning;
        return;
    }
    begin_upload(
        params, "501 Permission Denied",
        [](const std::exception& e, std::string& answer) { answer = std::string("501 Cannot STOR. ") + e.what(); },
        [params](std::string& answer) { answer = "150 Opening data connection for " + params + "."; }, answer);
}

void Session::cmd_appe(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::APPE;
    if (TransferBusy()) {
        answer = std::string("501 Cannot STOR. ") + kStillRunning;
        return;
    }
    begin_upload(
        params, "500 Cannot APPE.", [](const std::exception&, std::string& answer) { answer = "550 APPE failed."; },
        [this, params](std::string& answer) {
            struct stat st {};
            {
                SecurityContext guard(*this);
                c_.RestartPos = ::stat(c_.FilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
            }
            answer = "150 APPE supported.  Ready to append file \"" + params + "\" at offset " +
                     std::to_string(c_.RestartPos) + ".";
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
    std::snprintf(stamp, sizeof stamp, "FTP%02d%d%d%d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
    for (long n = 0; n < 100000; ++n) {
        const std::string candidate = stamp + std::to_string(n);
        const std::string full = folder + candidate;
        if (full.size() > 260) break;
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) break;
    }
    return {};
}

}  // namespace

void Session::cmd_stou(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::STOU;
    (void)params;
    if (TransferBusy()) {
        answer = std::string("501 Cannot STOU. ") + kStillRunning;
        return;
    }
    std::string name;
    std::string folder;
    try {
        if (S().OnGetUniqueFileName) S().OnGetUniqueFileName(S(), c_, name);
        bool taken = name.empty();
        if (!taken) {
            const std::string full = ResolveClientPath(c_.FDirectory, name);
            SecurityContext guard(*this);
            taken = exists_any(full);
        }
        if (!taken) return stou_named(name, false, answer);
        folder = ResolveClientPath(c_.FDirectory, "");
        if (folder.empty() || folder.back() != '/') folder += '/';
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot STOU. ") + e.what();
        return ArmFailedTransfer(answer, true);
    }
    // The name search may try many names: on the worker pool, in the security context of a
    // snapshot of the session.
    auto made = std::make_shared<std::string>();
    AwaitWork(
        [made, folder, snapshot = c_.Snapshot(), &server = S()] {
            SecurityContext guard(server, *snapshot);
            *made = make_unique_file(folder);
        },
        [this, made](std::string& answer) { stou_named(*made, !made->empty(), answer); }, answer);
}

void Session::stou_named(const std::string& name, bool created, std::string& answer)
{
    if (name.empty()) {
        answer = "501 Cannot STOU. Error creating unique file";
        return ArmFailedTransfer(answer, true);
    }
    std::string path;
    bool inside = false;
    try {
        c_.FileName = name;
        path = ResolveClientPath(c_.FDirectory, name);
        inside = PathInsideHome(path);
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot STOU. ") + e.what();
        return ArmFailedTransfer(answer, true);
    }
    ask_validate(S().OnValidatePut, std::move(path), inside,
                 [this, name, created](const std::string& path, bool allowed, std::exception_ptr error,
                                       std::string& answer) {
                     try {
                         if (error) std::rethrow_exception(error);
                         if (!allowed) {
                             answer = "501 Permission Denied";
                             if (created) {
                                 const std::string full = ResolveClientPath(c_.FDirectory, name);
                                 SecurityContext guard(*this);
                                 ::unlink(full.c_str());
                             }
                         } else if (claim_upload_target(path, answer)) {
                             c_.FilePath = path;
                             prepare_receive();
                             answer = "150 Opening data connection for " + name + ".";
                         }
                     } catch (const std::exception& e) {
                         answer = std::string("501 Cannot STOU. ") + e.what();
                     }
                     ArmFailedTransfer(answer, true);
                 },
                 answer);
}

void Session::cmd_retr(std::string& params, std::string& answer)
{
    c_.CurCmdType = cmd::RETR;
    // The running transfer keeps its stream, its data connection and its final reply.
    if (TransferBusy()) {
        answer = std::string("501 Cannot RETR. ") + kStillRunning;
        return;
    }
    std::string path;
    bool inside = false;
    try {
        c_.HasOpenedFile = false;
        c_.ZStreamState = TZStreamState::ftpZStateNone;
        c_.FileName = slashes(params);
        path = ResolveClientPath(c_.FDirectory, params);
        inside = PathInsideHome(path);
    } catch (const std::exception& e) {
        answer = std::string("501 Cannot RETR. ") + e.what();
        ArmFailedTransfer(answer, false);
        return;
    }
    // The hook may wait for a file that is still arriving.
    ask_validate(S().OnValidateGet, std::move(path), inside,
                 [this, params](const std::string& path, bool allowed, std::exception_ptr error, std::string& answer) {
                     try {
                         if (error) std::rethrow_exception(error);
                         if (!allowed) {
                             answer = "500 Cannot RETR.";
                         } else {
                             c_.FilePath = path;
                             answer = "150 Opening data connection for " + params + ".";
                             bool delayed = false;
                             if (S().OnGetProcessing) S().OnGetProcessing(S(), c_, delayed);
                             if (!delayed) DoStartSendData(answer);
                         }
                     } catch (const std::exception& e) {
                         answer = std::string("501 Cannot RETR. ") + e.what();
                     }
                     ArmFailedTransfer(answer, false);
                 },
                 answer);
}

void Session::ask_validate(const TFtpSrvValidateEvent& hook, std::string path, bool preset, ValidatedThen then,
                           std::string& answer)
{
    // The hook may change the path before it answers or defers; the rest of the command uses it.
    auto shared_path = std::make_shared<std::string>(std::move(path));
    AskHook(
        [this, &hook, shared_path](HookOutcome& o) {
            if (hook) hook(S(), c_, *shared_path, o.allowed);
        },
        {preset, {}},
        [shared_path, then = std::move(then)](HookOutcome& o, std::exception_ptr error, std::string& answer) {
            then(*shared_path, o.allowed, error, answer);
        },
        answer);
}

}  // namespace korvel::ftp::engine
