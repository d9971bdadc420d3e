#pragma once
// The engine with the session policy on a loopback port, over real shared lists in a temporary
// data folder, and a collector that drains the process-wide log buffers (32 lines each) so that
// no line is lost while a test runs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.hpp"
#include "common/test_support/temp_folder.hpp"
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

// A blocking control-connection client; every read is bounded by a 10 s receive time-out.
class Client {
public:
    explicit Client(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        key_ = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The client key the server builds for this connection.
    const std::string& key() const { return key_; }
    int fd() const { return fd_; }

    void send(const std::string& line)
    {
        const std::string wire = line + "\r\n";
        ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
    }
    // One line without CR LF; "" when the server closed the connection (or 10 s passed).
    std::string line()
    {
        for (;;) {
            const auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return text;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;  // a child of SITE EXEC ended (SIGCHLD)
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // A whole reply; the lines of a multi-line reply joined with CR LF.
    std::string reply()
    {
        std::string first = line();
        if (first.size() < 4 || first[3] != '-') return first;
        std::string text = first;
        for (;;) {
            std::string next = line();
            text += "\r\n" + next;
            if (next.empty() || next.starts_with(first.substr(0, 3) + " ")) return text;
        }
    }
    std::string command(const std::string& text)
    {
        send(text);
        return reply();
    }
    std::string login(const std::string& user, const std::string& password)
    {
        command("USER " + user);
        return command("PASS " + password);
    }
    // True when the server has closed the connection (waits at most 10 s).
    bool closed_by_server()
    {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    std::string key_;
    std::string buffer_;
};

// What a command on a data connection produced.
struct DataReply {
    std::string opening;  // the reply to the command
    std::string data;     // what came over the data connection (downloads, listings)
    std::string final;    // the reply after the data connection closed; empty when none came
};

// PASV, then `command` over the data connection: sends `upload` and closes when given, else reads
// to the end. Every wait is bounded (10 s).
inline DataReply over_data(Client& c, const std::string& command, const std::string* upload)
{
    DataReply r;
    const std::string pasv = c.command("PASV");
    const auto open = pasv.find('('), close = pasv.find(')');
    if (!pasv.starts_with("227") || open == std::string::npos || close == std::string::npos) {
        r.opening = pasv;
        return r;
    }
    std::vector<int> n;
    std::stringstream fields(pasv.substr(open + 1, close - open - 1));
    for (std::string f; std::getline(fields, f, ',');) n.push_back(std::stoi(f));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(n.at(4) * 256 + n.at(5)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    r.opening = c.command(command);
    if (connected && r.opening.starts_with("150")) {
        if (upload) {
            ::send(fd, upload->data(), upload->size(), MSG_NOSIGNAL);
        } else {
            char chunk[4096];
            for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                r.data.append(chunk, static_cast<std::size_t>(got));
        }
        ::close(fd);
        r.final = c.reply();
    } else {
        ::close(fd);
    }
    return r;
}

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
        const auto until = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            std::size_t count = 0;
            for (const auto& c : accounts.clients())
                if (c.addr == key) ++count;
            if (count == n) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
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
