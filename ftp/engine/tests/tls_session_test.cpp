// FTP over TLS on loopback with an OpenSSL client: the replies of AUTH, PBSZ, PROT and CCC,
// implicit TLS, protected data connections in every order with close_notify and resumption, CCC
// back to plain text, and bad input (garbage or silence instead of a handshake, on the control
// connection and on a data connection).

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/test_support/ftp_client.hpp"
#include "common/test_support/wait_until.hpp"
#include "common/net/tls_context.hpp"
#include "test_host.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;

namespace {

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

void set_timeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS connection of the client over a blocking socket it owns.
class ClientTls {
public:
    ClientTls(SSL_CTX* ctx, Socket socket) : sock_(std::move(socket)), ssl_(SSL_new(ctx))
    {
        set_timeout(sock_.fd(), 5);
        SSL_set_fd(ssl_, sock_.fd());
    }
    ~ClientTls()
    {
        // A client that closes properly sends its close_notify: its session may be offered again.
        if (SSL_is_init_finished(ssl_) && !(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    ClientTls(const ClientTls&) = delete;
    ClientTls& operator=(const ClientTls&) = delete;

    bool handshake(SSL_SESSION* reuse = nullptr)
    {
        if (reuse) SSL_set_session(ssl_, reuse);
        return SSL_connect(ssl_) == 1;
    }
    void write(const std::string& bytes)
    {
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) throw std::runtime_error("SSL_write");
    }
    // Everything until the end; `clean` tells whether it ended with the server's close_notify.
    std::string read_all(bool* clean = nullptr)
    {
        std::string out;
        char buf[16384];
        for (;;) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (clean) *clean = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
            return out;
        }
    }
    SSL* ssl() { return ssl_; }
    Socket& socket() { return sock_; }

private:
    Socket sock_;
    SSL* ssl_;
};

// An FTP client whose control connection goes over TLS after AUTH (or at once, implicit).
class FtpsClient {
public:
    explicit FtpsClient(std::uint16_t port, bool implicit = false)
        : ctx_(SSL_CTX_new(TLS_client_method())), tls_(ctx_, Socket::connect_to("127.0.0.1", port))
    {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT);
        if (implicit) secure();
    }
    ~FtpsClient()
    {
        SSL_SESSION_free(session_);
        SSL_CTX_free(ctx_);
    }

