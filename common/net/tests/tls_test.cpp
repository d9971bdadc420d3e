// The TLS context (its files and their errors, protocol floor, resumption) and the TLS stream
// layer (handshake, its time limit, bad input, close_notify and the bytes that follow it) over
// loopback, against an OpenSSL client.

#include "common/net/tls_context.hpp"
#include "common/net/tls_stream.hpp"
#include "common/test_support/temp_folder.hpp"
#include "common/test_support/test_certificates.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>

namespace korvel::common::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using test_support::TempFolder;
using test_support::TestCertificate;

void write_file(const std::filesystem::path& path, const std::string& text)
{
    // Creates or truncates the file; binary mode writes the text byte for byte.
    std::ofstream(path, std::ios::binary) << text;
}


// The context's files; "" for none.
TlsContextSettings files(std::string cert, std::string key, std::string pass = {}, std::string ca = {})
{
    // An empty string is left empty and means no such file. For example, an empty key makes the
    // loader take the key from the certificate file, as the both.pem case shows.
    TlsContextSettings s;
    s.cert_file = std::move(cert);
    s.key_file = std::move(key);
    s.pass_phrase = std::move(pass);
    s.ca_file = std::move(ca);
    return s;
}

// A temporary folder holding a matching certificate and key, the same key encrypted, a key that
// matches another certificate, certificate and key in one file, a non-PEM file, and a folder.
struct Files {
    TempFolder dir{"tls_test"};
    TestCertificate server = TestCertificate::self_signed("localhost");
    TestCertificate other = TestCertificate::self_signed("other");
    Files()
    {
        write_file(dir / "cert.pem", server.cert_pem);
        write_file(dir / "key.pem", server.key_pem());
        // The same server key, encrypted with the pass phrase "open sesame".
        write_file(dir / "secret.pem", server.key_pem("open sesame"));
        // A valid key, but it belongs to the "other" certificate and so does not match cert.pem.
        write_file(dir / "other_key.pem", other.key_pem());
        write_file(dir / "both.pem", server.cert_pem + server.key_pem());
        write_file(dir / "garbage.pem", "this is not PEM\n");
        std::filesystem::create_directory(dir / "folder");
    }
    // Builds the path whether or not the file exists, which the "missing" cases use.
    std::string at(const char* name) const { return (dir / name).string(); }
};

TEST(TlsContext, LoadsPlainEncryptedAndCombinedKeys)
{
    Files f;
    EXPECT_NO_THROW(TlsContext::load(files(f.at("cert.pem"), f.at("key.pem"))));
    EXPECT_NO_THROW(TlsContext::load(files(f.at("cert.pem"), f.at("secret.pem"), "open sesame")));
    EXPECT_NO_THROW(TlsContext::load(files(f.at("both.pem"), "")));  // the key inside the certificate file
    // The self-signed certificate serves as its own CA file.
    EXPECT_NO_THROW(TlsContext::load(files(f.at("cert.pem"), f.at("key.pem"), "", f.at("cert.pem"))));
}

