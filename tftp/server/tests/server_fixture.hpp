/*
 * Drives a real TftpServer over UDP against an in-memory host. MemoryHost::assign installs the
 * read, write and completion callbacks. A read gets a MemoryReadStream over a copy of the file,
 * and a write gets a WriteStream that publishes into uploads only on finish. The constructor
 * starts one thread per loop, start builds and starts the server, and TearDown stops it before
 * letting the loops end. The host's results sit behind its mutex because callbacks run on transfer
 * loops while the test thread reads them.
 */
#pragma once
// For tests: the TFTP server on loopback (listener on one loop, transfers on two others), with a
// host that serves files from memory and keeps what is uploaded, and records every completion.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/wait_until.hpp"
#include "tftp/server/tftp_server.hpp"
#include "tftp/server/tests/udp_peer.hpp"

namespace korvel::tftp::server::test {

class MemoryReadStream final : public TftpStream {
public:
    explicit MemoryReadStream(std::string text) : text_(std::move(text)) {}
    std::optional<std::size_t> read(std::span<char> out) override
    {
        // pos_ never passes the text's size, so the subtraction cannot wrap; at the end n is 0,
        // which the stream contract reads as end of file.
        const std::size_t n = std::min(out.size(), text_.size() - pos_);
        std::copy_n(text_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }
    bool write(std::span<const char>) override { return false; }
    // The whole text is reported, so a read's tsize is known up front.
    std::optional<std::uint64_t> size() const override { return text_.size(); }

private:
    std::string text_;
    std::size_t pos_ = 0;
};

struct Completion {
    std::string filename;
    bool write = false;
    bool success = false;
    std::uint64_t size = 0;
};

// Serves `files`; an upload lands in `uploads` only when finished.
class MemoryHost {
public:
    std::map<std::string, std::string> files;

    class WriteStream final : public TftpStream {
    public:
        WriteStream(MemoryHost& host, std::string name) : host_(host), name_(std::move(name)) {}
        // An upload whose finish never ran is counted in discarded, so tests can see that a failed
        // transfer kept nothing.
        ~WriteStream() override
        {
            if (!finished_) ++host_.discarded;
        }
        std::optional<std::size_t> read(std::span<char>) override { return std::nullopt; }
        bool write(std::span<const char> data) override
        {
            text_.append(data.data(), data.size());
            return true;
        }
        bool finish() override
        {
            finished_ = true;
            // Locked because the test thread reads uploads while this runs on a transfer loop.
            std::lock_guard guard(host_.lock);
            host_.uploads[name_] = text_;
            return true;
        }
        std::optional<std::uint64_t> size() const override { return text_.size(); }

    private:
        MemoryHost& host_;
        std::string name_, text_;
        bool finished_ = false;
    };

    void assign(TftpServer& server)
    {
        server.OnReadFile = [this](const TftpRequestInfo& r, TftpAccess& access) {
            const auto it = files.find(r.filename);
            if (it == files.end()) return access.refuse(ErrorCode::file_not_found, "File not found.");
            access.grant(std::make_unique<MemoryReadStream>(it->second));
        };
        server.OnWriteFile = [this](const TftpRequestInfo& r, TftpAccess& access) {
            access.grant(std::make_unique<WriteStream>(*this, r.filename));
        };
        server.OnTransferComplete = [this](const TftpTransferEnd& end) {
            std::lock_guard guard(lock);
            // A stream of unknown size is recorded as 0.
            completions.push_back({end.filename, end.write, end.success, end.stream.size().value_or(0)});
        };
    }

    std::vector<Completion> completed()
    {
        std::lock_guard guard(lock);
        return completions;
    }
    std::string upload(const std::string& name)
    {
        std::lock_guard guard(lock);
        return uploads.count(name) ? uploads[name] : "<none>";
    }

    std::mutex lock;
    std::vector<Completion> completions;
    std::map<std::string, std::string> uploads;
    std::atomic<int> discarded{0};
};

using common::test_support::wait_until;

class ServerOnLoopback : public ::testing::Test {
protected:
    void start(const std::function<void(TftpServer&)>& configure = {})
    {
        // This callable picks each transfer's loop, alternating between loops 1 and 2, while loop
        // 0 runs the listener.
        server_ = std::make_unique<TftpServer>(loops_[0], [this]() -> boost::asio::io_context& {
            return loops_[1 + (next_++ % 2)];
        });
        server_->Addr = "127.0.0.1";
        // Port 0 lets the system choose a free port, which ListenPort reads back after Start.
        server_->Port = 0;
        server_->RetransmitTimeout = std::chrono::milliseconds(1000);
        server_->MaxRetries = 3;
        host_.assign(*server_);
        // configure runs after the host's callbacks are set, so a test can replace them or change
        // settings before Start.
        if (configure) configure(*server_);
        server_->Start();
        port_ = server_->ListenPort();
    }

    void TearDown() override
    {
        // The work guards are released only after the server is gone, because run returns once a
        // loop has neither guard nor work, and only then can the threads be joined.
        if (server_) server_->Stop();
        server_.reset();
        for (auto& guard : guards_) guard.reset();
        for (auto& thread : threads_) thread.join();
    }

    ServerOnLoopback()
    {
        for (auto& loop : loops_) {
            guards_.emplace_back(boost::asio::make_work_guard(loop));
            threads_.emplace_back([&loop] { loop.run(); });
        }
    }

    // Downloads `name` as a well-behaved client would; the received bytes, or nullopt on an error.
    std::optional<std::string> download(UdpPeer& peer, const Packet& request, std::size_t block_size = 512)
    {
        peer.send_to(port_, request);
        std::string received;
        for (std::uint16_t expected = 1;; ++expected) {
            auto packet = peer.receive();
            // A block sent again because our ACK was slow is not answered (that would double the traffic).
            while (packet && is_data(*packet, static_cast<std::uint16_t>(expected - 1))) packet = peer.receive();
            if (!packet || !is_data(*packet, expected)) return std::nullopt;
            received += payload_of(*packet);
            peer.send(ack(expected));
            // A payload shorter than the block size ends the download: a 1000-byte file in
            // 512-byte blocks ends after block 2, which carries 488 bytes.
            if (packet->size() - 4 < block_size) return received;
        }
    }

    boost::asio::io_context loops_[3];
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> next_{0};
    MemoryHost host_;
    std::unique_ptr<TftpServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace korvel::tftp::server::test
