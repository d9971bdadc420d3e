// The TFTP server over real UDP sockets on loopback, driven packet by packet by a hand-written
// peer: block sizes, the last blocks, retransmission, wrong transfer IDs, repeated packets, block
// number wrap-around, options and windows.

#include <gtest/gtest.h>

#include "tftp/server/tests/server_fixture.hpp"

namespace korvel::tftp::server::test {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return text;
}

// The last block: short, or empty when the file fills its blocks exactly (also an empty file).
TEST_F(ServerOnLoopback, DownloadEndsWithAShortOrEmptyBlock)
{
    for (const std::size_t size : {0u, 1u, 511u, 512u, 1024u, 1500u}) host_.files["f" + std::to_string(size)] = pattern(size);
    start();
    for (const std::size_t size : {0u, 1u, 511u, 512u, 1024u, 1500u}) {
        UdpPeer peer;
        EXPECT_EQ(download(peer, rrq("f" + std::to_string(size))), pattern(size)) << size;
    }
    ASSERT_TRUE(wait_until([&] { return host_.completed().size() == 6; }));
    for (const auto& c : host_.completed()) EXPECT_TRUE(c.success && !c.write) << c.filename;
}

TEST_F(ServerOnLoopback, RefusalsAndBadRequestsGetAnErrorPacketOrSilence)
{
    using namespace std::string_literals;
    start([](TftpServer& s) { s.OnWriteFile = nullptr; });  // writes unassigned: refused
    const struct {
        const char* what;
        Packet packet;
        int code;  // -1: no answer
    } cases[] = {
        {"missing file", rrq("missing"), 1},
        {"write without a handler", wrq("up"), 2},
        {"no NULs", bytes("\0\1name-without-end"s), 4},
        {"mail mode", request(2, "root", "mail"), 4},
        {"unknown mode", request(1, "f", "image"), 4},
        {"unknown opcode", bytes("\0\x11hello\0"s), 4},
        {"ACK of no transfer", ack(1), 5},
        {"oversized request", rrq(std::string(3000, 'x')), 4},
        {"one byte", bytes("\1"s), -1},
        {"an error packet", bytes("\0\5\0\0oops\0"s), -1},
    };
    for (const auto& c : cases) {
        UdpPeer peer;
        peer.send_to(port_, c.packet);
        const auto answer = peer.receive(c.code < 0 ? 300ms : 5000ms);
        if (c.code < 0) {
            EXPECT_FALSE(answer) << c.what;
        } else {
            ASSERT_TRUE(answer) << c.what;
            EXPECT_TRUE(is_error(*answer, static_cast<std::uint16_t>(c.code))) << c.what;
        }
    }
    EXPECT_TRUE(wait_until([&] { return server_->TransferCount() == 0; }));
    EXPECT_TRUE(host_.completed().empty());  // refused requests are not transfers
}

// Nonsense from the transfer's own peer ends the transfer with error 4; the host hears of a failure
// and nothing of an upload is kept.
TEST_F(ServerOnLoopback, BadPacketsInsideATransferEndIt)
{
    using namespace std::string_literals;
    host_.files["f"] = pattern(2000);
    start();
    const struct {
        const char* what;
        bool write;
        Packet packet;
    } cases[] = {
        {"truncated ACK", false, bytes("\0\4\0"s)},
        {"DATA in a read", false, data(1, "x")},
        {"unknown opcode", false, bytes("\0\x42\0\1"s)},
        {"ACK in a write", true, ack(1)},
        {"block larger than blksize", true, data(1, std::string(513, 'x'))},
        {"truncated DATA", true, bytes("\0\3\0"s)},
    };
    for (const auto& c : cases) {
        UdpPeer peer;
        peer.send_to(port_, c.write ? wrq("up") : rrq("f"));
        ASSERT_TRUE(peer.receive()) << c.what;  // DATA 1 or ACK 0
        peer.send(c.packet);
        const auto answer = peer.receive();
        ASSERT_TRUE(answer) << c.what;
        EXPECT_TRUE(is_error(*answer, 4)) << c.what;
    }
    ASSERT_TRUE(wait_until([&] { return server_->TransferCount() == 0 && host_.completed().size() == 6; }));
    for (const auto& c : host_.completed()) EXPECT_FALSE(c.success) << c.filename;
    EXPECT_EQ(host_.discarded, 3);
    EXPECT_EQ(host_.upload("up"), "<none>");
}

