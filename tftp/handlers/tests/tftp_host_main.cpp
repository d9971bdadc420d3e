// For benchmarks and manual runs: the TFTP server with the program's handlers over two folders,
// on loopback, without the rest of the program. Prints "PORT <n>", serves until SIGTERM/SIGINT.
//   tftp_test_host <downloads> <uploads> [port [loops]]

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>
#include <cstdlib>
#include <string>
#include <thread>

#include "settings/settings.hpp"
#include "tftp/handlers/tftp_handlers.hpp"

using namespace korvel;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: tftp_test_host <downloads> <uploads> [port]\n");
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

    const int count = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    for (int i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<boost::asio::io_context>(1));
        work.push_back(boost::asio::make_work_guard(*loops.back()));
    }
    std::atomic<std::size_t> next{0};
    tftp::server::TftpServer server(*loops[0], [&]() -> boost::asio::io_context& { return *loops[next++ % loops.size()]; });
    server.Addr = "127.0.0.1";
    server.Port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0);
    handlers.assign(server);
    server.Start();
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
    std::printf("PORT %u\n", static_cast<unsigned>(server.ListenPort()));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    work.clear();
    for (auto& thread : threads) thread.join();
    return 0;
}
