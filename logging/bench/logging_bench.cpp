// Throughput of the log buffers under contention, of one drain tick with view and file, and of a
// statistics counter. Prints the figures; not a test.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "logging/log_buffer.hpp"
#include "logging/log_drain.hpp"
#include "logging/statistics.hpp"

using namespace korvel::logging;
using Clock = std::chrono::steady_clock;

int main()
{
    constexpr int kLines = 1000000;
    // Each run uses a fresh list; after its first 32 lines every add takes the full-buffer path,
    // which swaps out and frees the oldest line.
    for (const int threads : {1, 4}) {
        Tftploglist list;
        const auto start = Clock::now();
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&list] {
                for (int i = 0; i < kLines; ++i)
                    list.add("> 192.168.100.200:54321, someuser> Downloaded /some/path/file.bin");
            });
        for (auto& writer : writers) writer.join();
        // Wall time over all lines of all threads: with 4 threads the divisor is 4000000, so the
        // figure is per line, not per thread.
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          (double(kLines) * threads);
        std::printf("add, %d thread(s): %.0f ns wall time per line\n", threads, ns);
    }
    {
        const auto folder = std::filesystem::temp_directory_path() / "korvel-logging-bench";
        Tftploglist list;
        LogDrain drain(list);
        LogSettingsSnapshot settings;
        settings.logtofile = true;
        settings.logfile = (folder / "FTPLog.txt").string();
        // A set sink, even one that does nothing, makes tick colour every line, so colouring is in
        // the measured time.
        drain.set_view_sink([](const LogViewLine&) {});
        constexpr int kTicks = 300;
        const auto start = Clock::now();
        for (int k = 0; k < kTicks; ++k) {
            // 32 lines fill the buffer exactly, so none is dropped before the tick drains them.
            for (int i = 0; i < 32; ++i) list.add("> 192.168.100.200:54321, someuser> Downloaded /x");
            drain.tick(settings);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kTicks;
        std::printf("drain tick of 32 lines to view and file: %.0f us\n", us);
        // log_fileperday defaults to true, so the file written is a dated one in this folder;
        // removing the folder removes it.
        std::filesystem::remove_all(folder);
    }
    {
        Statistics stats;
        const auto start = Clock::now();
        for (int i = 0; i < kLines; ++i) stats.stats_addbytesread(100);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
        std::printf("stats_addbytesread: %.0f ns\n", ns);
    }
}
