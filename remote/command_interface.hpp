#pragma once
// The TCP command interface of the running server: short text commands from the loopback address
// (the console tool KRVLControl is its client).
//
// Wire protocol, per exchange: the client sends the header line "#KRVL" (exact, case-sensitive);
// the server answers "-Invalid header." (and waits for the next header) or "+Ok"; the client sends
// one command line, which the server lower-cases and answers with one line beginning with "+" or
// "-". Exchanges repeat on the same connection until the client closes it; there is no time-out.
// Client lines end with LF (a CR before it is dropped); reply lines end with CR LF.
//
// Limits: a line longer than kMaxLineLength bytes (not counting its CR LF) is read to its end and
// discarded; it then counts as a line that matches nothing ("-Invalid header." or
// "-Unknown command."). At most
// kMaxConnections are open at once, so a flood cannot use up the process's files: a new connection
// beyond them closes the one idle the longest (one with no reply or action under way), so a new
// client such as the console tool is always served.
//
// Threads: one network thread (a one-loop common::net::IoPool; idle connections cost no thread) and
// one action thread that makes the ControlActions calls (see control_actions.hpp). Owned by the program; start() at
// program start, stop() at shutdown, both from the same thread (the controller's); the queries
// below may be called from that thread too.

#include <cstddef>
#include <memory>
#include <string>

namespace korvel::remote {

class ControlActions;

class CommandInterface {
public:
    static constexpr unsigned short kDefaultPort = 60997;
    static constexpr std::size_t kMaxLineLength = 1024;
    static constexpr std::size_t kMaxConnections = 256;

    // `actions` must outlive this object. Port 0 picks a free port (tests).
    explicit CommandInterface(ControlActions& actions, unsigned short port = kDefaultPort,
                              std::string address = "127.0.0.1");
    ~CommandInterface();  // stop()
    CommandInterface(const CommandInterface&) = delete;
    CommandInterface& operator=(const CommandInterface&) = delete;

    // Opens the listener and starts both threads. Throws std::system_error when the port cannot
    // be opened (the program logs it and runs without remote control). Calling it while running
    // does nothing; after stop() it may be called again.
    void start();
    // Closes the listener and every connection and ends both threads. Never throws; idempotent.
    void stop();

    bool active() const;
    // The port actually listened on (useful with port 0); 0 while not active.
    unsigned short local_port() const;
    // Open connections right now (for tests and the status display).
    std::size_t connection_count() const;

    class Impl;  // the listener's state, shared with its threads

private:
    ControlActions& actions_;
    unsigned short port_;
    std::string address_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::remote