    void secure()
    {
        if (!tls_.handshake()) throw std::runtime_error("control handshake failed");
        secure_ = true;
    }
    void send(const std::string& line) { raw(line + "\r\n"); }
    void raw(const std::string& bytes)
    {
        if (secure_) tls_.write(bytes);
        else if (::send(tls_.socket().fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
    }
    std::string line()
    {
        for (;;) {
            if (const auto lf = buf_.find('\n'); lf != std::string::npos) {
                std::string l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            char b[4096];
            const int n = secure_ ? SSL_read(tls_.ssl(), b, sizeof b)
                                  : static_cast<int>(::recv(tls_.socket().fd(), b, sizeof b, 0));
            if (n <= 0) return {};
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    std::string reply()
    {
        std::string first = line(), all = first;
        if (first.size() > 3 && first[3] == '-') {
            for (std::string l = line(); !l.empty(); l = line()) {
                all += "\n" + l;
                if (l.size() > 3 && l.compare(0, 3, first, 0, 3) == 0 && l[3] == ' ') break;
            }
        }
        return all;
    }
    std::string cmd(const std::string& l)
    {
        send(l);
        return reply();
    }
    void login()
    {
        ASSERT_EQ(cmd("USER anna").substr(0, 3), "331");
        ASSERT_EQ(cmd("PASS secret").substr(0, 3), "230");
    }
    void auth_login_prot_p()
    {
        ASSERT_EQ(cmd("AUTH TLS"), "234 Using authentication type TLS");
        secure();
        login();
        ASSERT_EQ(cmd("PBSZ 0"), "200 PBSZ set to 0");
        ASSERT_EQ(cmd("PROT P"), "200 Protection level set to P");
    }
    std::uint16_t pasv_port()
    {
        const std::string r = cmd("PASV");
        int n[6] = {};
        std::sscanf(r.c_str() + r.find('('), "(%d,%d,%d,%d,%d,%d)", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
        return static_cast<std::uint16_t>(n[4] * 256 + n[5]);
    }
    // A TLS data connection over `s`, resuming the control connection's session when asked.
    std::unique_ptr<ClientTls> data(Socket s, bool resume = true)
    {
        auto d = std::make_unique<ClientTls>(ctx_, std::move(s));
        if (!d->handshake(resume ? SSL_get_session(tls_.ssl()) : nullptr)) return nullptr;
        return d;
    }
    bool secured() const { return secure_; }
    void plain() { secure_ = false; }
    ClientTls& control() { return tls_; }
    bool closed_by_peer()
    {
        char b[64];
        for (;;) {
            const ssize_t n = ::recv(tls_.socket().fd(), b, sizeof b, 0);
            if (n == 0) return true;
            if (n < 0) return false;  // the time-out
        }
    }

private:
    SSL_CTX* ctx_;
    ClientTls tls_;
    SSL_SESSION* session_ = nullptr;
    bool secure_ = false;
    std::string buf_;
};

struct Handshake {
    bool data;
    std::uint16_t error;
    std::string cipher;
    bool resumed;
};

struct TlsFixture : ::testing::Test {
    TlsFixture() { std::signal(SIGPIPE, SIG_IGN); }  // a close_notify to a peer that has gone
    TestHost host{{}, true};
    std::mutex mtx;
    std::vector<Handshake> handshakes;

    void start(TFtpSslTypes types)
    {
        host.ssl().SetFtpSslTypes(types);
        host.ssl().OnSslHandshakeDone = [this](TFtpServer&, TFtpCtrlSocket&, const TSslSocketInfo& s,
                                               std::uint16_t error, x509_st*, bool&) {
            std::lock_guard lock(mtx);
            handshakes.push_back({s.DataConnection, error, s.Cipher, s.Resumed});
        };
        host.start();
    }
    std::vector<Handshake> taken()
    {
        std::lock_guard lock(mtx);
        return std::exchange(handshakes, {});
    }
    template <typename Done>
    bool eventually(Done done)
    {
        return wait_until(done);
    }
};

}  // namespace

TEST_F(TlsFixture, ExplicitTlsRepliesInEveryState)
{
    start({ftpAuthTls, ftpAuthSsl});
    FtpsClient c(host.port());
    EXPECT_EQ(c.reply(), "220 Test server ready.");
    EXPECT_EQ(c.cmd("PBSZ 0"), "530 Please login with USER and PASS.");
    EXPECT_EQ(c.cmd("PROT P"), "530 Please login with USER and PASS.");
    EXPECT_EQ(c.cmd("AUTH tls"), "504 Auth type 'tls' not supported");  // upper case only
    EXPECT_EQ(c.cmd("AUTH TLS-P"), "504 Auth type 'TLS-P' not supported");
    c.login();
    // Logged in on a plain connection.
    EXPECT_EQ(c.cmd("PROT P"), "533 PROT requires a secure connection");
    EXPECT_EQ(c.cmd("PBSZ 0"), "533 PBSZ requires a secure connection");
    EXPECT_EQ(c.cmd("CCC"), "533 CCC requires a secure connection");
    const std::string feat = c.cmd("FEAT");
    EXPECT_NE(feat.find("\n AUTH TLS;SSL;\n CCC\n PROT C;P;\n PBSZ\n211 END"), std::string::npos) << feat;

    // AUTH after a complete login: TLS, and a new login.
    ASSERT_EQ(c.cmd("AUTH TLS"), "234 Using authentication type TLS");
    c.secure();
    EXPECT_EQ(c.cmd("PWD"), "530 Please login with USER and PASS.");
    c.login();
    EXPECT_EQ(c.cmd("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(c.cmd("PROT p"), "504 Protection level 'p' not recognized");
    EXPECT_EQ(c.cmd("PROT S"), "504 Protection level 'S' not supported");
    EXPECT_EQ(c.cmd("PROT C"), "200 Protection level set to C");
    EXPECT_EQ(c.cmd("PBSZ 1024"), "200 PBSZ set to 0");
    // AUTH twice: already set, and again a new login.
    EXPECT_EQ(c.cmd("AUTH SSL"), "234 Auth type already set. SSL re-negotiation allowed");
    EXPECT_EQ(c.cmd("PWD"), "530 Please login with USER and PASS.");
    ASSERT_TRUE(eventually([&] { return !handshakes.empty(); }));
    const auto done = taken();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].error, 0);
    EXPECT_FALSE(done[0].data);
    EXPECT_FALSE(done[0].cipher.empty());
}

TEST_F(TlsFixture, ImplicitTlsHasNoAuthOrCccAndATlsEngineWithoutKindsNoTlsCommands)
{
    start({ftpImplicitSsl});
    {
        FtpsClient c(host.port(), true);
        EXPECT_EQ(c.reply(), "220 Test server ready.");  // the greeting came through TLS
        EXPECT_EQ(c.cmd("AUTH TLS"), "500 'AUTH': command not understood.");
        c.login();
        EXPECT_EQ(c.cmd("CCC"), "500 'CCC': command not understood.");
        EXPECT_EQ(c.cmd("PBSZ 0"), "200 PBSZ set to 0");
        EXPECT_EQ(c.cmd("PROT P"), "200 Protection level set to P");
        const std::string feat = c.cmd("FEAT");
        EXPECT_EQ(feat.find("AUTH"), std::string::npos) << feat;
        EXPECT_EQ(feat.find("CCC"), std::string::npos) << feat;
        EXPECT_NE(feat.find("\n PROT C;P;\n PBSZ\n211 END"), std::string::npos) << feat;
    }
    EXPECT_THROW(host.ssl().SetFtpSslTypes({ftpImplicitSsl, ftpAuthTls}), std::invalid_argument);
    EXPECT_EQ(host.ssl().FtpSslTypes().value(), 0);  // left empty
    FtpsClient plain(host.port());
    EXPECT_EQ(plain.reply(), "220 Test server ready.");
    for (const char* verb : {"AUTH", "PBSZ", "PROT", "CCC"})
        EXPECT_EQ(plain.cmd(std::string(verb) + " TLS"), std::string("500 '") + verb + "': command not understood.");
}

TEST_F(TlsFixture, ProtectedTransfersInEveryOrderEndWithCloseNotifyAndMayResume)
{
    const std::string data = pattern(3 * 1024 * 1024 + 11);
    host.write_file("big.bin", data);
    start({ftpAuthTls});
    FtpsClient c(host.port());
    c.reply();
    c.auth_login_prot_p();

    // The passive connection first: the server's handshake starts at once.
    {
        Socket s = Socket::connect_to("127.0.0.1", c.pasv_port());
        EXPECT_EQ(c.cmd("RETR big.bin"), "150 Opening data connection for big.bin.");
        auto d = c.data(std::move(s));
        ASSERT_TRUE(d);
        bool clean = false;
        EXPECT_TRUE(d->read_all(&clean) == data);
        EXPECT_TRUE(clean) << "no close_notify before the close";
        EXPECT_EQ(c.reply(), "226 File sent ok");
    }
    // The transfer command first, and a fresh session (ftplib never offers the control's).
    {
        const std::uint16_t port = c.pasv_port();
        c.send("RETR big.bin");
        auto d = c.data(Socket::connect_to("127.0.0.1", port), false);
        EXPECT_EQ(c.reply(), "150 Opening data connection for big.bin.");
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->read_all() == data);
        EXPECT_EQ(c.reply(), "226 File sent ok");
    }
    // Active mode, an upload.
    {
        Listener l;
        EXPECT_EQ(c.cmd("PORT 127,0,0,1," + std::to_string(l.port() >> 8) + "," + std::to_string(l.port() & 0xFF)),
                  "200 Port command successful.");
        c.send("STOR up.bin");
        EXPECT_EQ(c.reply(), "150 Opening data connection for up.bin.");
        auto d = c.data(l.accept());
        ASSERT_TRUE(d);
        d->write(data);
        SSL_shutdown(d->ssl());  // our close_notify; the server answers with its own
        bool clean = false;
        d->read_all(&clean);
        EXPECT_TRUE(clean);
        d.reset();
        EXPECT_EQ(c.reply(), "226 File received ok");
        EXPECT_TRUE(host.read_file("up.bin") == data);
    }
    // An upload whose client closes at once after its close_notify, reading nothing: no unread
    // session tickets turn its close into a reset that loses the last data.
    {
        const std::uint16_t port = c.pasv_port();
        EXPECT_EQ(c.cmd("STOR quick.bin"), "150 Opening data connection for quick.bin.");
        auto d = c.data(Socket::connect_to("127.0.0.1", port));
        ASSERT_TRUE(d);
        d->write(data);
        SSL_shutdown(d->ssl());
        d->socket().close();
        EXPECT_EQ(c.reply(), "226 File received ok");
        EXPECT_TRUE(host.read_file("quick.bin") == data);
    }
    // Every handshake was reported; the first data connection offered the control's session and
    // resumed it, the second offered none and got a new one.
    const auto done = taken();
    ASSERT_EQ(done.size(), 5u);
    EXPECT_FALSE(done[0].data);
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_TRUE(done[i].data);
        EXPECT_EQ(done[i].error, 0);
    }
    EXPECT_TRUE(done[1].resumed);
    EXPECT_FALSE(done[2].resumed);
}

TEST_F(TlsFixture, ADataHandshakeThatFailsOrNeverEndsFailsOnlyThatTransfer)
{
    host.write_file("f.txt", "content");
    host.ssl().SslHandshakeTimeoutSecs = 1;
    // One passive port: every transfer below needs it back from the one before.
    host.server.SetPasvPortRangeStart(free_tcp_port());
    host.server.SetPasvPortRangeSize(1);
    start({ftpAuthTls});
    FtpsClient c(host.port());
    c.reply();
    c.auth_login_prot_p();
    {
        // Silence after connecting: the time limit ends the transfer.
        Socket s = Socket::connect_to("127.0.0.1", c.pasv_port());
        EXPECT_EQ(c.cmd("RETR f.txt"), "150 Opening data connection for f.txt.");
        EXPECT_EQ(c.reply(), "501 Cannot RETR. SSL handshake failed");
    }
    {
        // Plain bytes instead of a ClientHello on an upload.
        const std::uint16_t port = c.pasv_port();
        EXPECT_EQ(c.cmd("STOR g.txt"), "150 Opening data connection for g.txt.");
        Socket s = Socket::connect_to("127.0.0.1", port);
        s.send_all("plain text, not TLS\r\n");
        EXPECT_EQ(c.reply(), "426 Connection closed; SSL handshake failed.");
    }
    EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
    // The session goes on: a protected transfer works, on the same passive port.
    {
        const std::uint16_t port = c.pasv_port();
        EXPECT_EQ(port, host.server.PasvPortRangeStart());
        Socket s = Socket::connect_to("127.0.0.1", port);
        EXPECT_EQ(c.cmd("RETR f.txt"), "150 Opening data connection for f.txt.");
        auto d = c.data(std::move(s));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->read_all(), "content");
        EXPECT_EQ(c.reply(), "226 File sent ok");
    }
    int failed = 0;
    for (const auto& h : taken()) failed += h.data && h.error != 0;
    EXPECT_EQ(failed, 2);
}

TEST_F(TlsFixture, AStalledOrGarbledControlHandshakeHoldsUpNoOtherSession)
{
    host.ssl().SslHandshakeTimeoutSecs = 2;
    host.server.NetworkThreads = 1;  // every session on the same loop
    start({ftpImplicitSsl});
    Socket silent = Socket::connect_to("127.0.0.1", host.port());
    Socket garbage = Socket::connect_to("127.0.0.1", host.port());
    garbage.send_all("USER anna\r\n");
    // Another client is served meanwhile, on the same loop.
    {
        FtpsClient c(host.port(), true);
        EXPECT_EQ(c.reply(), "220 Test server ready.");
        c.login();
        EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
    EXPECT_EQ(garbage.read_all(2000), "");  // closed without a word
    EXPECT_EQ(silent.read_all(5000), "");   // closed when the time ran out
    ASSERT_TRUE(eventually([&] { return host.server.ClientCount() == 0; }));
    int failed = 0, ok = 0;
    for (const auto& h : taken()) (h.error ? failed : ok)++;
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(ok, 1);
}

TEST_F(TlsFixture, CccReturnsToPlainTextWhetherOrNotTheClientSendsItsCloseNotify)
{
    host.ssl().SslHandshakeTimeoutSecs = 1;
    start({ftpAuthTls});
    for (const int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant);
        FtpsClient c(host.port());
        c.reply();
        ASSERT_EQ(c.cmd("AUTH TLS"), "234 Using authentication type TLS");
        c.secure();
        c.login();
        ASSERT_EQ(c.cmd("CCC"), "200 CCC OK Continue using plaintext commands");
        SSL* ssl = c.control().ssl();
        if (variant == 0) {
            // A close_notify of its own (it reads the server's first).
            while (SSL_shutdown(ssl) == 0) {
            }
        } else if (variant == 1) {
            // None: it only reads the server's (curl's default).
            char b[16];
            EXPECT_EQ(SSL_read(ssl, b, sizeof b), 0);
            EXPECT_EQ(SSL_get_error(ssl, 0), SSL_ERROR_ZERO_RETURN);
        } else {
            // TLS records where plain text belongs: the session ends, the server goes on.
            c.control().write("PWD\r\n");
            EXPECT_TRUE(c.closed_by_peer());
            continue;
        }
        c.plain();
        EXPECT_EQ(c.cmd("PWD"), "257 \"/\" is current directory.");
        EXPECT_EQ(c.cmd("PBSZ 0"), "533 PBSZ requires a secure connection");
        // And TLS again after it.
        ASSERT_EQ(c.cmd("AUTH TLS"), "234 Using authentication type TLS");
        SSL_clear(ssl);
        c.secure();
        c.login();
        EXPECT_EQ(c.cmd("NOOP"), "200 Ok. Parameter was ''.");
    }
}

TEST(TlsStart, AContextThatCannotLoadItsFilesStopsTheStartAndSaysWhy)
{
    TestHost host({}, true);
    const std::string key = host.ssl().SslContext.SslPrivKeyFile;
    host.ssl().SslContext.SslPrivKeyFile = host.home + "missing.pem";
    try {
        host.start();
        ADD_FAILURE() << "started";
    } catch (const korvel::common::net::TlsContextError& e) {
        EXPECT_NE(std::string(e.what()).find(host.home + "missing.pem"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(host.server.Active());
    host.ssl().SslContext.SslPrivKeyFile = key;
    host.start();
    EXPECT_TRUE(host.server.Active());
}
