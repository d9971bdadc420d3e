#include "test_host.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

#include "common/test_support/test_certificates.hpp"

namespace korvel::ftp::engine::testing {

namespace fs = std::filesystem;

namespace {
// A certificate and key for every TLS host of the process, in a folder of the system's temporary
// folder that goes with the process.
struct CertificateFiles {
    CertificateFiles()
    {
        const auto made = korvel::common::test_support::TestCertificate::self_signed("localhost");
        fs::create_directories(dir);
        std::ofstream(dir / "cert.pem") << made.cert_pem;
        std::ofstream(dir / "key.pem") << made.key_pem();
    }
    ~CertificateFiles()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir = fs::temp_directory_path() / ("korvel-tls-" + std::to_string(::getpid()));
};

std::pair<std::string, std::string> test_certificate_files()
{
    static const CertificateFiles files;
    return {(files.dir / "cert.pem").string(), (files.dir / "key.pem").string()};
}
}  // namespace

TestHost::TestHost(std::string h, bool tls)
    : engine_(tls ? std::make_unique<TSslFtpServer>() : std::make_unique<TFtpServer>()), server(*engine_),
      home(std::move(h))
{
    if (tls) {
        const auto [cert, key] = test_certificate_files();
        ssl().SslContext.SslCertFile = cert;
        ssl().SslContext.SslPrivKeyFile = key;
    }
    if (home.empty()) {
        std::random_device rd;
        const fs::path dir = fs::temp_directory_path() / ("korvel-engine-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
        home = dir.string();
        own_home_ = true;
    }
    if (home.back() != '/') home += '/';
    server.Addr = "127.0.0.1";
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
    try {
        server.Stop();
    } catch (...) {
    }
    if (own_home_) {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
}

void TestHost::start()
{
    if (!server.OnAuthenticate) {
        server.OnAuthenticate = [this](TFtpServer&, TFtpCtrlSocket& client, const std::string& name,
                                       const std::string& pass, bool& ok) {
            ok = name == user && pass == password;
            if (ok) client.SetHomeDir(home);
        };
    }
    server.Start();
}

void TestHost::write_file(const std::string& relative, const std::string& content) const
{
    const fs::path p = fs::path(home) / relative;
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
