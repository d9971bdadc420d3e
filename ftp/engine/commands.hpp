#pragma once
// The handlers of the engine's own commands, each a free function over the session's services
// (session_services.hpp) that runs on the session's loop and fills `answer` (or sets
// Client().AnswerDelayed and replies later). fill_command_table puts them into the table.

#include <string>

#include "ftp/engine/site_commands.hpp"

namespace korvel::ftp::engine {

class CommandTable;
class SessionServices;

// Every command of the engine, in the order that gives each its CurCmdType.
void fill_command_table(CommandTable& table);

// Login and session-level commands (session_commands.cpp).
void cmd_user(SessionServices& s, std::string& params, std::string& answer);
void cmd_pass(SessionServices& s, std::string& params, std::string& answer);
void cmd_quit(SessionServices& s, std::string& answer);
void cmd_rein(SessionServices& s, std::string& answer);
void cmd_host(SessionServices& s, std::string& params, std::string& answer);
void cmd_syst(SessionServices& s, std::string& answer);
void cmd_noop(SessionServices& s, std::string& params, std::string& answer);
void cmd_clnt(SessionServices& s, std::string& params, std::string& answer);
void cmd_site_zone(SessionServices& s, std::string& answer);
void cmd_lang(SessionServices& s, std::string& params, std::string& answer);
void cmd_opts(SessionServices& s, std::string& params, std::string& answer);
void cmd_feat(SessionServices& s, std::string& answer);
void cmd_over(SessionServices& s, std::string& answer);

// Data connection commands (data_commands.cpp).
void cmd_port(SessionServices& s, std::string& params, std::string& answer);
void cmd_eprt(SessionServices& s, std::string& params, std::string& answer);
void cmd_pasv(SessionServices& s, std::string& answer);
void cmd_epsv(SessionServices& s, std::string& params, std::string& answer);
void cmd_type(SessionServices& s, std::string& params, std::string& answer);
void cmd_stru(SessionServices& s, std::string& params, std::string& answer);
void cmd_mode(SessionServices& s, std::string& params, std::string& answer);
void cmd_rest(SessionServices& s, std::string& params, std::string& answer);
void cmd_abor(SessionServices& s, std::string& answer);

// Path and file commands (file_commands.cpp).
void cmd_cwd(SessionServices& s, std::string& params, std::string& answer);
void cmd_pwd(SessionServices& s, std::string& answer);
void cmd_mkd(SessionServices& s, std::string& params, std::string& answer);
void cmd_rmd(SessionServices& s, std::string& params, std::string& answer);
void cmd_dele(SessionServices& s, std::string& params, std::string& answer);
void cmd_rnfr(SessionServices& s, std::string& params, std::string& answer);
void cmd_rnto(SessionServices& s, std::string& params, std::string& answer);
void cmd_size(SessionServices& s, std::string& params, std::string& answer);
void cmd_mdtm(SessionServices& s, std::string& params, std::string& answer, bool mfmt);
void cmd_stor(SessionServices& s, std::string& params, std::string& answer);
void cmd_appe(SessionServices& s, std::string& params, std::string& answer);
void cmd_stou(SessionServices& s, std::string& params, std::string& answer);
void cmd_retr(SessionServices& s, std::string& params, std::string& answer);

}  // namespace korvel::ftp::engine
