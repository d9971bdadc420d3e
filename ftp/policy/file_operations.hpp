#pragma once
// The program's answers to the engine's hooks for the file and directory commands other than
// transfers: DELE, RMD, RNTO, MFMT (and MDTM with a time), MKD, ALLO and COMB. Each checked
// command asks the account's right on the mapped path (an outside path is refused without asking),
// refuses with its own text, which the engine puts into its failure reply, and writes its log
// line; MKD and RMD refusals count towards the automatic ban.
//
// RNFR has no handler: naming the source of a rename needs no right beyond the engine's home test
// (which the path mapping answers); RNTO checks the rename right on the new name.
//
// Threads: every handler runs on the session's network loop. The handlers keep no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/access_policy.hpp"
#include "ftp/policy/home_usage.hpp"
#include "ftp/policy/path_mapping.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

class FileOperations {
public:
    explicit FileOperations(SharedLists lists);
    FileOperations(const FileOperations&) = delete;
    FileOperations& operator=(const FileOperations&) = delete;

    // Assigns the handlers below to the engine's hooks (the engine must not be running).
    void assign(engine::TFtpServer& server);

    // ---- checked operations; `allowed` arrives as the engine's home test ----
    void OnValidateDele(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        bool& allowed);
    void OnValidateRmd(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                       bool& allowed);
    void OnValidateRnTo(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        bool& allowed);
    void OnValidateMfmt(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        bool& allowed);
    void OnMakeDirectory(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& directory,
                         bool& allowed);

    // ALLO against the account's disk quota (only after a transfer into the home tree); an empty
    // answer leaves the engine's own free-space check.
    void OnValidateAllo(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& params,
                        std::string& answer);
    // COMB <target> <parts...>: the parts' contents one after the other into the target.
    void OnCombine(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& params,
                   std::string& answer);

private:
    bool checked(engine::TFtpCtrlSocket& client, const std::string& path, bool preset, std::string_view action,
                 AccessCheck check, LastLink last);  // operation_allowed
    // The refusal of MKD and RMD: the auto-ban test, the minor log line `refusal` + path, and the
    // failure `failure`, or `refusal` + path when this refusal banned the address.
    [[noreturn]] void refuse_directory_change(engine::TFtpCtrlSocket& client, const std::string& path,
                                              const std::string& refusal, const std::string& failure);
    void log(const engine::TFtpCtrlSocket& client, const std::string& text, bool minor);

    SharedLists lists_;
};

// ALLO with a quota: "200 ALLO Ok: <available> available" or "501 Insufficient disk space: only
// <available> available", or nullopt when `params` is no 64-bit integer.
std::optional<std::string> quota_allo_reply(std::string_view params, std::int64_t quota, std::int64_t used);

// COMB's parameters: the target (the first word up to a blank, CR or LF) and the parts (every word
// of the whole text, split at the word separators; the first part is the target's first word).
struct CombineRequest {
    std::string target;
    std::vector<std::string> parts;
};
CombineRequest parse_combine(std::string_view params);
// The parts joined with commas, a part holding a blank, comma or double quote in double quotes.
std::string comma_text(const std::vector<std::string>& parts);

// Appends each part's content to `target`, created empty first; stops at the first part that
// cannot be read (the target keeps what was written so far). A part is copied up to the size it
// had when opened, so a part that is the target itself cannot grow without end.
bool combine_files(const std::string& target, const std::vector<std::string>& parts);

}  // namespace korvel::ftp::policy
