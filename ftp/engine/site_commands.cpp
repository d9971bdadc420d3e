// ALLO, the SITE commands that only ask a hook (PSWD, EXEC, MSG) and COMB, and the installation of
// every listing, checksum and SITE handler into the command table.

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
        [&s, size](HookOutcome& o, std::exception_ptr error, std::string& answer) {
            try {
                if (error) std::rethrow_exception(error);
                if (!o.answer.empty()) {
                    answer = o.answer;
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
                    [&s, size, free](std::string& answer) {
                        try {
                            answer = allo_reply(*size, *free, s.Server().AlloExtraSpace);
                        } catch (const std::exception&) {
                            answer = "501 Invalid size parameter.";
                        }
                    },
                    answer);
            } catch (const std::exception&) {
                answer = "501 Invalid size parameter.";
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
        [](HookOutcome& o, std::exception_ptr error, std::string& answer) {
            if (error) std::rethrow_exception(error);
            answer = o.answer;
        },
        answer);
}

void register_engine_ii_commands(CommandTable& table)
{
    const auto listing = [](ListingCommand command, std::uint8_t kind) -> CommandHandler {
        return [command, kind](SessionServices& s, std::string&, std::string& params, std::string& answer) {
            cmd_listing(s, command, kind, params, answer);
        };
    };
    table.set_handler("LIST", listing(ListingCommand::List, cmd::LIST));
    table.set_handler("NLST", listing(ListingCommand::Nlst, cmd::NLST));
    table.set_handler("MLSD", listing(ListingCommand::Mlsd, cmd::MLSD));
    table.set_handler("SITE DMLSD", listing(ListingCommand::Mlsd, cmd::SITE_DMLSD));
    table.set_handler("XDMLSD", listing(ListingCommand::Mlsd, cmd::XDMLSD));
    table.set_handler("SITE CMLSD", listing(ListingCommand::SiteCmlsd, cmd::SITE_CMLSD));
    table.set_handler("XCMLSD", listing(ListingCommand::SiteCmlsd, cmd::XCMLSD));
    table.set_handler("SITE INDEX", listing(ListingCommand::SiteIndex, cmd::SITE_INDEX));
    table.set_handler("MLST", [](SessionServices& s, std::string&, std::string& params, std::string& answer) {
        cmd_mlst(s, params, answer);
    });

    const auto checksum = [](const char* keyword) -> CommandHandler {
        return [keyword](SessionServices& s, std::string&, std::string& params, std::string& answer) {
            cmd_checksum(s, keyword, params, answer);
        };
    };
    table.set_handler("MD5", checksum("MD5"));
    table.set_handler("XMD5", checksum("XMD5"));
    table.set_handler("XCRC", checksum("XCRC"));

    table.set_handler("ALLO", [](SessionServices& s, std::string&, std::string& params, std::string& answer) {
        cmd_allo(s, params, answer);
    });
    const auto hook_command = [](std::uint8_t kind) -> CommandHandler {
        return [kind](SessionServices& s, std::string&, std::string& params, std::string& answer) {
            cmd_hook_command(s, kind, params, answer);
        };
    };
    table.set_handler("SITE PSWD", hook_command(cmd::SITE_PSWD));
    table.set_handler("SITE EXEC", hook_command(cmd::SITE_EXEC));
    table.set_handler("SITE MSG", hook_command(cmd::SITE_MSG));
    table.set_handler("COMB", hook_command(cmd::COMB));
}

}  // namespace korvel::ftp::engine
