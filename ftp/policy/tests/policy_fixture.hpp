#pragma once
// The engine with the session policy on a loopback port, over real shared lists in a temporary
// data folder, and a collector that drains the process-wide log buffers (32 lines each) so that
// no line is lost while a test runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.hpp"
#include "common/test_support/ftp_client.hpp"
#include "common/test_support/temp_folder.hpp"
#include "common/test_support/wait_until.hpp"
#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/checksum_cache.hpp"
#include "ftp/policy/session_policy.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"
#include "protection/autoban.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"

namespace korvel::ftp::policy::test {

using namespace std::chrono_literals;

using common::test_support::DataReply;
using common::test_support::FtpClient;

// `expected` ending in "*" is a prefix; otherwise the whole reply.
inline void expect_reply(const std::string& reply, std::string expected, const std::string& what)
{
    if (!expected.empty() && expected.back() == '*') {
        expected.pop_back();
        EXPECT_TRUE(reply.starts_with(expected)) << what << ": " << reply;
    } else {
        EXPECT_EQ(reply, expected) << what;
    }
}

class LogCollector {
public:
    LogCollector()
    {
        std::string text;
        common::TDateTime time;
        while (logging::takesystemlog(text, time)) {}
        while (logging::takecommlog(text, time)) {}
        thread_ = std::thread([this] {
            while (!stop_) {
                drain();
                std::this_thread::sleep_for(1ms);
            }
            drain();
        });
    }
    ~LogCollector()
    {
        stop_ = true;
        thread_.join();
    }

    std::vector<std::string> system() { std::lock_guard g(m_); return system_; }
    std::vector<std::string> comm() { std::lock_guard g(m_); return comm_; }

    // Waits (at most 5 s) for a system-log line equal to `line`.
    bool wait_system(const std::string& line) { return wait(system_, line); }
    bool wait_comm(const std::string& line) { return wait(comm_, line); }
    bool has_system(const std::string& line) { std::lock_guard g(m_); return contains(system_, line); }
    // Lets every line already added reach the collector.
    void settle() { std::this_thread::sleep_for(50ms); }

private:
    static bool contains(const std::vector<std::string>& v, const std::string& line)
    {
        for (const auto& l : v)
            if (l == line) return true;
        return false;
    }
    bool wait(std::vector<std::string>& v, const std::string& line)
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, 5s, [&] { return contains(v, line); });
    }
    void drain()
    {
        std::string text;
        common::TDateTime time;
        bool any = false;
        while (logging::takesystemlog(text, time)) {
            std::lock_guard g(m_);
            system_.push_back(text);
            any = true;
        }
        while (logging::takecommlog(text, time)) {
            std::lock_guard g(m_);
            comm_.push_back(text);
            any = true;
        }
        if (any) cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> system_, comm_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PolicyOnLoopback : public ::testing::Test {
protected:
    PolicyOnLoopback()
    {
        settings.setmainpath(folder.path().string());
        std::lock_guard g(settings.lock);
        settings.autoban = false;
        settings.log_onlyimportant = false;
        settings.enable_domainaliases = false;
    }
    ~PolicyOnLoopback() override
    {
        server.reset();  // sessions end before the lists they report to
    }

    // An account with a plain password (hashed by addaccount), rights to read its home.
    void add_account(const std::string& user, const std::string& password, const std::string& home,
                     bool enabled = true)
    {
        accounts::TFtpUserData a;
        a.user = user;
        a.pass = password;
        a.home = home;
        a.enabled = enabled;
        std::filesystem::create_directories(home);
        a.HomeAllos.download = a.HomeAllos.changedirectory = true;
        ASSERT_TRUE(accounts.addaccount(a));
    }
    void set_anonymous(bool enabled)
    {
        const int i = accounts.findaccountbyname("Anonymous");
        ASSERT_GE(i, 0);
        accounts::TFtpUserData a;
        ASSERT_TRUE(accounts.getaccount(i, a));
        a.enabled = enabled;
        a.home = (folder.path() / "pub").string();
        std::filesystem::create_directories(a.home);
        ASSERT_TRUE(accounts.modifyaccount(i, a));
    }

    void start()
    {
        server = std::make_unique<engine::TFtpServer>();
        server->Addr = "127.0.0.1";
        server->Port = "0";
        server->EventTimerInterval = 200;
        server->Options.add(engine::ftpsHidePhysicalPath);  // replies show paths from the home root
        policy.assign(*server);
        server->Start();
        port = server->ListenPort();
    }

    // The number of active-client entries of a key, waiting (at most 5 s) for it to become `n`.
    bool wait_entries(const std::string& key, std::size_t n)
    {
        return common::test_support::wait_until([&] {
            std::size_t count = 0;
            for (const auto& c : accounts.clients())
                if (c.addr == key) ++count;
            return count == n;
        });
    }

    common::test_support::TempFolder folder{"korvel_policy"};
    LogCollector log;
    settings::TSettings settings;
    accounts::AccountStore accounts;
    protection::TAutoBanRecord autoban;
    protection::TDomainRecord aliases;
    logging::Statistics statistics;
    Tftptransferlist transfers;
    logging::TSpecialFile monitored;
    TChecksumCache checksums;
    SessionPolicy policy{{settings, accounts, autoban, aliases, statistics, transfers, monitored, checksums}};
    std::unique_ptr<engine::TFtpServer> server;
    std::uint16_t port = 0;
};

}  // namespace korvel::ftp::policy::test
