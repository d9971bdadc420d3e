#include "test_host.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_support/test_certificates.hpp"
#include "common/unexpected_error.hpp"

namespace korvel::ftp::engine::testing {

namespace fs = std::filesystem;

namespace {
// A certificate and key for every TLS host of the process, in a temporary folder that goes with
// the process.
std::pair<std::string, std::string> test_certificate_files()
{
    static const common::test_support::TempFolder folder("korvel-tls");
    // The static initialisation writes both files only once, even with hosts built on several
    // threads.
    static const bool written = [] {
        const auto made = common::test_support::TestCertificate::self_signed("localhost");
        folder.write("cert.pem", made.cert_pem);
        folder.write("key.pem", made.key_pem());
        return true;
    }();
    (void)written;
    return {folder.at("cert.pem"), folder.at("key.pem")};
}
}  // namespace

TestHost::TestHost(std::string h, bool tls)
    : engine_(tls ? std::make_unique<TSslFtpServer>() : std::make_unique<TFtpServer>()), server(*engine_),
      home(std::move(h))
{
    // An empty `home` gets its own temporary folder.
    if (home.empty()) {
        own_home_.emplace("korvel-engine");
        home = own_home_->str();
    }
    if (tls) {
        const auto [cert, key] = test_certificate_files();
        ssl().SslContext.SslCertFile = cert;
        ssl().SslContext.SslPrivKeyFile = key;
    }
    // The trailing slash lets plain concatenation make subpaths: "/tmp/x" becomes "/tmp/x/", so
    // ZlibWorkDir is "/tmp/x/.zlib/".
    if (home.back() != '/') home += '/';
    server.Addr = "127.0.0.1";
    // Port "0" lets the system choose; port() reports the port actually bound.
    server.Port = "0";
    server.Banner = "220 Test server ready.";
    server.EventTimerInterval = 100;
    server.Options = TFtpsOptions(21315);  // the option set the program uses
    server.NetworkThreads = 2;
    server.WorkerThreads = 2;
    server.ZlibWorkDir = home + ".zlib/";
}

TestHost::~TestHost()
{
    // A destructor must not throw, so a failing Stop is reported instead.
    try {
        server.Stop();
    } catch (...) {
        common::report_unexpected_error("the test host's stop");
    }
}

void TestHost::start()
{
    // A hook a test assigned before start() is kept.
    if (!server.OnAuthenticate) {
        server.OnAuthenticate = [this](TFtpServer&, TFtpCtrlSocket& client, const std::string& name,
                                       const std::string& pass, bool& ok) {
            // `user`, `password` and `home` are read at each login, so changing them after start()
            // still takes effect.
            ok = name == user && pass == password;
            if (ok) client.SetHomeDir(home);
        };
    }
    server.Start();
}

void TestHost::write_file(const std::string& relative, const std::string& content) const
{
    const fs::path p = fs::path(home) / relative;
    // Missing parent folders are created first, since the ofstream cannot create them.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TestHost::read_file(const std::string& relative) const
{
    std::ifstream in(fs::path(home) / relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TestHost::exists(const std::string& relative) const { return fs::exists(fs::path(home) / relative); }

}  // namespace korvel::ftp::engine::testing
