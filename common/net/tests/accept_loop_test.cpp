/*
 * Tests AcceptLoop with real loopback clients: a three-loop IoPool runs it, the handlers built by
 * Owner record what it hands over, and each test drives clients and then checks those records and
 * the loop's counters. The fixture's start() must run before port(), since the listener binds port
 * 0 and the port exists only after listen(). Handlers write Owner's vectors on pool threads under
 * its mutex, and the test thread reads them under the same mutex.
 */
#include "common/net/accept_loop.hpp"

#include "common/net/io_pool.hpp"
#include "common/net/tests/socket_pair.hpp"
#include "common/test_support/wait_until.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::common::net {
namespace {

using common::test_support::wait_until;

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using testing::PlainClient;

// What the owner got: connections with their slots, refusals, failed accepts.
struct Owner {
    // Guards accepted, loops and refused, which pool threads fill while the test thread reads
    // them; failed is atomic and needs no lock.
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<tcp::socket>, ConnectionSlot>> accepted;
    std::vector<std::size_t> loops;  // index of the loop each connection was handed over on
    std::vector<Refusal> refused;
    std::atomic<int> failed{0};

    AcceptHandlers handlers(IoPool& pool)
    {
        AcceptHandlers h;
        // The loop is found by asking each pool loop whether its executor runs in this thread.
        // With six clients on three loops, the round-robin test expects exactly two hits per
        // index.
        h.accepted = [this, &pool](tcp::socket socket, ConnectionSlot slot) {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < pool.size(); ++i)
                if (pool.loop(i).get_executor().running_in_this_thread()) loops.push_back(i);
            // Keeping the slot here keeps the connection counted by the accept loop; popping the
            // pair from accepted drops the slot, which releases it.
            accepted.emplace_back(std::make_shared<tcp::socket>(std::move(socket)), std::move(slot));
        };
        h.refused = [this](tcp::socket socket, Refusal why) {
            {
                std::lock_guard lock(mutex);
                refused.push_back(why);
            }
            // The socket moves into a shared_ptr captured by the write's handler, so it lives
            // until the refusal is written and then closes. The length 15 leaves out the literal's
            // trailing NUL.
            auto s = std::make_shared<tcp::socket>(std::move(socket));
            boost::asio::async_write(*s, boost::asio::buffer("421 Too many.\r\n", 15),
                                     [s](boost::system::error_code, std::size_t) { s->close(); });
        };
        h.pick_loop = [&pool]() -> boost::asio::io_context& { return pool.next(); };
        h.failed = [this](const boost::system::error_code&) { ++failed; };
        return h;
    }
    std::size_t accepted_count()
    {
        std::lock_guard lock(mutex);
        return accepted.size();
    }
    std::size_t refused_count()
    {
        std::lock_guard lock(mutex);
        return refused.size();
    }
};

class AcceptLoopOnLoopback : public ::testing::Test {
protected:
    void start(AcceptOptions options, std::function<void(AcceptHandlers&)> adjust = {},
               const char* address = "127.0.0.1")
    {
        pool_.start();
        loop_.emplace(pool_.loop(0), options);
        loop_->listen({boost::asio::ip::make_address(address), 0});
        auto handlers = owner_.handlers(pool_);
        if (adjust) adjust(handlers);
        loop_->start(std::move(handlers));
    }
    unsigned short port() const { return loop_->local_endpoint().port(); }
    // The accept loop is stopped before the pool, whose stop() joins the threads its handlers run
    // on.
    void TearDown() override
    {
        if (loop_) loop_->stop();
        pool_.stop();
    }

    // Three loops, so six connections handed out round robin come to two per loop.
    IoPool pool_{3, "accept"};
    Owner owner_;
    std::optional<AcceptLoop> loop_;
};

TEST_F(AcceptLoopOnLoopback, ConnectionsGoRoundRobinAndHoldASlotUntilTheyLetGo)
{
    start({});
    std::vector<std::unique_ptr<PlainClient>> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<PlainClient>(port()));
    ASSERT_TRUE(wait_until([&] { return owner_.accepted_count() == 6; }));
    EXPECT_EQ(loop_->connection_count(), 6u);
    {
        std::lock_guard lock(owner_.mutex);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(std::count(owner_.loops.begin(), owner_.loops.end(), i), 2) << i;
        owner_.accepted[0].second.release();
        owner_.accepted[0].second.release();  // once only
        owner_.accepted.pop_back();           // a dropped slot is released too
    }
    // Six connections, minus one released slot and one dropped slot, leave 4; the second release
    // of the same slot counts nothing.
    EXPECT_EQ(loop_->connection_count(), 4u);

    loop_->stop();
    EXPECT_FALSE(loop_->listening());
    EXPECT_THROW(PlainClient{port()}, std::system_error);
}

