/*
 * Handles DELE, RMD, RNTO, MFMT, MKD, ALLO and COMB for the engine: assign binds each hook to a
 * member, and every checked handler asks operation_allowed through checked, logs through log and
 * refuses by throwing HookRefusal. DELE, ALLO and COMB may finish later through the session's
 * Defer(): DELE polls for the file, while ALLO and COMB run their slow part on the worker pool and
 * write the reply on the session's loop. The deferred work and its completion share their result
 * through a shared_ptr, because both run after the handler has returned.
 */
#include "ftp/policy/file_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "accounts/account_store.hpp"
#include "ftp/engine/hook_deferral.hpp"
#include "common/number_format.hpp"
#include "logging/log_buffer.hpp"
#include "protection/autoban.hpp"
#include "ftp/policy/access_policy.hpp"
#include "ftp/policy/tokens.hpp"

namespace korvel::ftp::policy {

using accounts::AccountStore;
using engine::HookRefusal;
using engine::TFtpCtrlSocket;
using engine::TFtpServer;

namespace {

// The size of combine_files' read buffer: each read takes at most this many bytes, or what is left
// of the part if that is less.
constexpr std::size_t kCombineBlock = 8193;

// A descriptor closed when it goes, unless released.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Hands the descriptor out without closing it, so combine_files can close the target itself
    // and check the result of close.
    int release() { return std::exchange(fd, -1); }
};

// Loops over partial writes and retries a write interrupted by a signal. A write that returns 0
// counts as failure, so the loop cannot spin. A size of 0 returns true without writing.
bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The parameters as the success line shows them: CR as "^", no LF, at most 128 characters.
std::string shown_parameters(std::string_view params)
{
    std::string text;
    for (char ch : params) {
        if (ch == '\r') text += '^';
        else if (ch != '\n') text += ch;
    }
    // Example: 200 characters become the first 126 and "..", 128 in all.
    if (text.size() > 128) text = text.substr(0, 126) + "..";
    return text;
}

}  // namespace

// Uses a strict comparison: with quota 1000 and used 400, 600 is available, so a request of 599
// gets 200 and one of 600 gets 501. When used exceeds the quota, available is negative and any
// request that is not negative gets 501.
std::optional<std::string> quota_allo_reply(std::string_view params, std::int64_t quota, std::int64_t used)
{
    const auto size = common::parse_integer(params);
    if (!size) return std::nullopt;
    const std::int64_t available = quota - used;
    // Compared, not subtracted: a huge or negative request cannot overflow.
    if (available > *size)
        return "200 ALLO Ok: " + common::formatsize(available) + " available";
    return "501 Insufficient disk space: only " + common::formatsize(available) + " available";
}

// The parts are split from the whole text, not from what follows the target, so the target's word
// is among them.
CombineRequest parse_combine(std::string_view params)
{
    return {nexttoken(params, std::string_view(" \r\n", 3)).token, split_words(params, kWordSeparators)};
}

// Example: the parts a b, x"y and z give "a b","x""y",z.
std::string comma_text(const std::vector<std::string>& parts)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) text += ',';
        const std::string& part = parts[i];
        if (part.find_first_of(" ,\"") == std::string::npos) {
            text += part;
            continue;
        }
        text += '"';
        for (char ch : part) text += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        text += '"';
    }
    return text;
}

bool combine_files(const std::string& target, const std::vector<std::string>& parts)
{
    // The target is truncated before any part is opened, so a part naming the target has size 0
    // when opened and adds nothing.
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd < 0) return false;
    std::vector<char> block(kCombineBlock);
    for (const std::string& part : parts) {
        // An empty part (unreachable when resolved) gets -1 and fails the whole combine.
        // O_NONBLOCK keeps the open of a FIFO from blocking, and the S_ISREG test then rejects it.
        const Descriptor in(part.empty() ? -1 : ::open(part.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (in.fd < 0 || ::fstat(in.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
        // The copy is bounded by the size at open. A read of 0 (the file shrank) ends this part
        // and moves on to the next one.
        for (auto left = static_cast<std::int64_t>(info.st_size); left > 0;) {
            const ssize_t n = ::read(in.fd, block.data(), std::min<std::size_t>(block.size(), static_cast<std::size_t>(left)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            if (!write_all(out.fd, block.data(), static_cast<std::size_t>(n))) return false;
            left -= n;
        }
    }
    // The last write may only fail at close (a full disk on a network file system).
    return ::close(out.release()) == 0;
}

FileOperations::FileOperations(SharedLists lists) : lists_(lists) {}

// The lambdas capture this, so this object must outlive the server's use of the hooks.
void FileOperations::assign(TFtpServer& server)
{
    server.OnValidateDele = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateDele(s, c, p, a);
    };
    server.OnValidateRmd = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateRmd(s, c, p, a);
    };
    server.OnValidateRnTo = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateRnTo(s, c, p, a);
    };
    server.OnValidateMfmt = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, bool& a) {
        OnValidateMfmt(s, c, p, a);
    };
    server.OnMakeDirectory = [this](TFtpServer& s, TFtpCtrlSocket& c, const std::string& d, bool& a) {
        OnMakeDirectory(s, c, d, a);
    };
    server.OnValidateAllo = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& a) {
        OnValidateAllo(s, c, p, a);
    };
    server.OnCombine = [this](TFtpServer& s, TFtpCtrlSocket& c, std::string& p, std::string& a) {
        OnCombine(s, c, p, a);
    };
}

