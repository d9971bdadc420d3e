// The test host as a program, for real clients and benchmarks:
//   ftp_engine_test_host [--home DIR] [--port N] [--threads N] [--bandwidth BYTES_PER_S] [--chunk BYTES]
//                        [--addr ADDRESS] [--pasv-range FIRST:COUNT] [--tls explicit|implicit]
//                        [--tls-timeout SECONDS]
// With --tls the engine is the TLS engine with a certificate made at start: "explicit" offers AUTH
// TLS and AUTH SSL, "implicit" speaks TLS from the first byte.
// Prints "PORT <n>" once listening (on 127.0.0.1 unless --addr says otherwise; "" is every address
// of both families) and runs until SIGTERM or SIGINT.
// User "anna", password "secret".

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/number_format.hpp"
#include "test_host.hpp"

namespace {
// The number an option gives; a value that is none ends the program with a message.
std::int64_t number(const std::string& option, const std::string& value)
{
    const auto n = korvel::common::parse_integer(value);
    if (!n || *n < 0) {
        std::fprintf(stderr, "%s: not a number: \"%s\"\n", option.c_str(), value.c_str());
        std::exit(2);
    }
    return *n;
}
}  // namespace

int main(int argc, char** argv)
{
    std::string home, port = "0", addr = "127.0.0.1";
    int pasv_first = 0, pasv_count = 0;
    int threads = 0;
    unsigned bandwidth = 0;
    std::size_t chunk = 256 * 1024;
    std::string tls;
    int tls_timeout = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i], val = argv[i + 1];
        if (opt == "--home") home = val;
        else if (opt == "--port") port = val;
        else if (opt == "--threads") threads = static_cast<int>(number(opt, val));
        else if (opt == "--bandwidth") bandwidth = static_cast<unsigned>(number(opt, val));
        else if (opt == "--chunk") chunk = static_cast<std::size_t>(number(opt, val));
        else if (opt == "--addr") addr = val;
        else if (opt == "--tls") tls = val;
        else if (opt == "--tls-timeout") tls_timeout = static_cast<int>(number(opt, val));
        else if (opt == "--pasv-range") {
            const auto colon = val.find(':');
            pasv_first = static_cast<int>(number(opt, val.substr(0, colon)));
            pasv_count = colon == std::string::npos ? 1 : static_cast<int>(number(opt, val.substr(colon + 1)));
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the engine's threads start

    using namespace korvel::ftp::engine;
    testing::TestHost host(home, !tls.empty());
    if (!tls.empty()) {
        host.ssl().SetFtpSslTypes(tls == "implicit" ? TFtpSslTypes{ftpImplicitSsl} : TFtpSslTypes{ftpAuthTls, ftpAuthSsl});
        host.ssl().SslHandshakeTimeoutSecs = tls_timeout;
    }
    host.server.Addr = addr;
    host.server.Port = port;
    host.server.SetPasvPortRangeStart(pasv_first);
    host.server.SetPasvPortRangeSize(pasv_count);
    host.server.NetworkThreads = threads;
    host.server.WorkerThreads = 0;
    host.server.EventTimerInterval = 5000;
    host.server.BandwidthLimit = bandwidth;
    host.server.TransferChunkSize = chunk;
    host.server.TimeoutSecsIdle = 600;
    host.server.MaxClients = 0;
    host.start();
    std::printf("PORT %u\n", static_cast<unsigned>(host.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    host.server.Stop();
    return 0;
}
