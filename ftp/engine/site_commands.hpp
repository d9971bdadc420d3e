#pragma once
// Handlers of the listing, checksum, space and SITE hook commands (put into the command table by
// fill_command_table, commands.hpp). Each runs on the session's
// loop; long work (listings, checksums of large files) goes to the session's worker job and the
// reply follows from the job's completion.

#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/engine/dir_listing.hpp"

namespace korvel::ftp::engine {

class SessionServices;

// LIST, NLST, MLSD, SITE DMLSD, XDMLSD, SITE CMLSD, XCMLSD, SITE INDEX (`kind` is the CurCmdType).
void cmd_listing(SessionServices& s, ListingCommand command, std::uint8_t kind, std::string& params,
                 std::string& answer);
void cmd_mlst(SessionServices& s, std::string& params, std::string& answer);

// MD5, XMD5, XCRC (`keyword` is the command name, which names the worker job too).
void cmd_checksum(SessionServices& s, const std::string& keyword, std::string& params,
                  std::string& answer);

void cmd_allo(SessionServices& s, std::string& params, std::string& answer);
// SITE PSWD, SITE EXEC, SITE MSG and COMB: the hook's answer, or the preset.
void cmd_hook_command(SessionServices& s, std::uint8_t kind, std::string& params, std::string& answer);

}  // namespace korvel::ftp::engine