TEST(TlsContext, ErrorsNameTheFileAndTheReason)
{
    Files f;
    struct Case {
        TlsContextSettings settings;
        std::string file;    // the file the message names
        std::string reason;  // part of the reason
    };
    // Each case gives settings that must fail, the path the message must contain, and a piece of
    // its reason. For the case with no certificate file, the empty path is found in any message,
    // so only the reason is tested.
    const std::vector<Case> cases = {
        {files(f.at("missing.pem"), f.at("key.pem")), f.at("missing.pem"), "No such file"},
        {files(f.at("folder"), f.at("key.pem")), f.at("folder"), "folder"},
        {files(f.at("garbage.pem"), f.at("key.pem")), f.at("garbage.pem"), "not a PEM certificate"},
        {files(f.at("cert.pem"), f.at("missing_key.pem")), f.at("missing_key.pem"), "No such file"},
        {files(f.at("cert.pem"), f.at("garbage.pem")), f.at("garbage.pem"), "not a PEM private key"},
        {files(f.at("cert.pem"), f.at("secret.pem"), "wrong"), f.at("secret.pem"),
         "wrong pass phrase"},
        {files(f.at("cert.pem"), f.at("secret.pem")), f.at("secret.pem"),
         "encrypted and no pass phrase"},
        {files(f.at("cert.pem"), f.at("other_key.pem")), f.at("other_key.pem"), "does not match"},
        {files(f.at("cert.pem"), f.at("key.pem"), "", f.at("garbage.pem")),
         f.at("garbage.pem"), "CA file"},
        {files("", f.at("key.pem")), "", "No certificate file"},
    };
    for (const auto& c : cases) {
        try {
            TlsContext::load(c.settings);
            // Reached only if load() did not throw; an exception of another type escapes the catch
            // and fails the test.
            ADD_FAILURE() << "loaded: " << c.file;
        } catch (const TlsContextError& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.file), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
    // An unreadable key is told apart from a missing one (root reads everything: skip then).
    if (::geteuid() != 0) {
        // The file still exists but can no longer be read, so the expected reason is the system's
        // "Permission denied" rather than "No such file".
        std::filesystem::permissions(f.dir / "key.pem", std::filesystem::perms::none);
        try {
            TlsContext::load(files(f.at("cert.pem"), f.at("key.pem")));
            ADD_FAILURE();
        } catch (const TlsContextError& e) {
            EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        }
    }
}

// One server-side TlsStream on an accepted socket and a client on the same loop.
struct Loopback {
    // Declaration order matters: server wraps server_socket by reference, so the socket must be
    // built first.
    asio::io_context io;
    tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket server_socket{io};
    TlsStream server{server_socket};
    tcp::socket client_socket{io};

    Loopback()
    {
        // The client's blocking connect returns once the kernel has queued the connection; running
        // the loop afterwards delivers the pending accept.
        std::optional<error_code> accepted;
        listener.async_accept(server_socket, [&](const error_code& ec) { accepted = ec; });
        client_socket.connect(listener.local_endpoint());
        run_until([&] { return accepted.has_value(); });
    }
    template <typename Done>
    void run_until(Done done, std::chrono::milliseconds limit = 10s)
    {
        // The loop runs in 5 ms slices, so done() is checked often and the whole wait ends at
        // limit, 10 s by default.
        const auto end = std::chrono::steady_clock::now() + limit;
        io.restart();
        while (!done() && std::chrono::steady_clock::now() < end) io.run_for(5ms);
    }
};

// Peer verification is off, since the server's certificate is self-signed. A nonzero max_version
// caps what the client offers; 0 leaves the library's range.
ssl::context client_context(int max_version = 0)
{
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    if (max_version) {
        // Security level 0 and no minimum let the client actually offer the old version, so a
        // failure in the TLS 1.1 case comes from the server.
        SSL_CTX_set_security_level(ctx.native_handle(), 0);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), 0);
        SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
    }
    return ctx;
}

std::shared_ptr<TlsContext> server_context(const Files& f)
{
    return TlsContext::load(files(f.at("cert.pem"), f.at("key.pem")));
}

