#pragma once
// An engine on a loopback port with the program's option set, one account ("anna"/"secret")
// whose home is a fresh file tree. Tests assign further hooks before start().

#include "ftp/engine/ftp_server.hpp"
#include "ftp/engine/tests/file_tree_fixture.hpp"

#include <cstdint>

namespace korvel::ftp::engine::test {

class EngineHost {
public:
    EngineHost()
    {
        server.Addr = "127.0.0.1";
        server.Port = "0";
        server.Options = TFtpsOptions(std::uint16_t{0x5343});  // the program's option set
        server.NetworkThreads = 1;  // one loop: a blocked loop would stall every session
        server.WorkerThreads = 2;
        server.OnAuthenticate = [this](TFtpServer&, TFtpCtrlSocket& client, const std::string& user,
                                       const std::string& password, bool& ok) {
            ok = user == "anna" && password == "secret";
            if (ok) client.SetHomeDir(tree.root());
        };
    }
    ~EngineHost()
    {
        try {
            server.Stop();
            server.DisconnectAll();
        } catch (...) {
        }
    }
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    std::uint16_t start()
    {
        server.Start();
        return server.ListenPort();
    }

    TempTree tree;  // declared before the server: it outlives the sessions' file access
    TFtpServer server;
};

}  // namespace korvel::ftp::engine::test
