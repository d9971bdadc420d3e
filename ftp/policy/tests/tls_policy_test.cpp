// The program's TLS log lines: after every handshake of a control connection (with the host the
// client announced) and of a data connection (its own address, no host), failed handshakes, and
// a client certificate that did not verify.

#include <openssl/ssl.h>

#include "common/test_support/test_certificates.hpp"
#include "ftp/engine/ssl_ftp_server.hpp"
#include "policy_fixture.hpp"

namespace korvel::ftp::policy::test {

class TlsPolicy : public PolicyOnLoopback {
protected:
    void start_tls()
    {
        const auto made = common::test_support::TestCertificate::self_signed("localhost");
        common::test_support::write_file(folder / "cert.pem", made.cert_pem);
        common::test_support::write_file(folder / "key.pem", made.key_pem());
        auto tls = std::make_unique<engine::TSslFtpServer>();
        tls->Addr = "127.0.0.1";
        tls->Port = "0";
        tls->SslContext.SslCertFile = (folder / "cert.pem").string();
        tls->SslContext.SslPrivKeyFile = (folder / "key.pem").string();
        tls->SetFtpSslTypes({engine::ftpAuthTls});
        policy.assign(*tls);
        policy.assign_tls(*tls);
        tls->Start();
        port = tls->ListenPort();
        server = std::move(tls);
    }
};

TEST_F(TlsPolicy, EveryHandshakeIsLoggedWithItsCipherOrAsFailed)
{
    start_tls();
    {
        FtpClient c(port);
        c.reply();
        EXPECT_EQ(c.cmd("HOST ftp.example.com"), "220 HOST Ok, FTP Server ready.");
        EXPECT_EQ(c.cmd("AUTH TLS"), "234 Using authentication type TLS");
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, c.socket().fd());
        ASSERT_EQ(SSL_connect(ssl), 1);
        const std::string cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        EXPECT_TRUE(log.wait_system("ftp.example.com> " + c.key() + "> Ssl handhake ok (" + cipher + ")"));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    {
        // Plain text instead of a ClientHello.
        FtpClient c(port);
        c.reply();
        EXPECT_EQ(c.cmd("AUTH TLS"), "234 Using authentication type TLS");
        c.send("USER anna");
        EXPECT_TRUE(c.closed_by_peer());
        EXPECT_TRUE(log.wait_system("> " + c.key() + "> Ssl handhake failed."));
    }
    // A data connection's line names its own address and no host; a certificate that did not
    // verify gets a line of its own, and the verdict stays as it was.
    engine::TSslSocketInfo data;
    data.DataConnection = true;
    data.PeerAddr = "127.0.0.1";
    data.PeerPort = 50123;
    data.Cipher = "TLS_AES_256_GCM_SHA384";
    bool disconnect = false;
    engine::TFtpCtrlSocket client;
    policy.OnSslHandshakeDone(*server, client, data, 0, nullptr, disconnect);
    EXPECT_TRUE(log.wait_system("> 127.0.0.1:50123> Ssl handhake ok (TLS_AES_256_GCM_SHA384)"));
    EXPECT_FALSE(disconnect);
    int ok = 0;
    policy.OnSslVerifyPeer(*server, client, data, ok, nullptr);
    EXPECT_TRUE(log.wait_system("> 127.0.0.1:50123> Ssl invalid peer certificate."));
    EXPECT_EQ(ok, 0);
    ok = 1;
    policy.OnSslVerifyPeer(*server, client, data, ok, nullptr);
    log.settle();
    int invalid = 0;
    for (const auto& line : log.system()) invalid += line.ends_with("Ssl invalid peer certificate.");
    EXPECT_EQ(invalid, 1);
}

}  // namespace korvel::ftp::policy::test
