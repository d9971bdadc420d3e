#pragma once
// The engine in the test's own process, for driving it end to end in tests and benchmarks: it
// accepts one fixed user whose home is a fresh temporary folder (or the one given), listens on
// 127.0.0.1 on a free port, with the program's option set and short timer intervals. Tests
// assign hooks and settings on `server` before start(). Test code only.

#include <memory>
#include <optional>
#include <string>

#include "common/test_support/temp_folder.hpp"
#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/ssl_ftp_server.hpp"

namespace korvel::ftp::engine::testing {

class TestHost {
public:
    // `home` empty: a new temporary folder, removed again when the host goes. `tls`: the engine is
    // a TSslFtpServer with a certificate made for the test (ssl() reaches it; no TLS kinds yet).
    explicit TestHost(std::string home = {}, bool tls = false);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Sets the login hook (unless one is assigned) and starts listening.
    void start();
    std::uint16_t port() const { return server.ListenPort(); }
    // Writes a file below the home folder (creating folders) and reads one back.
    void write_file(const std::string& relative, const std::string& content) const;
    std::string read_file(const std::string& relative) const;
    bool exists(const std::string& relative) const;

private:
    std::optional<common::test_support::TempFolder> own_home_;  // outlives the engine's sessions
    std::unique_ptr<TFtpServer> engine_;

public:
    TFtpServer& server;
    TSslFtpServer& ssl() { return static_cast<TSslFtpServer&>(server); }
    std::string home;            // ends with "/"
    std::string user = "anna";
    std::string password = "secret";
};

}  // namespace korvel::ftp::engine::testing
