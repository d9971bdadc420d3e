#pragma once
// A small host for driving the engine end to end in tests and benchmarks: it accepts one fixed
// user whose home is a fresh temporary folder, listens on 127.0.0.1 on a free port and uses
// short timer intervals. Test code only.

#include <string>

#include "ftp/engine/ftp_server.hpp"

namespace korvel::ftp::engine::testing {

class TestHost {
public:
    // `home` empty: a new temporary folder, removed again when the host goes.
    explicit TestHost(std::string home = {});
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

    TFtpServer server;
    std::string home;            // ends with "/"
    std::string user = "anna";
    std::string password = "secret";

private:
    bool own_home_ = false;
};

}  // namespace korvel::ftp::engine::testing
