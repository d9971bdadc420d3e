/*
 * Tests the command interface end to end over real loopback sockets. A fake ControlActions counts
 * each call and can be made to fail, call back or block, while a small blocking client writes
 * protocol lines and reads the CR LF reply lines. The fixture starts a server on port 0 before
 * each test, and tests reach it through local_port(). A Gate lets a test hold the action thread
 * inside minimize(), so that it can check that other connections, the connection limit and stop()
 * still behave while a call blocks. Client reads give up after 5 s, so a server that never answers
 * fails a test instead of hanging it.
 */
#include "remote/command_interface.hpp"
#include "common/test_support/wait_until.hpp"
#include "remote/control_actions.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::remote {
namespace {

using common::test_support::wait_until;

using namespace std::chrono_literals;

// A gate a fake action can wait on; shared so that a call still waiting after the test's end
// never touches a destroyed fake.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Starts open, so pass() returns at once unless a test has called close() first.
    bool open = true;
    // True only while pass() is inside its wait; this is how a test learns that the action thread
    // has arrived.
    bool waiting = false;
    void close() { std::lock_guard lock(mutex); open = false; }
    void release() { { std::lock_guard lock(mutex); open = true; } changed.notify_all(); }
    // Announces itself through the same condition variable that release() uses, which is why both
    // sides call notify_all. It then blocks until the gate opens or 20 s pass, so a gate that is
    // never released still lets the call return.
    void pass()
    {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait_for(lock, 20s, [this] { return open; });
        waiting = false;
    }
    // False when no call reached pass() within 5 s.
    bool wait_until_waiting()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [this] { return waiting; });
    }
};

// Counters and state are atomics because the action thread writes them while the test thread reads
// them.
class FakeActions : public ControlActions {
public:
    bool is_running() override { return running; }
    void startftpserver() override
    {
        ++starts;
        // The attempt is counted before the throw, so a failed start still raises starts by one.
        if (start_fails) throw std::runtime_error("Could not bind socket");
        running = true;
    }
    void stopftpserver() override { ++stops; running = false; }
    // Holds its own copy of the shared Gate while waiting. minimizes rises only after the gate
    // opens, which tests use to tell when the call has really returned.
    void minimize() override { auto gate = minimize_gate; gate->pass(); ++minimizes; }
    void restore() override { ++restores; }
    void request_exit() override
    {
        // Runs before exit_requested is set, so a test can inspect the socket at the moment the
        // program is asked to end.
        if (on_exit) on_exit();
        exit_requested = true;
    }
    bool get_tftp_enabled() override { return tftp_enabled; }
    void set_tftp_enabled(bool enabled) override { tftp_enabled = enabled; }

    std::atomic<bool> running{false}, start_fails{false}, exit_requested{false}, tftp_enabled{true};
    std::atomic<int> starts{0}, stops{0}, minimizes{0}, restores{0};
    std::shared_ptr<Gate> minimize_gate = std::make_shared<Gate>();
    std::function<void()> on_exit;
};

// A blocking loopback client whose every wait is bounded.
class LineClient {
public:
    explicit LineClient(unsigned short port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "connect");
    }
    ~LineClient() { if (fd_ >= 0) ::close(fd_); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Loops because send() may take only part of the buffer. MSG_NOSIGNAL makes a write to a
    // closed peer fail with an error instead of raising SIGPIPE.
    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    int fd() const { return fd_; }
    void send_line(std::string_view text) { send(std::string(text) + "\r\n"); }

    // The next line with its CR LF, or nothing when the server closed or 5 s passed.
    std::optional<std::string> line()
    {
        // Complete lines already buffered are handed out first, one per call, so several replies
        // that arrived in one recv are not lost. Only then does it read more.
        for (;;) {
            const auto end = input_.find('\n');
            if (end != std::string::npos) {
                std::string result = input_.substr(0, end + 1);
                input_.erase(0, end + 1);
                return result;
            }
            if (!receive(5000)) return std::nullopt;
        }
    }
    // Sends one line and returns the reply without its CR LF ("<none>" when there was none).
    std::string ask(std::string_view text)
    {
        send_line(text);
        auto reply = line();
        if (!reply) return "<none>";
        EXPECT_TRUE(reply->ends_with("\r\n")) << *reply;
        // Cuts the trailing CR and LF. For "+Ok\r\n", find_last_not_of gives 2, so substr(0, 3) is
        // "+Ok". For a bare "\r\n" it gives npos, and npos + 1 wraps to 0, giving the empty
        // string.
        return reply->substr(0, reply->find_last_not_of("\r\n") + 1);
    }
    // True when the server closes the connection within 5 s without sending anything.
    bool closed_silently()
    {
        const auto before = input_.size();
        // Drains everything the server still sends until a timeout or end of stream.
        while (receive(5000)) {}
        // A 5 s timeout without end of stream counts as not closed, and so does any byte that
        // arrived.
        return eof_ && input_.size() == before;
    }

private:
    // A poll timeout or poll error returns false without setting eof_. Only a zero or failed recv
    // marks the stream as ended.
    bool receive(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) { eof_ = true; return false; }
        input_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string input_;
    bool eof_ = false;
};

class CommandInterfaceOnLoopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_.start();
        // A nonzero port shows that the listener is bound and running.
        ASSERT_NE(server_.local_port(), 0);
    }
    LineClient connect() { return LineClient(server_.local_port()); }

    FakeActions actions_;
    // Declared after actions_, so the fake is built first and destroyed last, outliving the server
    // as the constructor requires.
    CommandInterface server_{actions_, 0};
};

TEST_F(CommandInterfaceOnLoopback, HeaderIsExactAndEachExchangeRepeatsOnTheSameConnection)
{
    auto client = connect();
    // The header is case-sensitive, and a trailing blank is not trimmed.
    EXPECT_EQ(client.ask("#krvl"), "-Invalid header.");
    EXPECT_EQ(client.ask("#KRVL "), "-Invalid header.");
    EXPECT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask("start"), "+Started.");
    EXPECT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask("stop"), "+Stopped.");
    // A bare LF ends a line too, and lines sent in one go are answered in order.
    client.send("#KRVL\nSTART\n#KRVL\r\nstart\r\n");
    for (const char* expected : {"+Ok\r\n", "+Started.\r\n", "+Ok\r\n", "-Already running.\r\n"})
        EXPECT_EQ(client.line().value_or("<none>"), expected);
    // Two calls come from "start" and "START". The refused start did not call startftpserver at
    // all.
    EXPECT_EQ(actions_.starts, 2);
    EXPECT_EQ(actions_.stops, 1);
}

TEST_F(CommandInterfaceOnLoopback, EveryCommandAnswersAndActs)
{
    struct Case {
        const char* command;
        bool running_before;
        const char* reply;
        bool running_after;
        int starts, stops;
    };
    const Case cases[] = {
        {"start", false, "+Started.", true, 1, 0},
        {"Start", true, "-Already running.", true, 0, 0},
        {"stop", true, "+Stopped.", false, 0, 1},
        {"STOP", false, "-Already stopped.", false, 0, 0},
        {"minimize", false, "+Minimized.", false, 0, 0},
        {"restore", true, "+Restored.", true, 0, 0},
        {" start", false, "-Unknown command.", false, 0, 0},  // blanks are not trimmed
        {"start ", false, "-Unknown command.", false, 0, 0},
        {"", false, "-Unknown command.", false, 0, 0},
        {"shutdown", false, "-Unknown command.", false, 0, 0},
    };
    auto client = connect();
    for (const auto& c : cases) {
        // Each row sets the state and clears the counters first, so it checks one command on its
        // own.
        actions_.running = c.running_before;
        actions_.starts = actions_.stops = 0;
        ASSERT_EQ(client.ask("#KRVL"), "+Ok");
        EXPECT_EQ(client.ask(c.command), c.reply) << '"' << c.command << '"';
        EXPECT_EQ(actions_.running, c.running_after) << c.command;
        EXPECT_EQ(actions_.starts, c.starts) << c.command;
        EXPECT_EQ(actions_.stops, c.stops) << c.command;
    }
    EXPECT_EQ(actions_.minimizes, 1);
    EXPECT_EQ(actions_.restores, 1);

    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    // Mixed-case TFTP commands match too, since the command line is lower-cased before matching.
    EXPECT_EQ(client.ask("tftp_disable"), "+Disabled from next server start.");
    EXPECT_FALSE(actions_.tftp_enabled);
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask("TFTP_Enable"), "+Enabled for next server start.");
    EXPECT_TRUE(actions_.tftp_enabled);
    EXPECT_FALSE(actions_.exit_requested);
}