TEST_F(AcceptLoopOnLoopback, AtTheCapMakeRoomIsAskedAndOtherwiseTheNewcomerIsRefused)
{
    std::atomic<bool> free_one{false};
    std::atomic<int> asked{0};
    // With a cap of 2, the third client makes the loop call make_room once. While free_one is
    // false nothing is freed, so that client is refused with connection_cap.
    start({.max_connections = 2}, [&](AcceptHandlers& h) {
        h.make_room = [&] {
            ++asked;
            if (!free_one) return;
            std::lock_guard lock(owner_.mutex);
            owner_.accepted.front().second.release();
        };
    });
    PlainClient a(port()), b(port());
    ASSERT_TRUE(wait_until([&] { return owner_.accepted_count() == 2; }));
    PlainClient refused(port());
    EXPECT_EQ(refused.read_all(), "421 Too many.\r\n");
    EXPECT_EQ(asked, 1);
    {
        std::lock_guard lock(owner_.mutex);
        EXPECT_EQ(owner_.refused, std::vector<Refusal>{Refusal::connection_cap});
    }
    // Now make_room releases the first slot: the fourth client is admitted, accepted reaches 3 and
    // the connection count stays 2.
    free_one = true;
    PlainClient admitted(port());
    ASSERT_TRUE(wait_until([&] { return owner_.accepted_count() == 3; }));
    EXPECT_EQ(loop_->connection_count(), 2u);
    EXPECT_EQ(owner_.refused_count(), 1u);
}

// True when a TCP client can reach the IPv6 loopback address on `port`.
bool ipv6_client_connects(unsigned short port)
{
    // Raw sockets report failure as false, where PlainClient throws std::system_error.
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// "::" is every address: IPv4 clients are taken as well as IPv6 ones (on a system without IPv6
// the listener is IPv4 alone and still takes them).
TEST_F(AcceptLoopOnLoopback, TheUnspecifiedIpv6AddressTakesClientsOfBothFamilies)
{
    start({}, {}, "::");
    PlainClient ipv4(port());
    ASSERT_TRUE(wait_until([&] { return owner_.accepted_count() == 1; }));
    if (!loop_->local_endpoint().address().is_v6()) GTEST_SKIP() << "no IPv6 here: the IPv4 client was enough";
    EXPECT_TRUE(ipv6_client_connects(port()));
    EXPECT_TRUE(wait_until([&] { return owner_.accepted_count() == 2; }));
}

// Lowers the soft descriptor limit for one test and puts it back.
class DescriptorLimit {
public:
    // The limit saved here is put back by the destructor, even when the test fails after the
    // change.
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

int lowest_free_descriptor()
{
    // open() returns the lowest unused number, and closing it frees that number again for the next
    // descriptor.
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

TEST_F(AcceptLoopOnLoopback, NearTheDescriptorLimitNewcomersAreRefused)
{
    start({.descriptor_reserve = 16});
    PlainClient first(port());
    ASSERT_TRUE(wait_until([&] { return owner_.accepted_count() == 1; }));
    // The next accepted descriptor will be about the lowest free one: within 16 of the limit.
    DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor() + 10));
    PlainClient refused(port());
    EXPECT_EQ(refused.read_all(), "421 Too many.\r\n");
    std::lock_guard lock(owner_.mutex);
    EXPECT_EQ(owner_.refused, std::vector<Refusal>{Refusal::descriptor_limit});
}

TEST_F(AcceptLoopOnLoopback, OutOfDescriptorsTheLoopWaitsInsteadOfSpinningAndRecovers)
{
    start({.retry_delay = 100ms});
    auto client = std::make_unique<PlainClient>(port());  // its socket exists before the limit bites
    ASSERT_TRUE(wait_until([&] { return owner_.accepted_count() == 1; }));
    client.reset();

    std::vector<int> fillers;
    {
        // A limit of lowest free + 1 leaves one number, which spare takes next, so the loop's
        // accept fails with EMFILE.
        DescriptorLimit limit(static_cast<rlim_t>(lowest_free_descriptor() + 1));
        const int spare = ::socket(AF_INET, SOCK_STREAM, 0);  // the client's socket, made while one is free
        ASSERT_GE(spare, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(spare, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With retry_delay at 100 ms, 500 ms allows about five failed accepts; the bounds of 2 and
        // 10 tell waiting apart from spinning.
        std::this_thread::sleep_for(500ms);
        const int failures = owner_.failed.load();
        EXPECT_GE(failures, 2);   // EMFILE, tried again ...
        EXPECT_LE(failures, 10);  // ... about every 100 ms, not thousands of times
        fillers.push_back(spare);
    }
    // Descriptors are back: the waiting connection is taken in.
    EXPECT_TRUE(wait_until([&] { return owner_.accepted_count() == 2; }));
    // The spare client socket stays open until here, so its connection is still waiting when the
    // limit is restored.
    for (const int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace korvel::common::net
