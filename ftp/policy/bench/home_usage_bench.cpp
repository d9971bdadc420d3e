// What the quota's walk of a home tree costs: homeusage over 100,000 files in 1,000 folders of
// 100, from the page cache (median of 7 walks) and, when the caches can be dropped (root), cold.
// Prints the figures; not a test.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ftp/policy/home_usage.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double walk_ms(const std::string& home, std::int64_t& total)
{
    const auto start = Clock::now();
    total = korvel::ftp::policy::homeusage(home);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool drop_caches()
{
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    return static_cast<bool>(drop << "3\n" << std::flush);
}

}  // namespace

int main()
{
    const fs::path home = fs::temp_directory_path() / ("korvel_home_usage_" + std::to_string(::getpid()));
    fs::create_directories(home);
    constexpr int kFolders = 1000, kFiles = 100;
    for (int d = 0; d < kFolders; ++d) {
        const fs::path folder = home / ("folder" + std::to_string(d / 50)) / ("sub" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < kFiles; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".bin")) << "0123456789";
    }
    std::int64_t total = 0;
    std::vector<double> warm;
    walk_ms(home.string() + "/", total);  // fills the caches
    for (int i = 0; i < 7; ++i) warm.push_back(walk_ms(home.string() + "/", total));
    std::sort(warm.begin(), warm.end());
    std::printf("homeusage over %d files in %d folders: %lld bytes; warm %.1f ms (median of 7)\n", kFolders * kFiles,
                kFolders, static_cast<long long>(total), warm[3]);
    if (drop_caches()) {
        const double cold = walk_ms(home.string() + "/", total);
        std::printf("cold (caches dropped): %.1f ms\n", cold);
    } else {
        std::printf("cold: not measured (the caches cannot be dropped here)\n");
    }
    fs::remove_all(home);
}