TEST_F(CommandInterfaceOnLoopback, ExitRepliesBeforeTheProgramIsAskedToEnd)
{
    auto client = connect();
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    // On loopback a finished write is already in the client's receive queue: when the program is
    // asked to end, the reply must be waiting there.
    std::atomic<int> reply_waiting{-1};
    actions_.on_exit = [&] {
        pollfd p{client.fd(), POLLIN, 0};
        // Polling with a zero timeout gives 1 only if the reply bytes are already readable. The
        // value stays -1 if on_exit never ran.
        reply_waiting = ::poll(&p, 1, 0);
    };
    client.send_line("EXIT");
    EXPECT_TRUE(wait_until([&] { return actions_.exit_requested.load(); }));
    EXPECT_EQ(reply_waiting, 1);
    EXPECT_EQ(client.line().value_or("<none>"), "+Exiting..\r\n");
}

TEST_F(CommandInterfaceOnLoopback, EngineThatCannotStartClosesTheConnectionWithoutReply)
{
    actions_.start_fails = true;
    auto client = connect();
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    client.send_line("start");
    // The throw from startftpserver ends this connection without any reply line.
    EXPECT_TRUE(client.closed_silently());
    EXPECT_EQ(actions_.starts, 1);

    actions_.start_fails = false;
    // A fresh connection works afterwards, so the failure ended neither the listener nor the
    // action thread.
    auto next = connect();
    ASSERT_EQ(next.ask("#KRVL"), "+Ok");
    EXPECT_EQ(next.ask("start"), "+Started.");
}

TEST_F(CommandInterfaceOnLoopback, LongLinesAndGarbageAreRefusedAndTheConnectionStaysUsable)
{
    auto client = connect();
    // At 1 MiB the line is far beyond kMaxLineLength, so the server has to read and discard well
    // past the limit. Although it begins with "#KRVL", it still matches nothing.
    const std::string huge(1 << 20, 'A');
    EXPECT_EQ(client.ask("#KRVL" + huge), "-Invalid header.");
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask("start" + huge), "-Unknown command.");
    EXPECT_EQ(actions_.starts, 0);
    // Exactly at the limit the line is still read whole (and then matches nothing).
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask(std::string(CommandInterface::kMaxLineLength, 'x')), "-Unknown command.");

    std::string garbage;
    // Covers every byte value, with LF replaced by 0 so that all the bytes form a single line.
    for (int i = 0; i < 256; ++i) garbage += static_cast<char>(i == '\n' ? 0 : i);
    EXPECT_EQ(client.ask(garbage), "-Invalid header.");
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    // Bytes outside ASCII that are not valid UTF-8 still get a plain refusal, and the connection
    // stays usable.
    EXPECT_EQ(client.ask("\xC3\x84\xFF\xC3"), "-Unknown command.");
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask("start"), "+Started.");
}

TEST_F(CommandInterfaceOnLoopback, IdleConnectionsAndABlockedActionDoNotStallOthers)
{
    std::vector<std::unique_ptr<LineClient>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<LineClient>(server_.local_port()));
        // Odd-numbered clients leave half a header pending, so the server holds partial input for
        // them.
        if (i % 2) idle.back()->send("#KR");  // half a line, never finished
    }
    // One connection waits inside an action that does not return yet.
    actions_.minimize_gate->close();
    auto blocked = connect();
    ASSERT_EQ(blocked.ask("#KRVL"), "+Ok");
    blocked.send_line("minimize");
    ASSERT_TRUE(actions_.minimize_gate->wait_until_waiting());

    auto client = connect();
    EXPECT_EQ(client.ask("#KRVL"), "+Ok");
    EXPECT_EQ(client.ask("hello"), "-Unknown command.");
    // 202 is 200 idle clients plus blocked plus client. That is below kMaxConnections (256), so no
    // connection was evicted.
    EXPECT_EQ(server_.connection_count(), 202u);

    actions_.minimize_gate->release();
    // The reply held back behind the gate arrives once the gate is released.
    EXPECT_EQ(blocked.line().value_or("<none>"), "+Minimized.\r\n");
}

