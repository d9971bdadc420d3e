// Pure helpers of the engine: command splitting, PORT arguments, UTF-8 detection, Telnet bytes,
// short sizes, path normalisation and the client-visible path, and the command table's limits.

#include <gtest/gtest.h>

#include <optional>

#include "ftp/engine/command_parsing.hpp"
#include "ftp/engine/command_table.hpp"
#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/engine/paths.hpp"
#include "ftp/engine/session.hpp"

using namespace korvel::ftp::engine;

// Checks the engine's stand-alone helpers against fixed tables of inputs and expected outputs,
// with no sockets involved. SetDirectory is driven through a run of calls on one TFtpCtrlSocket,
// so each expectation depends on the directory the call before it left behind. The last two tests
// pin the command table's capacity and the positions at which the engine registers its verbs.
TEST(Pure, SplitCommand)
{
    // The keyword is upper-cased and ends at the first non-letter, so "NO-OP" gives "NO". Leading
    // blanks and tabs are skipped. SITE takes its sub-verb into the keyword, and a bare "site"
    // yields "SITE " with its trailing blank. Parameters keep trailing blanks but lose the
    // separators in front.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"noop", "NOOP", ""},           {"  RETR  a b ", "RETR", "a b "},  {"NO-OP", "NO", "-OP"},
        {"SITE  index x", "SITE INDEX", "x"}, {"site", "SITE ", ""},     {"\tCWD\t/x", "CWD", "/x"},
        {"-x", "", "-x"},
    };
    for (const auto& [line, keyword, params] : cases) {
        std::string k, p;
        split_command(line, k, p);
        EXPECT_EQ(k, keyword) << line;
        EXPECT_EQ(p, params) << line;
    }
}

TEST(Pure, PortArguments)
{
    std::string addr;
    int port = 0;
    EXPECT_TRUE(parse_port_params("127,0,0,1,4,1", addr, port));
    EXPECT_EQ(addr, "127.0.0.1");
    // The last two numbers are the high and low byte of the port: 4 × 256 + 1 = 1025.
    EXPECT_EQ(port, 1025);
    EXPECT_TRUE(parse_port_params(" 10 , 1,2,3", addr, port));  // missing numbers count as 0
    EXPECT_EQ(addr, "10.1.2.3");
    EXPECT_EQ(port, 0);
    EXPECT_FALSE(parse_port_params("1,2,3,4,5,x", addr, port));
    EXPECT_FALSE(parse_port_params("1;2", addr, port));
    // The first number overflows, so the whole argument is refused.
    EXPECT_FALSE(parse_port_params("99999999999,1,1,1,1,1", addr, port));
}

