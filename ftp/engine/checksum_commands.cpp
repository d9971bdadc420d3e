// MD5, XMD5 and XCRC on a session.
//
// A checksum reads the file block by block. Files up to kChecksumInlineLimit bytes are hashed at
// once on the session's loop (a few milliseconds at most); larger ones, and those from the
// engine's MD5UseThreadFileSize on, become the session's worker job so that the loop keeps
// serving its other sessions. The replies are the same either way.

#include "ftp/engine/checksum.hpp"

#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/session_services.hpp"
#include "ftp/engine/site_commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace korvel::ftp::engine {

namespace {

void report_calculated(SessionServices& s, ChecksumKind kind, const std::string& path,
                       const std::string& sum)
{
    TFtpServer& server = s.Server();
    auto& hook = kind == ChecksumKind::Md5 ? server.OnMd5Calculated : server.OnCrcCalculated;
    if (hook) hook(server, s.Client(), path, sum);
}

struct ChecksumJob {
    std::string path;
    ChecksumKind kind = ChecksumKind::Md5;
    std::int64_t start = 0, end = 0;
    std::uint8_t command = 0;  // CurCmdType of the command that started the job
    std::string result;  // OutData: the sum, empty on any failure
};

}  // namespace

void cmd_checksum(SessionServices& s, const std::string& keyword, std::string& params,
                  std::string& answer)
{
    TFtpServer& server = s.Server();
    TFtpCtrlSocket& c = s.Client();
    const bool md5_command = keyword == "MD5";
    const ChecksumKind kind = keyword == "XCRC" ? ChecksumKind::Crc32 : ChecksumKind::Md5;
    c.CurCmdType = md5_command ? cmd::MD5 : kind == ChecksumKind::Crc32 ? cmd::XCRC : cmd::XMD5;
    try {
        c.HashStartPos = 0;
        c.HashEndPos = 0;
        const ChecksumParams args = parse_checksum_params(params, md5_command);
        c.HashStartPos = args.start;
        c.HashEndPos = args.end;
        std::string argument = args.file;
        std::replace(argument.begin(), argument.end(), '\\', '/');

        std::string path = s.ResolveClientPath(c.Directory(), argument);
        bool allowed = s.PathInsideHome(path);
        std::string sum;
        auto& hook = kind == ChecksumKind::Md5 ? server.OnCalculateMd5 : server.OnCalculateCrc;
        if (hook) hook(server, c, path, sum, allowed);
        if (!allowed) {
            answer = "500 Cannot RETR.";
            return;
        }

        if (sum.empty()) {
            std::optional<std::int64_t> size;
            {
                SecurityContext context(s);
                size = checksum_file_size(path);
            }
            if (!size) {
                report_calculated(s, kind, path, "");
                answer = "550 '" + args.file + "': no such file.";
                return;
            }
            const bool threaded = (server.MD5UseThreadFileSize > 0 && *size >= server.MD5UseThreadFileSize) ||
                                  *size > kChecksumInlineLimit;
            if (threaded) {
                if (s.JobRunning()) {
                    answer = checksum_failed_reply(kind, args.file);
                    return;
                }
                auto job = std::make_shared<ChecksumJob>(
                    ChecksumJob{path, kind, c.HashStartPos, c.HashEndPos, c.CurCmdType, {}});
                const bool started = s.StartJob(
                    keyword,
                    [&s, job, snapshot = c.Snapshot()] {
                        // The worker sees the session through a snapshot and its atomics only.
                        std::atomic<std::uint32_t>& last_tick = s.Client().LastTick;
                        SecurityContext context(s.Server(), *snapshot);
                        job->result = compute_checksum(job->path, job->kind, job->start, job->end, [&] {
                                          last_tick = tick_now();
                                          return !s.Terminated();
                                      }).value_or("");
                    },
                    [&s, job, md5_command, params] {
                        std::string reply = job->result.empty()
                                                ? checksum_failed_reply(job->kind, params)
                                                : checksum_reply(md5_command, params, job->result);
                        // The hook reads the command and its range from the session: the job's,
                        // not those of commands handled meanwhile (a refused XMD5, an RNTO).
                        TFtpCtrlSocket& client = s.Client();
                        client.CurCmdType = job->command;
                        client.HashStartPos = job->start;
                        client.HashEndPos = job->end;
                        try {
                            report_calculated(s, job->kind, job->path, job->result);
                        } catch (const std::exception& e) {
                            reply = std::string("550 MD5 SUM failed : '") + e.what() + "'.";
                        }
                        s.SendAnswer(reply);
                    });
                if (!started) {
                    answer = checksum_failed_reply(kind, args.file);
                    return;
                }
                c.AnswerDelayed = true;
                return;
            }
            {
                // At most kChecksumInlineLimit bytes: nothing can abort it meanwhile, and the
                // abort mark an earlier ABOR left behind has nothing to do with this file.
                SecurityContext context(s);
                sum = compute_checksum(path, kind, c.HashStartPos, c.HashEndPos, [&c] {
                          c.LastTick = tick_now();
                          return true;
                      }).value_or("");
            }
            if (!sum.empty()) report_calculated(s, kind, path, sum);
        }
        c.LastTick = tick_now();
        answer = sum.empty() ? checksum_failed_reply(kind, args.file) : checksum_reply(md5_command, args.file, sum);
    } catch (const std::exception& e) {
        c.AnswerDelayed = false;
        answer = std::string("550 MD5 SUM failed : '") + e.what() + "'.";
    }
}

}  // namespace korvel::ftp::engine