TEST_F(CommandInterfaceOnLoopback, AtTheLimitTheLongestIdleConnectionMakesRoomForANewClient)
{
    std::vector<std::unique_ptr<LineClient>> clients;
    for (std::size_t i = 0; i < CommandInterface::kMaxConnections; ++i)
        clients.push_back(std::make_unique<LineClient>(server_.local_port()));
    ASSERT_EQ(clients.back()->ask("#KRVL"), "+Ok");  // accepted in order: all are in by now
    EXPECT_EQ(server_.connection_count(), CommandInterface::kMaxConnections);

    // A flood of idle connections does not lock the console tool out.
    LineClient extra(server_.local_port());
    EXPECT_EQ(extra.ask("#KRVL"), "+Ok");
    EXPECT_EQ(extra.ask("hello"), "-Unknown command.");
    // Its connection was the oldest and never spoke, so it is the one closed to admit extra. The
    // count stays at 256: 255 old ones plus extra.
    EXPECT_TRUE(clients.front()->closed_silently());   // connected first, never spoke
    EXPECT_EQ(clients.back()->ask("hello"), "-Unknown command.");  // active ones stay
    EXPECT_EQ(server_.connection_count(), CommandInterface::kMaxConnections);
}

TEST(CommandInterfaceLifecycle, PortInUseThrowsAndStopClosesConnectionsAndRestartWorks)
{
    FakeActions actions;
    CommandInterface first(actions, 0);
    first.start();
    const auto port = first.local_port();
    CommandInterface second(actions, port);
    // The port is already held by first, so start() throws and leaves second inactive.
    EXPECT_THROW(second.start(), std::system_error);
    EXPECT_FALSE(second.active());

    LineClient client(port);
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    first.stop();
    EXPECT_FALSE(first.active());
    // stop() closes a live connection without sending it anything.
    EXPECT_TRUE(client.closed_silently());

    first.start();
    // A restart with port 0 may bind another free port, so the port is read again.
    LineClient again(first.local_port());
    EXPECT_EQ(again.ask("#KRVL"), "+Ok");
}

TEST(CommandInterfaceLifecycle, StopDoesNotHangOnAnActionThatWaitsForTheStoppingThread)
{
    // The fake and the server are on the heap so their lifetimes can be set apart: the server is
    // destroyed while the action waits, and the fake only after the call has returned.
    auto actions = std::make_unique<FakeActions>();
    auto gate = actions->minimize_gate;
    gate->close();
    auto server = std::make_unique<CommandInterface>(*actions, 0);
    server->start();
    LineClient client(server->local_port());
    ASSERT_EQ(client.ask("#KRVL"), "+Ok");
    client.send_line("minimize");
    ASSERT_TRUE(gate->wait_until_waiting());

    const auto began = std::chrono::steady_clock::now();
    server.reset();  // the action only ends after this returns, as when it waits for the controller
    // The 10 s bound sits well above the 2 s that stop() waits for a call in progress.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(client.closed_silently());
    gate->release();
    // The fake is the program's to free: only once the call has returned from it.
    wait_until([&] { return actions->minimizes != 0; });
    EXPECT_EQ(actions->minimizes, 1);
}

// A client nobody here wrote: curl's telnet mode speaks the same text lines.
TEST_F(CommandInterfaceOnLoopback, CurlTelnetClientGetsTheReplies)
{
    // The lower-case first header must be refused. --max-time 3 bounds curl's run, and 2>&1 folds
    // any curl message into the output so that it breaks the equality below.
    const std::string command = "printf '#krvl\\r\\n#KRVL\\r\\nstart\\r\\n#KRVL\\r\\nrestore\\r\\n' | "
                                "curl -s --max-time 3 telnet://127.0.0.1:" +
                                std::to_string(server_.local_port()) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(output, "-Invalid header.\r\n+Ok\r\n+Started.\r\n+Ok\r\n+Restored.\r\n");
    // Shows that the start command sent by curl really reached the fake.
    EXPECT_TRUE(actions_.running);
}

}  // namespace
}  // namespace korvel::remote
