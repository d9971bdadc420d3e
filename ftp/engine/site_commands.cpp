// ALLO, and the SITE commands that only ask a hook (PSWD, EXEC, MSG) and COMB.

#include "ftp/engine/site_commands.hpp"

#include "ftp/engine/checksum.hpp"
#include "ftp/engine/command_table.hpp"
#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/session_services.hpp"

namespace korvel::ftp::engine {

void cmd_allo(SessionServices& s, std::string& params, std::string& answer)
{
    TFtpServer& server = s.Server();
    TFtpCtrlSocket& c = s.Client();
    c.CurCmdType = cmd::ALLO;
    auto size = std::make_shared<std::string>(params);  // the hook may change it
    // The hook may wait (a quota that needs the size of the home tree, say).
    s.AskHook(
        [&server, &c, size](HookOutcome& o) {
            if (server.OnValidateAllo) server.OnValidateAllo(server, c, *size, o.answer);
        },
        {true, {}},
        [&s, size](HookOutcome& o, std::exception_ptr error, std::string& reply) {
            try {
                if (error) std::rethrow_exception(error);
                if (!o.answer.empty()) {
                    reply = o.answer;
                    return;
                }
                // The free space of the session's folder: statvfs may wait on a slow or network
                // file system, so it is asked on the worker pool.
                const std::string directory = s.ResolveClientPath(s.Client().Directory(), "");
                auto free = std::make_shared<std::int64_t>(-1);
                s.AwaitWork(
                    [free, directory, snapshot = s.Client().Snapshot(), &server = s.Server()] {
                        SecurityContext context(server, *snapshot);
                        *free = free_disk_space(directory);
                    },
                    [&s, size, free](std::string& space_reply) {
                        try {
                            space_reply = allo_reply(*size, *free, s.Server().AlloExtraSpace);
                        } catch (const std::exception&) {
                            space_reply = "501 Invalid size parameter.";
                        }
                    },
                    reply);
            } catch (const std::exception&) {
                reply = "501 Invalid size parameter.";
            }
        },
        answer);
}

void cmd_hook_command(SessionServices& s, std::uint8_t kind, std::string& params, std::string& answer)
{
    TFtpServer& server = s.Server();
    TFtpCtrlSocket& c = s.Client();
    c.CurCmdType = kind;
    const TFtpSrvParamsAnswerEvent* hook = nullptr;
    switch (kind) {
    case cmd::SITE_PSWD: hook = &server.OnSitePaswd; break;
    case cmd::SITE_EXEC: hook = &server.OnSiteExec; break;
    case cmd::SITE_MSG: hook = &server.OnSiteMsg; break;
    default: hook = &server.OnCombine; break;
    }
    std::string preset = kind == cmd::COMB ? "500 'COMB': command not understood." : "550 SITE command failed.";
    auto text = std::make_shared<std::string>(params);
    // The hook may wait (COMB copies files).
    s.AskHook(
        [&server, &c, hook, text](HookOutcome& o) {
            if (*hook) (*hook)(server, c, *text, o.answer);
        },
        {true, std::move(preset)},
        [](HookOutcome& o, std::exception_ptr error, std::string& reply) {
            if (error) std::rethrow_exception(error);
            reply = o.answer;
        },
        answer);
}

}  // namespace korvel::ftp::engine