// Minor lines are written only when the settings enable them; other lines are always written.
void FileOperations::log(const TFtpCtrlSocket& client, const std::string& text, bool minor)
{
    if (minor && !minor_lines(lists_.settings)) return;
    logging::addsystemlog(user_prefix(lists_.accounts, client.ClientKey(), client.UserName()) + text);
}

bool FileOperations::checked(TFtpCtrlSocket& client, const std::string& path, bool preset, std::string_view action,
                             AccessCheck check, LastLink last)
{
    return operation_allowed(lists_.accounts, client, path, preset, action, check, last);
}

void FileOperations::refuse_directory_change(TFtpCtrlSocket& client, const std::string& path,
                                             const std::string& refusal, const std::string& failure)
{
    // The auto-ban test runs before the log line. Its result picks the refusal text: the refusal
    // with the path when this refusal banned the address, the plain failure text otherwise.
    const bool banned = directory_autoban(lists_, client.PeerAddr(), "Autoban: " + refusal + path);
    log(client, refusal + path, true);
    throw HookRefusal(banned ? refusal + path : failure);
}

void FileOperations::OnValidateDele(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // LastLink::entry makes the check apply to a link itself, not to what it points at, since DELE
    // removes the entry.
    if (!checked(client, file_path, allowed, "DELETE", &AccountStore::candeletefile, LastLink::entry)) {
        log(client, "Not allowed to delete file " + file_path, true);
        throw HookRefusal("Not allowed to delete file");
    }
    const auto exists = [path = file_path] {
        struct stat info {};
        // lstat, so a dangling link still counts as present and can be deleted.
        return ::lstat(path.c_str(), &info) == 0;
    };
    // Captures the path by value, because finish may run after the wait, once this handler has
    // returned.
    const auto finish = [this, path = file_path](bool found, TFtpCtrlSocket& session) {
        if (!found) {
            log(session, "Cannot delete file, File not found " + path, true);
            throw HookRefusal("File not found");
        }
        log(session, "Delete file " + path, false);  // Allowed stays as the engine set it
    };
    if (exists()) return finish(true, client);
    // A file that is not there yet may still be arriving: look again every 10 ms for 5 s.
    client.Defer().wait_for(exists, std::chrono::milliseconds(5000), std::chrono::milliseconds(10),
                            [finish](bool found, TFtpCtrlSocket& session, engine::HookOutcome&) {
                                // The outcome is left untouched, so allowed keeps the value the
                                // engine gave it.
                                finish(found, session);
                            });
}

void FileOperations::OnValidateRmd(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    if (!checked(client, file_path, allowed, "RMDIR", &AccountStore::candeletedirectory, LastLink::entry))
        refuse_directory_change(client, file_path, "Not allowed to remove directory ",
                                "Not allowed to remove directory");
    // refuse_directory_change never returns, so this line is reached only when the check passed.
    allowed = true;
    log(client, "Remove directory " + file_path, false);
}

void FileOperations::OnValidateRnTo(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    if (!checked(client, file_path, allowed, "RENAME", &AccountStore::canrename, LastLink::entry)) {
        log(client, "Not allowed to rename " + file_path, true);
        throw HookRefusal("Not allowed to rename");
    }
    allowed = true;
    log(client, "Rename " + file_path, false);
}

void FileOperations::OnValidateMfmt(TFtpServer&, TFtpCtrlSocket& client, std::string& file_path, bool& allowed)
{
    // Changing a file's time needs the rename right; the client entry shows MFMT, then RENAME.
    if (!checked(client, file_path, allowed, "MFMT", &AccountStore::canrename, LastLink::follow)) {
        log(client, "Not allowed to modify " + file_path, true);
        throw HookRefusal("Not allowed to modify");
    }
    allowed = true;
    log(client, "Modify file attributes " + file_path, false);
}