TEST(TlsStream, HandshakeThenDataBothWaysAndOnlyTls12OrLater)
{
    Files f;
    auto context = server_context(f);
    struct Case {
        int client_max;
        bool succeeds;
        const char* protocol;
    };
    // With no cap the handshake is expected to settle on TLSv1.3. A TLS 1.2 cap still succeeds,
    // and a TLS 1.1 cap must fail against the server's TLS 1.2 floor.
    for (const Case c : {Case{0, true, "TLSv1.3"}, Case{TLS1_2_VERSION, true, "TLSv1.2"},
                         Case{TLS1_1_VERSION, false, ""}}) {
        Loopback l;
        auto cctx = client_context(c.client_max);
        ssl::stream<tcp::socket&> client(l.client_socket, cctx);
        l.server.prepare(context);
        std::optional<error_code> server_done, client_done;
        // Server and client handshakes both run on the loop, so run_until drives both sides at
        // once.
        l.server.handshake(5s, [&](const error_code& ec) { server_done = ec; });
        client.async_handshake(ssl::stream_base::client, [&](const error_code& ec) { client_done = ec; });
        l.run_until([&] { return server_done && client_done; });
        // ASSERT rather than EXPECT, since both optionals are dereferenced below.
        ASSERT_TRUE(server_done && client_done);
        // !*server_done is true when the handshake ended without an error.
        EXPECT_EQ(!*server_done, c.succeeds) << c.protocol << " " << server_done->message();
        if (!c.succeeds) continue;
        EXPECT_TRUE(l.server.established());
        EXPECT_EQ(l.server.protocol(), c.protocol);
        EXPECT_FALSE(l.server.cipher().empty());

        // Through the layer both ways.
        std::string got(5, '\0');
        std::optional<std::size_t> read;
        // read_some may deliver fewer than 5 bytes, so only the first n are compared; an error
        // counts as 0 bytes.
        l.server.read_some(asio::buffer(got), [&](const error_code& ec, std::size_t n) { read = ec ? 0 : n; });
        // The client writes synchronously; the server's read only progresses once run_until runs
        // the loop.
        asio::write(client, asio::buffer(std::string("hello")));
        l.run_until([&] { return read.has_value(); });
        EXPECT_EQ(got.substr(0, read.value_or(0)), std::string("hello").substr(0, read.value_or(0)));
        std::optional<error_code> written;
        l.server.write(asio::buffer(std::string("world")), [&](const error_code& ec, std::size_t) { written = ec; });
        l.run_until([&] { return written.has_value(); });
        char back[5];
        // Blocks until exactly 5 bytes have arrived.
        asio::read(client, asio::buffer(back));
        EXPECT_EQ(std::string(back, 5), "world");
    }
}

