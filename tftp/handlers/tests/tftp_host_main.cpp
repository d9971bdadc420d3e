// For benchmarks and manual runs: the TFTP server with the program's handlers over two folders,
// on loopback, without the rest of the program. Prints "PORT <n>", serves until SIGTERM/SIGINT.
//   tftp_test_host <downloads> <uploads> [port [loops]]

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/net/io_pool.hpp"
#include "settings/settings.hpp"
#include "tftp/handlers/tftp_handlers.hpp"

using namespace korvel;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tftp_test_host <downloads> <uploads> [port [loops]]\n");
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

    settings::TSettings settings;
    settings.tftp_downloads_dir = argv[1];
    settings.tftp_uploads_dir = argv[2];
    settings.log_onlyimportant = true;
    tftp::handlers::TftpHandlers handlers(settings);

    // Loops: as many as asked, or one per core (as the program runs it) without the argument.
    common::net::IoPool pool(argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 0, "tftp");
    tftp::server::TftpServer server(pool.loop(0), [&pool]() -> boost::asio::io_context& { return pool.next(); });
    server.Addr = "127.0.0.1";
    server.Port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0);
    handlers.assign(server);
    server.Start();
    pool.start();
    std::printf("PORT %u\n", static_cast<unsigned>(server.ListenPort()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    pool.stop();
    return 0;
}
