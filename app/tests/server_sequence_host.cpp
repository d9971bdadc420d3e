// For the real-client tests: the start sequence and the session policy over a data folder, without
// the rest of the program. Loads FtpSettings.LST, FtpMembers.LST, FtpDomainAliases.LST and the
// statistics from the folder given as the only argument, starts the server, prints "PORT <n>",
// then every system-log line on standard output. SIGTERM or SIGINT: stop, save, exit 0.

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "accounts/account_store.hpp"
#include "app/server_sequence.hpp"
#include "ftp/policy/checksum_cache.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"
#include "protection/autoban.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"

using namespace korvel;

namespace {
void drain_log()
{
    std::string text;
    common::TDateTime time;
    while (logging::takesystemlog(text, time)) std::printf("%s\n", text.c_str());
    while (logging::takecommlog(text, time)) std::printf("COMM %s\n", text.c_str());
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: server_sequence_host <data folder>\n");
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts

    settings::TSettings settings;
    settings.setmainpath(argv[1]);
    settings.loadsettings();
    const std::string folder = settings.getmainpath();
    accounts::AccountStore accounts;
    accounts.loadaccounts(folder);
    protection::TAutoBanRecord autoban;
    protection::TDomainRecord aliases;
    aliases.domainalias_load(folder);
    logging::Statistics statistics;
    statistics.stats_load(folder);
    ftp::policy::Tftptransferlist transfers;
    logging::TSpecialFile monitored;
    monitored.specialfiles_load(folder);
    ftp::policy::TChecksumCache checksums;
    checksums.cacheload(folder);
    app::ServerLists lists{settings, accounts, autoban, aliases, statistics, transfers, monitored, checksums};
    {
        app::ServerSequence sequence(lists);
        try {
            sequence.startftpserver();
        } catch (const std::exception& e) {
            std::printf("START FAILED %s\n", e.what());
            return 1;
        }
        std::printf("PORT %u\n", static_cast<unsigned>(sequence.listen_port()));
        drain_log();
        int ticks = 0;
        for (;;) {
            const timespec wait{0, 5 * 1000 * 1000};  // the log buffers keep 32 lines each
            if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) break;
            drain_log();
            if (++ticks % 400 == 0) app::run_display_tick_duties(lists);
        }
        sequence.stopftpserver();
    }
    accounts.saveaccounts(folder);
    statistics.stats_save(folder);
    aliases.domainalias_save(folder);
    monitored.specialfiles_save(folder);
    checksums.cachesave(folder);
    drain_log();
    return 0;
}