TEST(Pure, ExtendedPortArguments)
{
    struct Case {
        const char* params;
        bool ok;
        int family;
        const char* addr;
        int port;
    };
    // The first character is the delimiter and must occur four times. The port must fit in
    // 0..65535, and nothing may follow the closing delimiter.
    const Case cases[] = {
        {"|1|132.235.1.2|6275|", true, 1, "132.235.1.2", 6275},
        {"|2|1080::8:800:200C:417A|5282|", true, 2, "1080::8:800:200C:417A", 5282},
        {"!2!::1!65535!", true, 2, "::1", 65535},  // any delimiter
        {"|3|x|1|", true, 3, "x", 1},              // an unknown family is the caller's to refuse
        {"|1|127.0.0.1|65536|", false, 0, "", 0},
        {"|1|127.0.0.1|80", false, 0, "", 0},     // no closing delimiter
        {"|1|127.0.0.1|80|x", false, 0, "", 0},
        {"|1||80|", false, 0, "", 0},
        {"|a|127.0.0.1|80|", false, 0, "", 0},
        {"|1|127.0.0.1|-8|", false, 0, "", 0},
        {" |1|127.0.0.1|8|", false, 0, "", 0},    // a blank is no delimiter
        {"", false, 0, "", 0},
        {"|", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        int family = 0, port = 0;
        std::string addr;
        EXPECT_EQ(parse_eprt_params(c.params, family, addr, port), c.ok) << c.params;
        if (!c.ok) continue;
        EXPECT_EQ(family, c.family) << c.params;
        EXPECT_EQ(addr, c.addr) << c.params;
        EXPECT_EQ(port, c.port) << c.params;
    }
}

// Numbers in command parameters read as strtol reads them (what clients have always been answered).
TEST(Pure, LeadingNumbers)
{
    struct Case {
        const char* text;
        std::optional<int> value;
        std::size_t used;
    };
    // used counts the blanks and the sign as well as the digits, so " \t7" uses 3. It is checked
    // only where a value comes back.
    const Case cases[] = {
        {"5", 5, 1},
        {"+5", 5, 2},
        {"-120 a.txt", -120, 4},
        {" \t7", 7, 3},   // leading white space
        {"12ab", 12, 2},   // stops at the first other character
        {"0x5", 0, 1},     // no hexadecimal
        {"2147483647", 2147483647, 10},
        {"-2147483648", -2147483647 - 1, 11},
        {"2147483648", std::nullopt, 0},  // beyond an int
        {"+-5", std::nullopt, 0},
        {"-", std::nullopt, 0},
        {"x5", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        std::size_t used = 0;
        EXPECT_EQ(read_leading_int(c.text, &used), c.value) << c.text;
        if (c.value) {
            EXPECT_EQ(used, c.used) << c.text;
        }
    }
}

TEST(Pure, Utf8DetectionAndTelnet)
{
    // True only when the text holds at least one multibyte sequence and all of it is well formed,
    // so pure ASCII gives false.
    EXPECT_FALSE(is_wellformed_utf8_multibyte("plain"));
    EXPECT_TRUE(is_wellformed_utf8_multibyte("caf\xC3\xA9"));
    EXPECT_TRUE(is_wellformed_utf8_multibyte("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_wellformed_utf8_multibyte("\xC0\xAF"));          // overlong 2-byte
    EXPECT_FALSE(is_wellformed_utf8_multibyte("\xE0\x80\xAF"));      // overlong 3-byte
    EXPECT_FALSE(is_wellformed_utf8_multibyte("\xF0\x80\x80\xAF"));  // overlong 4-byte
    EXPECT_FALSE(is_wellformed_utf8_multibyte("caf\xC3"));            // cut short
    // IAC IP is dropped, IAC IAC becomes one 0xFF byte, and a lone IAC at the very end is dropped.
    EXPECT_EQ(strip_telnet("a\xFF\xF4" "b\xFF\xFF" "c\xFF"), "ab\xFF" "c");
}

TEST(Pure, ShortSizes)
{
    // Sizes keep three significant digits on a 1024 base: 1536 / 1024 = 1.50K, 20480 / 1024 =
    // 20.0K and 512000 / 1024 = 500K. Below 1024 the plain number is shown.
    EXPECT_EQ(format_short_size(1023), "1023");
    EXPECT_EQ(format_short_size(1536), "1.50K");
    EXPECT_EQ(format_short_size(20480), "20.0K");
    EXPECT_EQ(format_short_size(512000), "500K");
    EXPECT_EQ(format_short_size(3 * 1048576), "3.00M");
    EXPECT_EQ(format_short_size(50LL * 1048576), "50.0M");
    EXPECT_EQ(format_short_size(3LL * 1073741824), "3.00G");
    EXPECT_EQ(format_short_size(500LL * 1073741824), "500G");
}

TEST(Pure, Paths)
{
    EXPECT_EQ(normalize_path("/home/a/../b/./c/"), "/home/b/c/");
    EXPECT_EQ(normalize_path("/../../etc"), "/etc");
    EXPECT_EQ(normalize_path("/a//b/.."), "/a/");
    EXPECT_TRUE(path_has_prefix("/srv/anna/x", "/srv/anna/"));
    // The prefix's trailing slash also matches the home itself written without one.
    EXPECT_TRUE(path_has_prefix("/srv/anna", "/srv/anna/"));
    EXPECT_FALSE(path_has_prefix("/srv/annabel/x", "/srv/anna/"));
    EXPECT_FALSE(path_has_prefix("/srv/Anna/x", "/srv/anna/"));  // case-sensitive
    // With true, the home part is cut off and a leading slash kept. With false, the path comes
    // back whole minus its trailing slash, as in the last row.
    EXPECT_EQ(client_visible_path("/srv/anna/", "/srv/anna/", true), "/");
    EXPECT_EQ(client_visible_path("/srv/anna/docs/a.txt", "/srv/anna/", true), "/docs/a.txt");
    EXPECT_EQ(client_visible_path("/srv/annabel/x", "/srv/anna/", true), "/srv/annabel/x");
    EXPECT_EQ(client_visible_path("/srv/anna/docs/", "/srv/anna/", false), "/srv/anna/docs");
}

TEST(Pure, SetDirectoryRules)
{
    TFtpCtrlSocket c;
    TFtpOptions o;
    o.add(ftpCdupHome);
    c.SetOptions(o);
    // The home gains a trailing slash, and a value starting with / is taken from the home, not
    // from the file system root.
    c.SetHomeDir("/srv/anna");
    EXPECT_EQ(c.HomeDir(), "/srv/anna/");
    c.FDirectory = c.HomeDir();
    c.SetDirectory("/pub");
    EXPECT_EQ(c.Directory(), "/srv/anna/pub/");
    c.SetDirectory("x\\y");
    EXPECT_EQ(c.Directory(), "/srv/anna/pub/x/y/");
    c.SetDirectory("..");
    EXPECT_EQ(c.Directory(), "/srv/anna/pub/x/");
    c.SetDirectory(".");
    EXPECT_EQ(c.Directory(), "/srv/anna/pub/x/");
    // ".." is accepted only as the whole value; joined to a name it throws HookRefusal.
    EXPECT_THROW(c.SetDirectory("../y"), HookRefusal);
    // "." segments name the directory they stand in; ".." keeps its rules.
    const std::pair<const char*, const char*> dots[] = {
        {"/.", "/srv/anna/"}, {"/a/./b", "/srv/anna/a/b/"}, {"./c", "/srv/anna/a/b/c/"}, {"d/.", "/srv/anna/a/b/c/d/"},
        {"./..", "/srv/anna/a/b/c/"}, {"/a/./", "/srv/anna/a/"}, {"", "/srv/anna/a/"}};
    for (const auto& [value, expected] : dots) {
        c.SetDirectory(value);
        EXPECT_EQ(c.Directory(), expected) << value;
    }
    // Once the "." segment is dropped this reads /a/../b, which has ".." among other segments and
    // is therefore refused.
    EXPECT_THROW(c.SetDirectory("/a/./../b"), HookRefusal);
    EXPECT_EQ(drop_current_dir_segments("a/./b/."), "a/b/");
    c.FDirectory = "/";
    // At / the parent is / itself.
    c.SetDirectory("..");
    EXPECT_EQ(c.Directory(), "/");
}

TEST(Pure, CommandTableHasSixtyFiveSlots)
{
    CommandTable t;
    // Filling every slot in order gives each verb the position of its insertion, and find reports
    // that position through pos.
    for (std::size_t i = 0; i < CommandTable::kMaxCommands; ++i) t.add("C" + std::to_string(i), LoginRule::none, {});
    EXPECT_THROW(t.add("ONE MORE", LoginRule::none, {}), std::runtime_error);
    std::size_t pos = 0;
    ASSERT_NE(t.find("C7", &pos), nullptr);
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(t.find("c7"), nullptr);  // verbs match exactly
}

TEST(Pure, EngineTablePositionsAreTheCommandKinds)
{
    TFtpServer server;
    // The positions and the total of 57 entries are fixed, so adding a verb ahead of others would
    // shift the later positions and fail here.
    const std::vector<std::pair<std::string, std::size_t>> where = {
        {"PORT", 0},  {"PASS", 7},     {"ABOR", 20},       {"PASV", 21},       {"XMKD", 26},
        {"MODE", 29}, {"OVER", 30},    {"OPTS", 41},       {"SITE ZONE", 45},  {"HOST", 52},
        {"REIN", 53}, {"LANG", 54},   {"EPSV", 55},       {"EPRT", 56},
    };
    for (const auto& [verb, pos] : where) {
        std::size_t p = 99;
        ASSERT_NE(server.Commands().find(verb, &p), nullptr) << verb;
        EXPECT_EQ(p, pos) << verb;
    }
    EXPECT_EQ(server.Commands().size(), 57u);
}
