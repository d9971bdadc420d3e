// A stand-alone engine for the real-client tests and the listing benchmark:
//   ftp_listing_host <home folder>
// serves the account "anna"/"secret" with that home on 127.0.0.1, an ephemeral port, the
// program's option set; prints "PORT <n>" on its first line and runs until standard input ends.

#include "ftp/engine/ftp_server.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    using namespace korvel::ftp::engine;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <home folder>\n", argv[0]);
        return 2;
    }
    const std::string home = argv[1];
    TFtpServer server;
    server.Addr = "127.0.0.1";
    server.Port = "0";
    server.Options = TFtpsOptions(std::uint16_t{0x5343});
    server.OnAuthenticate = [&home](TFtpServer&, TFtpCtrlSocket& client, const std::string& user,
                                    const std::string& password, bool& ok) {
        ok = user == "anna" && password == "secret";
        if (ok) client.SetHomeDir(home);
    };
    try {
        server.Start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot listen: %s\n", e.what());
        return 1;
    }
    std::printf("PORT %u\n", static_cast<unsigned>(server.ListenPort()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.Stop();
    server.DisconnectAll();
    return 0;
}
