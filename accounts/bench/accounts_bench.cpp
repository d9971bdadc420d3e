// Figures, not a test: what a session pays for the account checks once its login is verified,
// and whether a storm of wrong passwords (hashed on other threads) delays other sessions' checks.
// Build with -DKORVEL_BUILD_BENCH=ON (Release), run accounts_bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.hpp"
#include "common/password_hash.hpp"

using namespace korvel::accounts;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

TFtpUserData make(std::string user, std::string pass)
{
    TFtpUserData a;
    a.user = std::move(user);
    a.pass = std::move(pass);
    a.home = "/srv/" + a.user + "/";
    a.HomeAllos.download = true;
    return a;
}

}  // namespace

int main()
{
    AccountStore store;
    constexpr int kAccounts = 200;
    for (int i = 0; i < kAccounts; ++i) store.addaccount(make("user" + std::to_string(i), "pw" + std::to_string(i)));
    store.addaccount(make("bob", "secret"));

    auto t0 = Clock::now();
    const std::string hash = korvel::common::hash_password("secret");
    std::printf("hash_password:                      %9.0f us\n", micros(Clock::now() - t0));

    t0 = Clock::now();  // a pair never seen: the first verification of a session pays the hash
    const bool first = store.verify_login("bob", "wrong-guess");
    std::printf("verify_login, uncached (%d):         %9.0f us\n", first, micros(Clock::now() - t0));

    constexpr int kChecks = 200000;
    t0 = Clock::now();
    for (int i = 0; i < kChecks; ++i) store.candownload("127.0.0.1:1", "bob", "secret", false, "/srv/bob/f");
    std::printf("candownload after login (cached):   %9.3f us per check (%d accounts)\n",
                micros(Clock::now() - t0) / kChecks, kAccounts + 2);

    // Login storm: two threads hash wrong passwords while this thread times checks of a session.
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 2; ++t)
        storm.emplace_back([&, t] {
            for (long n = 0; !stop; ++n) {
                store.verify_login("bob", "guess" + std::to_string(t) + "-" + std::to_string(n));
                ++wrong;
            }
        });
    std::vector<double> latencies;
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < until) {
        const auto s = Clock::now();
        store.candownload("127.0.0.1:1", "bob", "secret", false, "/srv/bob/f");
        latencies.push_back(micros(Clock::now() - s));
    }
    stop = true;
    for (auto& t : storm) t.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("during a storm of %ld wrong passwords in 2 s: check p50 %.2f us, p99 %.2f us, max %.0f us\n",
                wrong.load(), latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100],
                latencies.back());

    // The file: save and load of the list (passwords already hashed).
    const auto folder = std::filesystem::temp_directory_path() / "accounts-bench";
    std::filesystem::create_directories(folder);
    store.saveaccounts(folder);  // first save writes every section
    t0 = Clock::now();
    store.saveaccounts(folder);
    std::printf("saveaccounts, %d accounts:          %9.0f us\n", store.accountcount(), micros(Clock::now() - t0));
    AccountStore loaded;
    t0 = Clock::now();
    loaded.loadaccounts(folder);
    std::printf("loadaccounts, %d accounts:          %9.0f us\n", loaded.accountcount(), micros(Clock::now() - t0));
    std::filesystem::remove_all(folder);
    return 0;
}