// A packet from another port is answered with error 5 and the transfer goes on; a repeated ACK is
// not answered with a second copy of the next block.
TEST_F(ServerOnLoopback, WrongTransferIdAndRepeatedAckLeaveTheTransferAlone)
{
    host_.files["f"] = pattern(1200);
    start([](TftpServer& s) { s.RetransmitTimeout = 3s; });
    UdpPeer peer, stranger;
    peer.send_to(port_, rrq("f"));
    auto block = peer.receive();
    ASSERT_TRUE(block && is_data(*block, 1));

    stranger.send_to(peer.server_port, ack(1));
    const auto refused = stranger.receive();
    ASSERT_TRUE(refused && is_error(*refused, 5));

    peer.send(ack(1));
    block = peer.receive();
    ASSERT_TRUE(block && is_data(*block, 2));
    peer.send(ack(1));  // repeated: must not bring block 2 again
    peer.send(ack(1));
    EXPECT_FALSE(peer.receive(500ms));
    peer.send(ack(2));
    block = peer.receive();
    ASSERT_TRUE(block && is_data(*block, 3));
    EXPECT_EQ(block->size(), 4u + 1200 - 1024);
    peer.send(ack(3));
    ASSERT_TRUE(wait_until([&] { return host_.completed().size() == 1; }));
    EXPECT_TRUE(host_.completed()[0].success);
}

// No ACK: the block comes again after the time-out, then the transfer gives up and is freed.
TEST_F(ServerOnLoopback, LostAckBringsTheBlockAgainThenTheTransferGivesUp)
{
    host_.files["f"] = pattern(100);
    start([](TftpServer& s) { s.RetransmitTimeout = 200ms; });
    UdpPeer peer;
    peer.send_to(port_, rrq("f"));
    for (int i = 0; i < 4; ++i) {  // the first send and MaxRetries (3) more
        const auto block = peer.receive(5s);
        ASSERT_TRUE(block && is_data(*block, 1)) << i;
    }
    const auto last = peer.receive(5s);
    ASSERT_TRUE(last && is_error(*last, 0));
    EXPECT_EQ(error_text(*last), "Transfer timed out.");
    ASSERT_TRUE(wait_until([&] { return server_->TransferCount() == 0 && host_.completed().size() == 1; }));
    EXPECT_FALSE(host_.completed()[0].success);
}

// Long transfers on a busy machine: a late ACK must not end them.
void patient(TftpServer& server)
{
    server.RetransmitTimeout = 3s;
    server.MaxRetries = 5;
}

// 33 MiB in 512-byte blocks: block numbers pass 65535 and go on from 0, both ways.
TEST_F(ServerOnLoopback, BlockNumbersWrapPast65535OnADownload)
{
    const std::string big = pattern(33u << 20);
    host_.files["big"] = big;
    start(patient);
    UdpPeer reader;
    EXPECT_TRUE(download(reader, rrq("big")) == big);  // download() checks every block number in 16 bits
}

TEST_F(ServerOnLoopback, BlockNumbersWrapPast65535OnAnUpload)
{
    const std::string big = pattern(33u << 20);
    start(patient);
    UdpPeer writer;
    writer.send_to(port_, wrq("big-up"));
    auto answer = writer.receive();
    ASSERT_TRUE(answer && opcode_of(*answer) == 4 && number_of(*answer) == 0);
    std::uint16_t number = 0;
    for (std::size_t offset = 0;; offset += 512) {
        ++number;
        const std::size_t n = std::min<std::size_t>(512, big.size() - offset);
        writer.send(data(number, std::string_view(big).substr(offset, n)));
        answer = writer.receive();
        while (answer && *answer == ack(static_cast<std::uint16_t>(number - 1))) answer = writer.receive();  // a slow loop
        ASSERT_TRUE(answer && opcode_of(*answer) == 4 && number_of(*answer) == number) << offset;
        if (n < 512) break;
    }
    ASSERT_TRUE(wait_until([&] { return host_.completed().size() == 1; }));
    EXPECT_TRUE(host_.upload("big-up") == big);
}

