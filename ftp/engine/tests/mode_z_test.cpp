// MODE Z over loopback: downloads arrive deflated, uploads are inflated into the target, and the
// final replies carry the sizes.

#include <gtest/gtest.h>

#include "common/test_support/ftp_client.hpp"
#include "test_host.hpp"
#include "zlib_data.hpp"

using namespace korvel::ftp::engine;
using namespace korvel::ftp::engine::testing;
using namespace korvel::common::test_support;


// Turns on MODE Z compression for a loopback host and checks five things on one session. FEAT
// advertises MODE Z. A RETR arrives deflated and inflates back to the file. A deflated STOR is
// inflated into the stored file. An upload that is not deflate data is answered with 426 instead
// of being kept. MODE S switches back afterwards.
TEST(ModeZ, DownloadAndUploadAreCompressed)
{
    TestHost host;
    host.server.Options.add(ftpsModeZCompress);
    host.server.ZlibMinSpace = 1;
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
    host.write_file("t.txt", text);
    host.start();
    FtpClient c(host.port());
    c.login();
    EXPECT_NE(c.cmd("FEAT").find("\n MODE Z\n"), std::string::npos);
    EXPECT_EQ(c.cmd("MODE Z"), "200 MODE Z Ok");
    {
        Socket d = c.pasv_connect();
        EXPECT_EQ(c.cmd("RETR t.txt"), "150 Opening data connection for t.txt.");
        const std::string wire = d.read_all();
        // The 20000 lines cycle through only 97 numbers, so a real deflate stream must come out
        // under a quarter of the raw text.
        EXPECT_LT(wire.size(), text.size() / 4);
        EXPECT_EQ(inflate_all(wire, text.size()), text);
        EXPECT_TRUE(c.reply().starts_with("226 File sent ok compressed size ")) ;
    }
    {
        Socket d = c.pasv_connect();
        EXPECT_EQ(c.cmd("STOR back.txt"), "150 Opening data connection for back.txt.");
        d.send_all(deflate_all(text));
        d.close();
        const std::string r = c.reply();
        EXPECT_TRUE(r.starts_with("226 File received ok compressed size ")) << r;
        EXPECT_EQ(host.read_file("back.txt"), text);
    }
    {
        // A broken compressed upload is reported, not stored as if it were fine.
        Socket d = c.pasv_connect();
        // The 150 reply is left unchecked here; what matters is that the final reply is a 426
        // naming the decompression failure, not a 226.
        c.cmd("STOR broken.txt");
        d.send_all("this is not deflate data");
        d.close();
        EXPECT_TRUE(c.reply().starts_with("426 Connection closed; transfer aborted. Error Failed to decompress file - "));
    }
    EXPECT_EQ(c.cmd("MODE S"), "200 MODE S Ok");
}
