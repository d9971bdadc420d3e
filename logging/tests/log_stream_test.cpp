/*
 * Checks log_line_priority and LogStreamWriter, which writes view lines to a file descriptor
 * either as stamped plain lines or as journal lines prefixed with <priority>. The tests feed the
 * writer through a pipe whose read end does not block, so read_all returns whatever has arrived so
 * far. They cover escaping of CR LF, dropping lines when nobody reads, the notice that counts the
 * losses, and a reader that has closed its end.
 */
#include "logging/log_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace korvel::logging {
namespace {

// Builds a view line with a fixed stamp, which only the plain form prints in front of the text.
LogViewLine line(std::string text)
{
    LogViewLine result;
    result.stamp = "15.12.2013 12:00:00";
    result.text = std::move(text);
    return result;
}

// Both ends of a pipe; the reading end does not wait.
struct Pipe {
    Pipe()
    {
        // O_CLOEXEC keeps both ends out of child processes. The read end is then made
        // non-blocking, so read returns -1 once the pipe is empty and read_all stops instead of
        // waiting.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        // Ends set to -1, as after a test closed one itself, are skipped.
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    std::string read_all()
    {
        std::string text;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    int fds[2] = {-1, -1};
};

TEST(LogLinePriority, FailuresOfTheServerAreErrorsRefusalsOfClientsWarnings)
{
    // The expected values are syslog levels: 3 for the server's own failures, 4 for refused or
    // failed client actions, and 6 for ordinary events, a timeout included.
    const std::pair<const char*, int> cases[] = {
        {"- Server started (Port 21)", 6},
        {"- TCP command interface started (60997).", 6},
        {"- Failed to start server (Port 21): Address already in use", 3},
        {"- Failed to start TCP command interface (60997).", 3},
        {"- Failed to load account list", 3},
        {"- Failed to start Trivial FTP server.", 3},
        {"> 127.0.0.1:5000> Authenticated as ann (/srv/ftp/)", 6},
        {"> 127.0.0.1:5000> Failed to authenticate as ann", 4},
        {"> 127.0.0.1:5000> Not allowed to Connect", 4},
        {"> 127.0.0.1:5000, ann> AutoBan (login)", 4},
        {"> 127.0.0.1:5000> Login refused for Anonymous: no home directory set", 4},
        {"TFTP> 127.0.0.1:5000> Exception on opening file a.bin for download.", 4},
        {"> 127.0.0.1:5000, ann> Timed out", 6},
    };
    for (const auto& [text, priority] : cases) EXPECT_EQ(log_line_priority(text), priority) << text;
}

TEST(LogStreamWriter, PlainLinesCarryTheStampJournalLinesThePriority)
{
    for (const bool journal : {false, true}) {
        Pipe pipe;
        LogStreamWriter writer(pipe.fds[1], journal);
        writer.write(line("- Server started (Port 21)"));
        writer.write(line("- Failed to start TCP command interface (60997)."));
        // A client's CR LF stays inside its line: no forged entry, no forged priority.
        writer.write(line("> 127.0.0.1:5000> Failed to authenticate as x\r\n<0>- Server stopped"));
        // Journal lines drop the stamp and carry the priority, while plain lines keep the stamp;
        // both end with a single LF. The escaped CR LF keeps the injected <0> inside the third
        // line.
        const std::string expected =
            journal ? "<6>- Server started (Port 21)\n"
                      "<3>- Failed to start TCP command interface (60997).\n"
                      "<4>> 127.0.0.1:5000> Failed to authenticate as x\\x0D\\x0A<0>- Server stopped\n"
                    : "15.12.2013 12:00:00 - Server started (Port 21)\n"
                      "15.12.2013 12:00:00 - Failed to start TCP command interface (60997).\n"
                      "15.12.2013 12:00:00 > 127.0.0.1:5000> Failed to authenticate as x\\x0D\\x0A<0>- Server stopped\n";
        EXPECT_EQ(pipe.read_all(), expected) << journal;
    }
}

TEST(LogStreamWriter, AStreamNobodyReadsNeverHoldsTheWriterAndLossesAreCounted)
{
    Pipe pipe;
    LogStreamWriter writer(pipe.fds[1], true);
    const std::string long_text = "- " + std::string(300, 'x');
    // Each line is about 305 bytes, so the 2000 lines make some 600 KB.
    const int total = 2000;  // far beyond what the pipe and the backlog hold together
    for (int i = 0; i < total; ++i) writer.write(line(long_text + " " + std::to_string(i)));
    EXPECT_GT(writer.dropped(), 0u);

    std::string text = pipe.read_all();
    // Once the reader has caught up, one more line is written, and the flush loop then pushes out
    // what is still held back.
    writer.write(line("- after"));
    for (std::string more = "start"; !more.empty(); text += more) {  // the backlog needs several pipefuls
        writer.flush(100);
        more = pipe.read_all();
    }
    // The stream ends with the last numbered line, then the later line, then a priority 4 notice
    // giving the number of dropped lines.
    EXPECT_TRUE(text.ends_with(" " + std::to_string(total - 1) + "\n<6>- after\n<4>- " +
                               std::to_string(writer.dropped()) + " log lines could not be written here\n"));
    // Whole lines only: every line that arrived is one the writer was given.
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // Lines arrive whole or not at all: the 2000 numbered lines plus the later line plus the
    // notice, less those dropped.
    EXPECT_EQ(lines, total + 2 - writer.dropped());
}

TEST(LogStreamWriter, AReaderThatWentAwayEndsTheOutputNotTheProcess)
{
    Pipe pipe;
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    LogStreamWriter writer(pipe.fds[1], false);
    writer.write(line("- Server started (Port 21)"));  // EPIPE, and SIGPIPE is not delivered
    writer.write(line("- Server stopped"));
    // Reaching SUCCEED shows that the writes and the flush after EPIPE returned without ending the
    // process.
    writer.flush(100);
    SUCCEED();
}

}  // namespace
}  // namespace korvel::logging
