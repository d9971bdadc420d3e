#pragma once
// The program's answers to the engine's transfer hooks: whether a download or an upload may start
// (the account's rights by the area of the mapped path, the automatic ban of addresses that keep
// asking for refused or missing files, the disk quota of the home tree), the name STOU gets, and
// the speed-limited streams of every transfer (tftp_filestream; safe uploads through the upload
// temporary folder while `safefiletransfer` is on).
//
// Refusals throw HookRefusal with the program's text, which the engine puts into the command's
// failure reply: "501 Cannot RETR. File not found", "501 Cannot RETR. Not allowed to download
// file", "501 Cannot STOR. Not allowed to upload files", "501 Cannot STOR. Insufficient disk
// space: only <n> available". Log lines: "<host>> <key>, <user>> Download file <path> (<size>)",
// "... Upload file <path>", "... Get unique filename (<name>)" (always); "... Not allowed to
// download file <path>", "... File not found <path>", "... Not allowed to upload file <path>",
// "... Insufficient disk space: only <n> available" (minor).
//
// Waits: a download of a missing file looks again every 10 ms for up to 5 s, and the quota's walk
// of the home tree runs on the engine's worker pool; either way through the session's deferral
// (the session waits, its loop and every other session go on).
//
// Threads: the hooks run on the session's loop; the shared lists take their own locks.

#include <cstdint>
#include <optional>
#include <string>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

class TransferPolicy {
public:
    explicit TransferPolicy(SharedLists lists);
    TransferPolicy(const TransferPolicy&) = delete;
    TransferPolicy& operator=(const TransferPolicy&) = delete;

    void assign(engine::TFtpServer& server);  // the engine must not be running

    // `allowed` arrives as the engine's home test.
    void OnValidateGet(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                       bool& allowed);  // RETR
    void OnValidatePut(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                       bool& allowed);  // STOR, APPE, STOU
    // STOU: a random number in the session's current directory that names no file yet.
    void OnGetUniqueFileName(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_name);
    void OnGetGetStream(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& file_path,
                        engine::TFileMode mode, engine::TStreamPtr& stream);
    void OnGetPutStream(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& file_path,
                        engine::TFileMode mode, engine::TStreamPtr& stream);
    void OnGetAppendStream(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& file_path,
                           engine::TFileMode mode, engine::TStreamPtr& stream);

private:
    // A refused or missing download: counts towards the address's ban and throws the refusal.
    [[noreturn]] void refuse_download(const engine::TFtpCtrlSocket& client, const std::string& path,
                                      const std::string& reason);
    // True, with the download's log line, when `path` is a file.
    bool allow_download(const engine::TFtpCtrlSocket& client, const std::string& path);
    // The upload's answer once the quota is known (`available`: quota minus the home's usage;
    // nullopt without a quota): true, or a refusal thrown.
    bool decide_upload(const engine::TFtpCtrlSocket& client, const std::string& path, bool may,
                       std::optional<std::int64_t> available);
    engine::TStreamPtr open_stream(const engine::TFtpCtrlSocket& client, const std::string& path,
                                   engine::TFileMode mode, const char* action, bool upload);
    void log(const engine::TFtpCtrlSocket& client, const std::string& text, bool minor);

    SharedLists lists_;
};

}  // namespace korvel::ftp::policy
