// The command table, filled once: every verb, its login rule and its handler. A command's
// position is its CurCmdType (the cmd:: constants in hooks.hpp).

#include "ftp/engine/commands.hpp"

#include "ftp/engine/command_table.hpp"
#include "ftp/engine/hooks.hpp"
#include "ftp/engine/session_services.hpp"

namespace korvel::ftp::engine {

namespace {

using WithParams = void (*)(SessionServices&, std::string&, std::string&);
using AnswerOnly = void (*)(SessionServices&, std::string&);

// Fits a handler that takes no keyword to CommandHandler's shape; each instantiation is a plain
// function of its own, one per handler pointer.
template <WithParams F>
void params_handler(SessionServices& s, std::string&, std::string& params, std::string& answer)
{
    F(s, params, answer);
}

// The same for handlers that read neither the keyword nor the parameters, such as PWD and SYST.
template <AnswerOnly F>
void answer_handler(SessionServices& s, std::string&, std::string&, std::string& answer)
{
    F(s, answer);
}

// Binds the listing mode to a kind. SITE DMLSD and XDMLSD share ListingCommand::Mlsd with MLSD but
// pass kinds of their own, and SITE CMLSD and XCMLSD share SiteCmlsd the same way.
CommandHandler listing(ListingCommand command, std::uint8_t kind)
{
    return [command, kind](SessionServices& s, std::string&, std::string& params, std::string& answer) {
        cmd_listing(s, command, kind, params, answer);
    };
}

// The keyword pointer is captured as it stands; every caller here passes a string literal, which
// lives for the whole program.
CommandHandler checksum(const char* keyword)
{
    return [keyword](SessionServices& s, std::string&, std::string& params, std::string& answer) {
        cmd_checksum(s, keyword, params, answer);
    };
}

CommandHandler hook_command(std::uint8_t kind)
{
    return [kind](SessionServices& s, std::string&, std::string& params, std::string& answer) {
        cmd_hook_command(s, kind, params, answer);
    };
}

// A single handler serves MDTM and MFMT, and the flag tells them apart.
CommandHandler mdtm(bool mfmt)
{
    return [mfmt](SessionServices& s, std::string&, std::string& params, std::string& answer) {
        cmd_mdtm(s, params, answer, mfmt);
    };
}

// CDUP runs CWD "..": cmd_cwd takes its parameters by non-const reference, so the literal needs a
// named string first.
void cmd_cdup(SessionServices& s, std::string& answer)
{
    std::string up = "..";
    cmd_cwd(s, up, answer);
}

}  // namespace

// Each add returns the next position, so the order of these calls sets every command's CurCmdType.
// Moving or inserting a line shifts the kind of every command after it.
void fill_command_table(CommandTable& t)
{
    using L = LoginRule;
    t.add("PORT", L::login, params_handler<cmd_port>);
    t.add("STOR", L::login, params_handler<cmd_stor>);
    t.add("RETR", L::login, params_handler<cmd_retr>);
    t.add("CWD", L::login, params_handler<cmd_cwd>);
    // XPWD and PWD share one handler but hold positions 4 and 5, so the stored kind tells which of
    // them was sent.
    t.add("XPWD", L::login, answer_handler<cmd_pwd>);
    t.add("PWD", L::login, answer_handler<cmd_pwd>);
    // USER is allowed in every state; PASS checks the state in its own handler.
    t.add("USER", L::none, params_handler<cmd_user>);
    t.add("PASS", L::own, params_handler<cmd_pass>);
    t.add("LIST", L::login, listing(ListingCommand::List, cmd::LIST));
    t.add("NLST", L::login, listing(ListingCommand::Nlst, cmd::NLST));
    t.add("TYPE", L::login, params_handler<cmd_type>);
    t.add("SYST", L::login, answer_handler<cmd_syst>);
    t.add("QUIT", L::none, answer_handler<cmd_quit>);
    t.add("DELE", L::login, params_handler<cmd_dele>);
    t.add("SIZE", L::login, params_handler<cmd_size>);
    t.add("REST", L::login, params_handler<cmd_rest>);
    t.add("RNFR", L::login, params_handler<cmd_rnfr>);
    t.add("RNTO", L::login, params_handler<cmd_rnto>);
    t.add("MKD", L::login, params_handler<cmd_mkd>);
    t.add("RMD", L::login, params_handler<cmd_rmd>);
    // ABOR is allowed in every state, like USER, QUIT, NOOP, STRU, OVER and REIN.
    t.add("ABOR", L::none, answer_handler<cmd_abor>);
    t.add("PASV", L::login, answer_handler<cmd_pasv>);
    t.add("NOOP", L::none, params_handler<cmd_noop>);
    t.add("CDUP", L::login, answer_handler<cmd_cdup>);
    t.add("APPE", L::login, params_handler<cmd_appe>);
    t.add("STRU", L::none, params_handler<cmd_stru>);
    // XMKD and XRMD reuse the handlers of MKD and RMD at positions of their own.
    t.add("XMKD", L::login, params_handler<cmd_mkd>);
    t.add("XRMD", L::login, params_handler<cmd_rmd>);
    t.add("MDTM", L::login, mdtm(false));
    t.add("MODE", L::login, params_handler<cmd_mode>);
    t.add("OVER", L::none, answer_handler<cmd_over>);
    t.add("STOU", L::login, params_handler<cmd_stou>);
    t.add("FEAT", L::login, answer_handler<cmd_feat>);
    t.add("MLST", L::login, params_handler<cmd_mlst>);
    t.add("MLSD", L::login, listing(ListingCommand::Mlsd, cmd::MLSD));
    t.add("MFMT", L::login, mdtm(true));
    t.add("MD5", L::login, checksum("MD5"));
    t.add("XCRC", L::login, checksum("XCRC"));
    t.add("XMD5", L::login, checksum("XMD5"));
    t.add("ALLO", L::login, params_handler<cmd_allo>);
    t.add("CLNT", L::login, params_handler<cmd_clnt>);
    t.add("OPTS", L::login, params_handler<cmd_opts>);
    // The SITE verbs match the keyword that split_command builds: "SITE", a space, then the
    // upper-cased next word.
    t.add("SITE PSWD", L::login, hook_command(cmd::SITE_PSWD));
    t.add("SITE EXEC", L::login, hook_command(cmd::SITE_EXEC));
    t.add("SITE INDEX", L::login, listing(ListingCommand::SiteIndex, cmd::SITE_INDEX));
    t.add("SITE ZONE", L::login, answer_handler<cmd_site_zone>);
    t.add("SITE MSG", L::login, hook_command(cmd::SITE_MSG));
    t.add("SITE CMLSD", L::login, listing(ListingCommand::SiteCmlsd, cmd::SITE_CMLSD));
    t.add("SITE DMLSD", L::login, listing(ListingCommand::Mlsd, cmd::SITE_DMLSD));
    t.add("COMB", L::login, hook_command(cmd::COMB));
    t.add("XCMLSD", L::login, listing(ListingCommand::SiteCmlsd, cmd::XCMLSD));
    t.add("XDMLSD", L::login, listing(ListingCommand::Mlsd, cmd::XDMLSD));
    // HOST, like PASS, checks the login state in its handler.
    t.add("HOST", L::own, params_handler<cmd_host>);
    t.add("REIN", L::none, answer_handler<cmd_rein>);
    t.add("LANG", L::login, params_handler<cmd_lang>);
    // Beyond the classic table: RFC 2428's commands, which IPv6 clients need and which curl, rclone
    // and tnftp try first on every transfer.
    t.add("EPSV", L::login, params_handler<cmd_epsv>);
    // EPRT takes position 56, so 57 of the 65 slots are in use when this returns.
    t.add("EPRT", L::login, params_handler<cmd_eprt>);
}

}  // namespace korvel::ftp::engine