void FileOperations::OnMakeDirectory(TFtpServer&, TFtpCtrlSocket& client, const std::string& directory,
                                     bool& allowed)
{
    if (!checked(client, directory, allowed, "MKDIR", &AccountStore::canmakedirectory, LastLink::entry))
        refuse_directory_change(client, directory, "Not allowed to make directory ",
                                "Not allowed to make directory ");  // the trailing blank is the system's text
    allowed = true;
    // A directory made takes back one refusal of the address.
    lists_.autoban.removedirrecord(client.PeerAddr());
    log(client, "Make directory " + directory, false);
}

void FileOperations::OnValidateAllo(TFtpServer&, TFtpCtrlSocket& client, std::string& params, std::string& answer)
{
    // Only after a transfer into the home tree: virtual directories outside it never count.
    if (!client.FilePath.starts_with(client.HomeDir())) return;
    auto& accounts = lists_.accounts;
    // Because params is validated here and captured unchanged, the optional dereferenced in the
    // completion always holds a value.
    if (!common::parse_integer(params)) {
        log(client, "ALLO size parameter bad (" + params + ")", false);
        answer = "501 Required size parameter bad or missing";
        return;
    }
    const std::int64_t quota = accounts.getdiskquota(client.UserName(), client.PassWord());
    // Without a quota the engine's own free-space check answers.
    if (quota <= 0) return;
    // The walk of the home tree runs on the worker pool; the answer comes on the session's loop.
    auto used = std::make_shared<std::int64_t>(0);
    client.Defer().after_work([home = client.HomeDir(), used] { *used = homeusage(home); },
                              [this, params, quota, used](TFtpCtrlSocket& session, engine::HookOutcome& outcome) {
                                  outcome.answer = *quota_allo_reply(params, quota, *used);
                                  // substr(4) drops the "501 " code, so the log line holds only
                                  // the text.
                                  if (outcome.answer.starts_with("501")) log(session, outcome.answer.substr(4), false);
                              });
}

void FileOperations::OnCombine(TFtpServer&, TFtpCtrlSocket& client, std::string& params, std::string& answer)
{
    auto& accounts = lists_.accounts;
    const std::string key = client.ClientKey();
    // The client action is set before parsing, so even a malformed COMB shows up as COMB.
    accounts.setclientaction(key, "COMB", client.Directory());
    const CombineRequest request = parse_combine(params);
    // This line always goes to the system log, whatever the minor-lines setting.
    logging::addsystemlog("debug_COMBINE: params = \"" + comma_text(request.parts) + "\"");
    if (request.target.empty() || request.parts.empty()) {
        log(client, "Can not combine " + params, false);
        answer = "501 Can't combine files";
        return;
    }
    // Every name resolves like any other of the session: from its current directory, mapped and
    // confined. A name outside the tree fails the whole command.
    const std::string& home = client.HomeDir();
    // Captures by reference. It is used only before the deferral, while client and the account
    // store are still in scope. Backslashes become slashes before the join.
    const auto resolve = [&](std::string name) {
        std::replace(name.begin(), name.end(), '\\', '/');
        return CheckForVirtualDirs(accounts, client.UserName(), client.PassWord(),
                                   join_session_path(client.Directory(), name, home), home);
    };
    const ResolvedPath target = resolve(request.target);
    if (!target.reachable() ||
        !accounts.canupload(key, client.UserName(), client.PassWord(), target.invirtual(), target.path)) {
        answer = "501 Can't combine files";
        return;
    }
    // A part outside the tree, or an empty word, is as missing as a file that does not exist:
    // combining stops there.
    std::vector<std::string> parts;
    for (const std::string& part : request.parts) {
        // An empty word maps to a default ResolvedPath, which is unreachable, and so becomes an
        // empty string that combine_files rejects.
        const ResolvedPath resolved = part.empty() ? ResolvedPath{} : resolve(part);
        parts.push_back(resolved.reachable() ? resolved.path : std::string());
    }
    // The copying runs on the worker pool; the answer comes on the session's loop.
    auto done = std::make_shared<bool>(false);
    // The target and the resolved parts are moved into the work by value, and the completion reads
    // only the shared flag and its own copies.
    client.Defer().after_work(
        [target = target.path, parts = std::move(parts), done] { *done = combine_files(target, parts); },
        [this, params, target = target.path, done](TFtpCtrlSocket& session, engine::HookOutcome& outcome) {
            if (!*done) {
                log(session, "Failed to combine " + params, false);
                outcome.answer = "501 Failed to combine files";
                return;
            }
            // The parameters are logged in their shown form, with CR as "^" and cut to 128
            // characters.
            log(session, "Files combined to " + target + " (" + shown_parameters(params) + ")", false);
            outcome.answer = "250 Files combined.";
        });
}

}  // namespace korvel::ftp::policy