TEST_F(ServerOnLoopback, UploadRepeatsLostAcksAndKeepsNothingOfAFailedOne)
{
    start();
    UdpPeer peer;
    peer.send_to(port_, wrq("u"));
    ASSERT_TRUE(peer.receive());  // ACK 0
    peer.send(data(1, std::string(512, 'a')));
    ASSERT_TRUE(peer.receive());  // ACK 1
    peer.send(data(1, std::string(512, 'a')));  // as if ACK 1 was lost
    auto again = peer.receive();
    ASSERT_TRUE(again && opcode_of(*again) == 4 && number_of(*again) == 1);
    peer.send(data(2, "end"));
    auto last = peer.receive();
    ASSERT_TRUE(last && number_of(*last) == 2);
    peer.send(data(2, "end"));  // the last ACK lost: it comes again while the server lingers
    last = peer.receive();
    ASSERT_TRUE(last && opcode_of(*last) == 4 && number_of(*last) == 2);
    EXPECT_EQ(host_.upload("u"), std::string(512, 'a') + "end");

    UdpPeer quitter;  // gives up half way
    quitter.send_to(port_, wrq("half"));
    ASSERT_TRUE(quitter.receive());
    quitter.send(data(1, std::string(512, 'b')));
    ASSERT_TRUE(quitter.receive());
    quitter.send(bytes(std::string("\0\5\0\0cancelled\0", 15)));
    ASSERT_TRUE(wait_until([&] { return host_.completed().size() == 2 && server_->TransferCount() <= 1; }));
    EXPECT_EQ(host_.upload("half"), "<none>");
    EXPECT_EQ(host_.discarded, 1);
    EXPECT_FALSE(host_.completed()[1].success);
}

TEST_F(ServerOnLoopback, OptionsAreAnsweredByOackAndUsed)
{
    host_.files["f"] = pattern(3000);
    start();
    UdpPeer peer;
    peer.send_to(port_, rrq("f", {{"blksize", "1000"}, {"tsize", "0"}, {"timeout", "3"}, {"foo", "1"}}));
    auto oack = peer.receive();
    ASSERT_TRUE(oack && opcode_of(*oack) == 6);
    const std::vector<std::pair<std::string, std::string>> expected{{"blksize", "1000"}, {"tsize", "3000"}, {"timeout", "3"}};
    EXPECT_EQ(oack_options(*oack), expected);
    peer.send(ack(0));
    std::string received;
    for (std::uint16_t n = 1; n <= 4; ++n) {
        const auto block = peer.receive();
        ASSERT_TRUE(block && is_data(*block, n));
        received += payload_of(*block);
        peer.send(ack(n));
    }
    EXPECT_EQ(received, pattern(3000));  // 1000 + 1000 + 1000 + an empty last block
}

// windowsize 4: four blocks per ACK; an ACK for the second block of a window (the third was lost)
// starts the next window right after it.
TEST_F(ServerOnLoopback, WindowSendsSeveralBlocksPerAckAndRestartsAfterALoss)
{
    host_.files["f"] = pattern(10 * 512 + 100);
    start([](TftpServer& s) { s.RetransmitTimeout = 3s; });
    UdpPeer peer;
    peer.send_to(port_, rrq("f", {{"windowsize", "4"}}));
    ASSERT_TRUE(peer.receive());  // OACK
    peer.send(ack(0));
    for (std::uint16_t n = 1; n <= 4; ++n) {
        const auto block = peer.receive();
        ASSERT_TRUE(block && is_data(*block, n)) << n;
    }
    peer.send(ack(2));
    for (std::uint16_t n = 3; n <= 6; ++n) {
        const auto block = peer.receive();
        ASSERT_TRUE(block && is_data(*block, n)) << n;
    }
    peer.send(ack(6));
    std::uint16_t n = 7;
    for (; n <= 11; ++n) {
        const auto block = peer.receive();
        ASSERT_TRUE(block && is_data(*block, n)) << n;
        if (n == 10) peer.send(ack(10));
    }
    peer.send(ack(11));
    ASSERT_TRUE(wait_until([&] { return host_.completed().size() == 1; }));
    EXPECT_TRUE(host_.completed()[0].success);
}

TEST_F(ServerOnLoopback, TooManyTransfersAreRefusedAndStopEndsTheRest)
{
    host_.files["f"] = pattern(5000);
    start([](TftpServer& s) {
        s.MaxTransfers = 2;
        s.RetransmitTimeout = 5s;
    });
    UdpPeer a, b, c;
    a.send_to(port_, rrq("f"));
    b.send_to(port_, rrq("f"));
    ASSERT_TRUE(a.receive() && b.receive());
    c.send_to(port_, rrq("f"));
    const auto refused = c.receive();
    ASSERT_TRUE(refused && is_error(*refused, 0));
    EXPECT_EQ(error_text(*refused), "Too many transfers, try again later.");

    server_->Stop();
    EXPECT_EQ(server_->TransferCount(), 0u);
    const auto ended = a.receive();
    ASSERT_TRUE(ended && is_error(*ended, 0));
    const auto completions = host_.completed();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_FALSE(completions[0].success || completions[1].success);
    EXPECT_FALSE(server_->Active());
}

}  // namespace
}  // namespace korvel::tftp::server::test