TEST(TlsStream, ASecondConnectionResumesTheFirstSession)
{
    Files f;
    auto context = server_context(f);
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SSL_SESSION* session = nullptr;
        auto cctx = client_context();
        // Min and max set to the same version pin the handshake to it.
        SSL_CTX_set_min_proto_version(cctx.native_handle(), version);
        SSL_CTX_set_max_proto_version(cctx.native_handle(), version);
        // TLS 1.2 without tickets: the server's session cache and its session id context.
        if (version == TLS1_2_VERSION) SSL_CTX_set_options(cctx.native_handle(), SSL_OP_NO_TICKET);
        // Round 0 makes a full handshake and keeps its session; round 1 offers that session and
        // must be resumed.
        for (int round = 0; round < 2; ++round) {
            Loopback l;
            ssl::stream<tcp::socket&> client(l.client_socket, cctx);
            // Set only in round 1, after round 0 stored a session.
            if (session) SSL_set_session(client.native_handle(), session);
            l.server.prepare(context);
            std::optional<error_code> server_done, client_done;
            l.server.handshake(5s, [&](const error_code& ec) { server_done = ec; });
            client.async_handshake(ssl::stream_base::client, [&](const error_code& ec) { client_done = ec; });
            l.run_until([&] { return server_done && client_done; });
            ASSERT_TRUE(server_done && !*server_done);
            EXPECT_EQ(l.server.resumed(), round == 1) << version;
            // A byte from the server makes the client take in the session ticket (TLS 1.3).
            std::optional<error_code> written;
            l.server.write(asio::buffer(std::string("x")), [&](const error_code& ec, std::size_t) { written = ec; });
            l.run_until([&] { return written.has_value(); });
            char byte;
            asio::read(client, asio::buffer(&byte, 1));
            // SSL_get1_session returns a counted reference, released by SSL_SESSION_free once both
            // rounds are done.
            if (!session) session = SSL_get1_session(client.native_handle());
            // Both ends close properly: a session whose connection broke off is not offered again.
            std::optional<error_code> closed;
            l.server.close_notify([&](const error_code& ec) { closed = ec; });
            l.run_until([&] { return closed.has_value(); });
            // Marks the client as shut down in both directions without further I/O, so its session
            // counts as properly closed.
            SSL_set_shutdown(client.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        SSL_SESSION_free(session);
    }
}

TEST(TlsStream, AStalledOrGarbledHandshakeEndsWithAnError)
{
    Files f;
    auto context = server_context(f);
    {
        // Nothing comes: the time limit ends it.
        Loopback l;
        l.server.prepare(context);
        std::optional<error_code> done;
        // The client sends nothing, so only the 200 ms limit can end the handshake.
        l.server.handshake(200ms, [&](const error_code& ec) { done = ec; });
        l.run_until([&] { return done.has_value(); });
        ASSERT_TRUE(done);
        EXPECT_EQ(*done, asio::error::timed_out);
        EXPECT_FALSE(l.server.established());
    }
    {
        // Text instead of a ClientHello: a protocol error at once.
        Loopback l;
        l.server.prepare(context);
        std::optional<error_code> done;
        l.server.handshake(10s, [&](const error_code& ec) { done = ec; });
        // Raw bytes on the socket, with no TLS client in between.
        asio::write(l.client_socket, asio::buffer(std::string("USER anonymous\r\nPASS x\r\n")));
        // The wait bound of 5 s is shorter than the handshake's 10 s limit, so an error within it
        // cannot come from that limit; the next checks confirm this.
        l.run_until([&] { return done.has_value(); }, 5s);
        ASSERT_TRUE(done);
        EXPECT_TRUE(*done);
        EXPECT_NE(*done, asio::error::timed_out);
    }
}

TEST(TlsStream, CloseNotifyThenPlainTextKeepsWhatCameWithThePeersCloseNotify)
{
    Files f;
    auto context = server_context(f);
    Loopback l;
    auto cctx = client_context();
    ssl::stream<tcp::socket&> client(l.client_socket, cctx);
    l.server.prepare(context);
    std::optional<error_code> server_done, client_done;
    l.server.handshake(5s, [&](const error_code& ec) { server_done = ec; });
    client.async_handshake(ssl::stream_base::client, [&](const error_code& ec) { client_done = ec; });
    l.run_until([&] { return server_done && client_done; });
    ASSERT_TRUE(server_done && !*server_done && client_done && !*client_done);

    // Ours goes out without waiting for the client's; writes are plain from then on.
    std::optional<error_code> notified;
    l.server.close_notify([&](const error_code& ec) { notified = ec; });
    l.run_until([&] { return notified.has_value(); });
    ASSERT_TRUE(notified && !*notified);
    // After sending its own close_notify the stream is in the closing state, before any reply from
    // the client.
    EXPECT_EQ(l.server.state(), TlsStream::State::closing);

    // The client answers with its own close_notify and, in the same breath, a plain command.
    error_code ec;
    client.shutdown(ec);  // sends its own, reads ours
    // Written straight onto the socket, so it follows the client's close_notify as plain text.
    asio::write(l.client_socket, asio::buffer(std::string("PWD\r\n")));
    std::this_thread::sleep_for(50ms);  // both are in the server's receive buffer before it reads

    std::optional<error_code> received;
    // Waits up to 5 s for the client's close_notify, which is already in the receive buffer.
    l.server.await_close_notify(5s, [&](const error_code& e) { received = e; });
    l.run_until([&] { return received.has_value(); });
    ASSERT_TRUE(received);
    EXPECT_FALSE(*received) << received->message();
    // drop() hands back the bytes the layer read past the close_notify and leaves the stream
    // plain.
    std::string rest = l.server.drop();
    EXPECT_EQ(l.server.state(), TlsStream::State::plain);
    // Whatever the layer did not take off the socket is still there, plain.
    char more[16];
    // In non-blocking mode this read returns would_block instead of waiting when drop() already
    // holds every byte; then ec is set and nothing is appended.
    l.server_socket.non_blocking(true);
    const std::size_t n = l.server_socket.read_some(asio::buffer(more), ec);
    if (!ec) rest.append(more, n);
    // Either way the command appears exactly once, whether drop() or the socket read held it.
    EXPECT_EQ(rest, "PWD\r\n");

    // And plain writes reach the client as plain text.
    std::optional<error_code> written;
    // Written after drop(), so it must reach the client as plain text.
    l.server.write(asio::buffer(std::string("257 \"/\"\r\n")), [&](const error_code& e, std::size_t) { written = e; });
    l.run_until([&] { return written.has_value(); });
    char reply[9];
    // "257 \"/\"\r\n" is 9 bytes: 3 digits, a space, 3 characters and CR LF.
    asio::read(l.client_socket, asio::buffer(reply));
    EXPECT_EQ(std::string(reply, 9), "257 \"/\"\r\n");
}

}  // namespace
}  // namespace korvel::common::net
