#pragma once
// The shared lists the policy handlers consult (owned by the program, which creates them before
// the handlers and frees them after the engine they are assigned to has stopped), and the two
// log-line rules every handler shares.

#include <string>

namespace korvel::settings { class TSettings; }
namespace korvel::accounts { class AccountStore; }
namespace korvel::protection { class TAutoBanRecord; class TDomainRecord; }
namespace korvel::logging { class Statistics; class TSpecialFile; }

namespace korvel::ftp::policy {

class Tftptransferlist;
class TChecksumCache;

struct SharedLists {
    settings::TSettings& settings;
    accounts::AccountStore& accounts;
    protection::TAutoBanRecord& autoban;
    protection::TDomainRecord& aliases;
    logging::Statistics& statistics;
    Tftptransferlist& transfers;
    logging::TSpecialFile& monitored;   // the monitored files
    TChecksumCache& checksums;
};

// "<host>> <client key>": the start of a session's log lines (the host the client announced,
// empty when none).
std::string session_prefix(accounts::AccountStore& accounts, const std::string& key);

// "<host>> <client key>, <user>> ": the start of the lines that name the session's user.
std::string user_prefix(accounts::AccountStore& accounts, const std::string& key, const std::string& user);

// Minor log lines are left out while `log_onlyimportant` is on.
bool minor_lines(const settings::TSettings& settings);

// A missing directory at CWD, or a refused MKD or RMD, counts towards the automatic ban of the
// address (while `autoban` is on and `autoban_mkdir` is above 0). True when this one exceeds
// `autoban_mkdir` within `autoban_minutes`: the address is then banned with `reason`, and the
// caller fails the request with its own text.
bool directory_autoban(const SharedLists& lists, const std::string& address, const std::string& reason);

}  // namespace korvel::ftp::policy
