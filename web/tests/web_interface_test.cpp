// The web interface's pages over the real HTTP server on loopback, with real settings, accounts and
// statistics: login, the members list, add, view, modify and delete, their texts and log lines,
// the form token, and values shown escaped.

#include <gtest/gtest.h>

#include <regex>

#include "accounts/account_store.hpp"
#include "common/password_hash.hpp"
#include "logging/log_buffer.hpp"
#include "logging/statistics.hpp"
#include "settings/settings.hpp"
#include "web/http/http_server.hpp"
#include "web/http/tests/raw_http_client.hpp"
#include "web/web_interface.hpp"
#include "web/web_pages.hpp"

namespace korvel::web {
namespace {

using http::testing::RawHttpClient;
using http::testing::RawResponse;

// Collects and clears the system log by calling takesystemlog until it returns false. Only the
// texts are kept and the times are dropped. Each test calls it to compare the lines made since the
// previous call, or just to throw away lines it does not check.
std::vector<std::string> take_log()
{
    std::vector<std::string> lines;
    std::string text;
    common::TDateTime time;
    while (logging::takesystemlog(text, time)) lines.push_back(text);
    return lines;
}

// "a=b&c=d" with every value escaped as a browser's form would.
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        // The '&' goes only between pairs, so a single field gives "name=value" with no separator.
        if (!body.empty()) body += '&';
        body += name + '=';
        // Names are added as they are, but every byte of a value that is not a letter or digit
        // becomes %XX in uppercase hex. For example, "/srv/c/" becomes "%2Fsrv%2Fc%2F", and a
        // space becomes "%20" rather than '+'.
        for (const unsigned char c : value) {
            if (std::isalnum(c)) {
                body += static_cast<char>(c);
            } else {
                char hex[4];
                // The buffer holds '%', two hex digits and the terminator. c is unsigned char, so
                // the widest output is "%FF".
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                body += hex;
            }
        }
    }
    return body;
}

// A browser: one keep-alive connection, the session cookie it was given, the last page's token.
class Browser {
public:
    // Nothing is connected here. The first send opens the connection.
    explicit Browser(unsigned short port) : port_(port) {}

    // The cookie line, if any, goes in as an extra field. It ends with CR LF, as post_form and
    // get_request expect.
    std::string post(const std::string& body, const std::string& target = "/") { return send(http::testing::post_form(target, body, cookie())); }
    std::string get(const std::string& target = "/") { return send(http::testing::get_request(target, cookie())); }
    // Sends any method with no body and no Content-Length, using its own Host value.
    std::string method(const std::string& name, const std::string& target)
    {
        return send(name + " " + target + " HTTP/1.1\r\nHost: h\r\n" + cookie() + "\r\n");
    }
    std::string send(const std::string& request)
    {
        // Opens a new connection when there is none yet, or after the previous answer said
        // "Connection: close".
        if (!client_) client_ = std::make_unique<RawHttpClient>(port_);
        auto response = client_->exchange(request);
        // An answer that never came, or that could not be read, fails the test through this
        // exception rather than through an empty page.
        if (!response) throw std::runtime_error("no answer");
        // Any Set-Cookie replaces the kept id. This is how a login's fresh id takes over from the
        // one the login page gave.
        if (const auto id = http::testing::cookie_value(*response); !id.empty()) id_ = id;
        // The field name is matched ignoring case, but the value must be exactly "close". After
        // this, the next request reconnects.
        if (response->header("Connection") == "close") client_.reset();
        // The body is kept so token() can read the form token of the page just shown.
        last_ = response->body;
        return last_;
    }
    // The form token of the last page ("" when it had none).
    std::string token() const
    {
        std::smatch match;
        // Only lowercase hex digits are captured. The regex is static, so it is built once for all
        // calls.
        static const std::regex field("name=\"formtoken\" value=\"([0-9a-f]*)\"");
        return std::regex_search(last_, match, field) ? match[1].str() : std::string();
    }
    void forget_cookie() { id_.clear(); }
    const std::string& session_id() const { return id_; }
    // Lets one browser present an id that another browser was given, without any exchange with the
    // server.
    void use_session_id(std::string id) { id_ = std::move(id); }

private:
    // Builds a whole header line ending with CR LF, or an empty string, so it can be passed as the
    // fields argument unchanged.
    std::string cookie() const { return id_.empty() ? std::string() : "Cookie: IDHTTPSESSIONID=" + id_ + "\r\n"; }
    unsigned short port_;
    std::unique_ptr<RawHttpClient> client_;
    std::string id_;
    std::string last_;
};

// The login form's name attribute marks the login page.
bool is_login_page(const std::string& page) { return page.find("name=\"ftpserverloginform\"") != std::string::npos; }
// The "Members list:" heading marks the main page.
bool is_main_page(const std::string& page) { return page.find("Members list:") != std::string::npos; }

// Members are built in declaration order, so settings, accounts and statistics exist before
// handlers takes them. The server is declared last, so it is destroyed first, before the objects
// its handlers refer to.
class WebInterfaceTest : public ::testing::Test {
protected:
    // Each account in webinterfaceusers is written as name=hash followed by ';'. The title holds
    // '<' and '>' so the pages' escaping can be checked. The "late" entry is left without a
    // closing ';'.
    WebInterfaceTest()
    {
        {
            // Settings are written only under their lock.
            std::lock_guard guard(settings.lock);
            settings.webinterfaceport = 0;
            settings.servertitle = "Korvel <Test>";
            settings.webinterfaceusers = "admin=" + common::hash_password("secret") + ";Other=" +
                                         common::hash_password("pw2") + ";late=" + common::hash_password("x");
        }
        // The handlers are assigned and configured on the server before Start, and the loopback
        // address is set before it too.
        handlers.assign(server);
        handlers.configure(server);
        server.Addr = "127.0.0.1";
        server.Start();
        // Discards whatever the start-up logged, so each test's first take_log sees only its own
        // lines.
        take_log();
    }

    // A browser logged in as admin, on the main page.
    Browser logged_in()
    {
        // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function. The
        // log is then cleared of the login's "main page" line.
        Browser browser(server.ListenPort());
        const auto page = browser.post("username=admin&password=secret");
        EXPECT_TRUE(is_main_page(page)) << page;
        take_log();
        return browser;
    }

    // Looks the account up by name, then fetches its record. On failure, the EXPECT reports the
    // name and a default-built record is returned.
    accounts::TFtpUserData account(const std::string& name)
    {
        accounts::TFtpUserData record;
        EXPECT_TRUE(accounts.getaccount(accounts.findaccountbyname(name), record)) << name;
        return record;
    }

    settings::TSettings settings;
    accounts::AccountStore accounts;
    logging::Statistics statistics;
    WebInterface handlers{settings, accounts, statistics};
    http::HttpServer server;
};

TEST_F(WebInterfaceTest, LoginRulesAndTheirLogLines)
{
    // The port is read back from the server rather than taken from settings, where it is 0.
    const unsigned short port = server.ListenPort();
    Browser browser(port);
    auto page = browser.get();
    EXPECT_TRUE(is_login_page(page));
    // Only the main page carries the CACHE-CONTROL meta line (checked further down), so its
    // absence shows this is the login page.
    EXPECT_EQ(page.find("CACHE-CONTROL"), std::string::npos);  // the login page has no head
    EXPECT_NE(page.find("<b>Korvel &lt;Test&gt;</b>"), std::string::npos);
    // One line per request. A request without a login is logged without a name.
    EXPECT_EQ(take_log(), std::vector<std::string>{"HTTP> 127.0.0.1> login"});

    // Name and password of a listed administrator; later requests need no credentials.
    page = browser.post("username=admin&password=secret");
    EXPECT_TRUE(is_main_page(page));
    // The path does not choose the page: after login, the favicon path also gets the main page.
    EXPECT_TRUE(is_main_page(browser.get("/favicon.ico")));
    EXPECT_TRUE(is_main_page(browser.method("DELETE", "/any/where")));  // any method, any path
    // The three requests above each log one "main page" line.
    EXPECT_EQ(take_log(), std::vector<std::string>(3, "HTTP> 127.0.0.1, admin - main page"));

    // Wrong credentials after a login log the browser out, and it stays so.
    Browser second(port);
    // A second, independent session, so the failed login below cannot affect the first browser.
    EXPECT_TRUE(is_main_page(second.post("username=admin&password=secret")));
    EXPECT_TRUE(is_login_page(second.post("username=admin&password=wrong")));
    EXPECT_TRUE(is_login_page(second.get()));

    // Each case uses a new Browser, so no session from an earlier case carries over.
    const struct {
        std::string body;
        bool logs_in;
    } cases[] = {
        {"username=Admin&password=secret", false},  // the name's case counts
        {"username=other&password=pw2", false},
        {"username=Other&password=pw2", true},
        {"username=late&password=x", false},        // an entry without its closing ";" does not count
        {"username=admin&password=", false},
        {"username=&password=secret", false},
        {"username=nobody&password=secret", false},
    };
    for (const auto& c : cases) {
        // A new Browser has no cookie and no connection yet.
        Browser fresh(port);
        EXPECT_EQ(is_main_page(fresh.post(c.body)), c.logs_in) << c.body;
    }
}

// An id planted in the browser before the login (a link, a shared machine) is worth nothing after it.
TEST_F(WebInterfaceTest, ALoginGetsAFreshSessionIdAndTheOldOneStaysLoggedOut)
{
    Browser browser(server.ListenPort());
    EXPECT_TRUE(is_login_page(browser.get()));
    // This is the id given with the login page, before any login.
    const std::string planted = browser.session_id();
    ASSERT_FALSE(planted.empty());
    EXPECT_TRUE(is_login_page(browser.post("username=admin&password=wrong")));
    // A failed login sends no Set-Cookie with a new value, so the kept id is unchanged.
    EXPECT_EQ(browser.session_id(), planted);  // no login, no new id

    EXPECT_TRUE(is_main_page(browser.post("username=admin&password=secret")));
    // The login's answer sets a new id, and Browser takes it over in send.
    const std::string fresh = browser.session_id();
    EXPECT_NE(fresh, planted);
    // The main page after login carries the session's form token.
    const std::string token = browser.token();
    EXPECT_FALSE(token.empty());

    Browser attacker(server.ListenPort());
    // Another connection presents the id from before the login.
    attacker.use_session_id(planted);
    EXPECT_TRUE(is_login_page(attacker.get()));
    // Even with the valid token, the add is refused. The login page is shown, and the account
    // store must still lack "intruder".
    EXPECT_TRUE(is_login_page(attacker.post("addnewmember=intruder&formtoken=" + token)));
    // The server answers an id that no longer holds a login with yet another id, different from
    // both earlier ones.
    EXPECT_NE(attacker.session_id(), planted);
    EXPECT_NE(attacker.session_id(), fresh);
    EXPECT_EQ(accounts.findaccountbyname("intruder"), -1);

    // The new id carries the login and the token of the page it was sent with.
    EXPECT_TRUE(is_main_page(browser.get()));
    // The browser with the new id still has its login and the same token, so the add succeeds.
    EXPECT_NE(browser.post("addnewmember=joe&pass=p&formtoken=" + token).find("New ftp member added (joe)"), std::string::npos);
}

TEST_F(WebInterfaceTest, ChangingOrRemovingAnAdministratorEndsTheLoginAtTheNextRequest)
{
    Browser browser = logged_in();
    Browser other(server.ListenPort());
    EXPECT_TRUE(is_main_page(other.post("username=Other&password=pw2")));
    {
        std::lock_guard guard(settings.lock);
        // find(";Other=") + 7 skips those seven characters. With "admin=H1;Other=H2;late=H3", the
        // result is "admin=Hc;Other=H2;late=H3", which changes only admin's hash.
        settings.webinterfaceusers = "admin=" + common::hash_password("changed") + ";Other=" +
                                     settings.webinterfaceusers.substr(settings.webinterfaceusers.find(";Other=") + 7);
    }
    // The stored login no longer matches the changed entry, so this request gets the login page.
    EXPECT_TRUE(is_login_page(browser.get()));  // the password changed
    EXPECT_TRUE(is_main_page(other.get()));     // untouched
    {
        std::lock_guard guard(settings.lock);
        // Only admin's entry is left, so Other's next request ends its login.
        settings.webinterfaceusers = "admin=" + common::hash_password("changed") + ";";
    }
    EXPECT_TRUE(is_login_page(other.get()));  // removed
}

TEST_F(WebInterfaceTest, MainPageShowsTheRunCountersAndEveryAccount)
{
    // These counters are shown on the main page that the browser fetches below.
    statistics.stats_addconnection();
    statistics.stats_addconnection();
    statistics.stats_addsession();
    // Below 1024 the value is shown in bytes. From 1024 up it is scaled, with a comma as the
    // decimal mark, so 1024 shows as "1,00 KB" and 1073741824 (2^30) as "1,00 GB".
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{1023, "1023 Byte(s)"}, {1024, "1,00 KB"}, {1073741824, "1,00 GB"}};
    accounts::TFtpUserData bob;
    bob.user = "bob";
    bob.pass = "pw";
    bob.home = "/srv/bob/";
    bob.virtualdir = "pub=/srv/pub;";
    ASSERT_TRUE(accounts.addaccount(bob));
    Browser browser = logged_in();
    for (const auto& size : sizes) {
        // A separate Statistics object for each size, rendered by main_page directly with no
        // member rows and an empty token, so no server state is involved.
        logging::Statistics counters;
        counters.stats_addbytesread(size.bytes);
        counters.stats_addbyteswritten(size.bytes);
        const std::string page = main_page("T", {2, 1, counters.stats_runbytesread(), counters.stats_runbyteswritten()}, {}, "");
        EXPECT_NE(page.find(std::string("Downloaded</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" color=\"#0000ff\">") +
                            size.text + "</font>"),
                  std::string::npos)
            << size.text;
    }
    const std::string page = browser.get();
    EXPECT_NE(page.find("<meta HTTP-EQUIV=\"CACHE-CONTROL\" CONTENT=\"NO-CACHE\">"), std::string::npos);
    EXPECT_NE(page.find("Connections</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" color=\"#0000ff\">2</font>"),
              std::string::npos);
    EXPECT_NE(page.find("Sessions</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" color=\"#0000ff\">1</font>"),
              std::string::npos);
    // The fixture's statistics recorded no bytes, so the server's page shows zero.
    EXPECT_NE(page.find("0 Byte(s)"), std::string::npos);
    // One row per account: the password column is the mask, in the background's colour.
    EXPECT_NE(page.find("<font size=\"2\" color=\"#000000\">bob</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" "
                        "color=\"#dddddd\">********</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" "
                        "color=\"#000000\">/srv/bob/</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" "
                        "color=\"#000000\">-</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" "
                        "color=\"#000000\">-</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" "
                        "color=\"#000000\">pub=/srv/pub;</font></td>"),
              std::string::npos)
        << page;
    // Anonymous has a row although the test never added it.
    EXPECT_NE(page.find("name=\"viewmember\" value=\"Anonymous\""), std::string::npos);
    EXPECT_NE(page.find("name=\"deletemember\" value=\"bob\""), std::string::npos);
    // The stored password text must appear nowhere on the page, not even masked.
    EXPECT_EQ(page.find(account("bob").pass), std::string::npos);
    // The add form: every box ticked, "go below home" only inside a comment.
    EXPECT_NE(page.find("<!--<tr><td width=\"20%\" bgcolor=\"#dddddd\"><font size=\"2\" color=\"#000000\"></font></td>"
                        "<td bgcolor=\"#dddddd\"><input type=\"checkbox\" name=\"allowbelowhome\" checked>"),
              std::string::npos);
    // Each of these add-form boxes starts ticked.
    for (const char* box : {"allowdownload", "allowupload", "allowrename", "allowdeletefile", "allowchangedir",
                            "allowcreatedir", "allowdeletedir"})
        EXPECT_NE(page.find(std::string("name=\"") + box + "\" checked>"), std::string::npos) << box;
}

TEST_F(WebInterfaceTest, MemberRowsCutAtTheirSeparators)
{
    // Fields in a member row are split by "||". The second row has every field empty, so it has no
    // name.
    const std::string page = main_page("T", {}, {"a||b||", "||||||||||||||", "x||||h||ip||t||v||f||"}, "tok");
    // Missing fields show "-"; a row without a name has no buttons but one empty cell.
    EXPECT_NE(page.find("color=\"#000000\">a</font></td><td bgcolor=\"#dddddd\"><font size=\"2\" color=\"#dddddd\">b</font>"
                        "</td><td bgcolor=\"#dddddd\"><font size=\"2\" color=\"#000000\">-</font>"),
              std::string::npos);
    EXPECT_NE(page.find("color=\"#000000\"></font></td><td bgcolor=\"#dddddd\"></td></tr>\r\n"), std::string::npos);
    std::size_t views = 0;
    // Counts each "View" button. Rows "a" and "x" have one each, and the nameless row has none,
    // which gives 2.
    for (auto at = page.find("value=\"View\""); at != std::string::npos; at = page.find("value=\"View\"", at + 1)) ++views;
    EXPECT_EQ(views, 2u);
}

TEST_F(WebInterfaceTest, AddViewModifyDelete)
{
    Browser browser = logged_in();
    const std::string token = browser.token();
    // The token is 32 lowercase hex characters, as token()'s regex reads them.
    ASSERT_EQ(token.size(), 32u);

    // Add: only the form's fields; the account starts disabled and the page says so.
    auto page = browser.post(form({{"addnewmember", "carol"}, {"pass", "pw1"}, {"home", "/srv/c/"},
                                   {"allowdownload", "on"}, {"allowrename", "on"}, {"virtualdir", "v=/x;"},
                                   {"filecontrol", ".exe;"}, {"formtoken", token}}));
    // The add report names the new account in the blue message font.
    EXPECT_NE(page.find("<font size=\"2\" color=\"#0000ff\">New ftp member added (carol)</font><br>"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string(kAddedDisabledNote)), std::string::npos);
    EXPECT_NE(page.find("<br>\r\n<a href=\"/\">Back</a>"), std::string::npos);
    // The add logs the admin's name and the added member in quotes.
    EXPECT_EQ(take_log(), std::vector<std::string>{"HTTP> 127.0.0.1, admin - add member \"carol\""});
    auto carol = account("carol");
    EXPECT_FALSE(carol.enabled);
    EXPECT_EQ(carol.home, "/srv/c/");
    // Only the ticked boxes grant rights. Boxes that were not sent, and the virtual directory
    // rights, stay false.
    EXPECT_TRUE(carol.HomeAllos.download && carol.HomeAllos.rename);
    EXPECT_FALSE(carol.HomeAllos.upload || carol.HomeAllos.belowhome || carol.VirtualAllos.download);
    EXPECT_EQ(carol.virtualdir, "v=/x;");
    EXPECT_EQ(carol.filecontrol, ".exe;");
    // findaccount matches name and password together and returns an index of zero or more on
    // success.
    EXPECT_GE(accounts.findaccount("carol", "pw1"), 0);

    // Settings the web forms do not carry, set elsewhere (the account editor).
    ASSERT_EQ(accounts.modifyaccountbyname("carol", "", [](accounts::TFtpUserData& a) {
        // These fields are not on the web forms. They are set here so the modify below can show it
        // leaves them as they are.
        a.enabled = true;
        a.downloadspeed = 100;
        a.uploadspeed = 50;
        a.foldersize = 1 << 20;
        a.VirtualAllos.download = true;
        a.HomeAllos.belowhome = true;
        a.allowsiteexec = true;
        a.directorycontrol = "/srv/c/x||-d------------||;";
        a.directorycontrol_enabled = true;
    }), accounts::NamedChange::done);

    // View: the rights as stored, an empty password field, "go below home" nowhere.
    page = browser.post(form({{"viewmember", "carol"}}));
    // A view is logged like an add or a modify.
    EXPECT_EQ(take_log(), std::vector<std::string>{"HTTP> 127.0.0.1, admin - view member \"carol\""});
    EXPECT_NE(page.find("Member data:"), std::string::npos);
    EXPECT_NE(page.find("<form name=\"modifyclientform\" method=\"post\">"), std::string::npos);
    EXPECT_NE(page.find("<table width=\"1005\">"), std::string::npos);
    EXPECT_NE(page.find("name=\"modifymember\" size=\"40\" value=\"carol\""), std::string::npos);
    // The password box is shown with no value.
    EXPECT_NE(page.find("<input type=\"password\" name=\"pass\" size=\"40\"></td>"), std::string::npos);
    EXPECT_NE(page.find("name=\"allowdownload\" checked>"), std::string::npos);
    EXPECT_NE(page.find("name=\"allowrename\" checked>"), std::string::npos);
    EXPECT_NE(page.find("name=\"allowupload\"> "), std::string::npos);
    EXPECT_EQ(page.find("belowhome"), std::string::npos);
    EXPECT_NE(page.find("value=\"Modify member\""), std::string::npos);
    const std::string view_token = browser.token();
    // The token stays the same for the whole session and is not renewed with each page.
    EXPECT_EQ(view_token, token);

    // Modify with an empty password: the password and every field the form does not carry stay.
    page = browser.post(form({{"modifymember", "carol"}, {"pass", ""}, {"home", "/srv/new/"}, {"allowupload", "on"},
                              {"virtualdir", ""}, {"filecontrol", ".bat;"}, {"formtoken", token}}));
    // The quotes in the message are escaped as &quot;.
    EXPECT_NE(page.find("color=\"#0000ff\">Ftp member &quot;carol&quot; modified succesfully.</font>"), std::string::npos) << page;
    EXPECT_EQ(take_log(), std::vector<std::string>{"HTTP> 127.0.0.1, admin - modify member \"carol\""});
    carol = account("carol");
    EXPECT_EQ(carol.home, "/srv/new/");
    EXPECT_TRUE(carol.HomeAllos.upload);
    // Boxes missing from a modify clear their rights, just as ticked ones set them.
    EXPECT_FALSE(carol.HomeAllos.download || carol.HomeAllos.rename);
    // belowhome is not on the form, so the value set through the store above stays.
    EXPECT_TRUE(carol.HomeAllos.belowhome);
    // Unlike the password, an empty virtualdir is stored as empty.
    EXPECT_EQ(carol.virtualdir, "");
    EXPECT_EQ(carol.filecontrol, ".bat;");
    EXPECT_TRUE(carol.enabled);
    EXPECT_EQ(carol.downloadspeed, 100);
    EXPECT_EQ(carol.uploadspeed, 50);
    EXPECT_EQ(carol.foldersize, 1 << 20);
    EXPECT_TRUE(carol.VirtualAllos.download);
    EXPECT_TRUE(carol.allowsiteexec);
    EXPECT_EQ(carol.directorycontrol, "/srv/c/x||-d------------||;");
    EXPECT_TRUE(carol.directorycontrol_enabled);
    // The empty password field kept the old password.
    EXPECT_GE(accounts.findaccount("carol", "pw1"), 0);

    // A new password replaces it.
    browser.post(form({{"modifymember", "carol"}, {"pass", "pw2"}, {"home", "/srv/new/"}, {"formtoken", token}}));
    // The new password replaced the old one.
    EXPECT_LT(accounts.findaccount("carol", "pw1"), 0);
    EXPECT_GE(accounts.findaccount("carol", "pw2"), 0);

    // Unknown names.
    page = browser.post(form({{"modifymember", "nobody"}, {"home", "/"}, {"formtoken", token}}));
    // Modifying an unknown name gives a red failure line, not the main page.
    EXPECT_NE(page.find("color=\"#ff0000\">Failed to modify ftp member &quot;nobody&quot;</font>"), std::string::npos);
    page = browser.post(form({{"viewmember", "nobody"}}));
    EXPECT_NE(page.find("color=\"#ff0000\">Failed to locate member nobody.</font>"), std::string::npos);
    // Throws away the log lines of the failed modify and view.
    take_log();

    // Delete: no confirmation, no log line.
    page = browser.post(form({{"deletemember", "carol"}, {"formtoken", token}}));
    // The delete happens at once and writes nothing to the log, as checked below.
    EXPECT_NE(page.find("color=\"#0000ff\">Ftp member carol deleted.</font>"), std::string::npos);
    EXPECT_EQ(accounts.findaccountbyname("carol"), -1);
    page = browser.post(form({{"deletemember", "carol"}, {"formtoken", token}}));
    // A second delete of the same name fails.
    EXPECT_NE(page.find("color=\"#ff0000\">Failed to delete Ftp member carol.</font>"), std::string::npos);
    EXPECT_TRUE(take_log().empty());
}

TEST_F(WebInterfaceTest, PageChoiceAndTheSpecialAccounts)
{
    Browser browser = logged_in();
    const std::string token = browser.token();
    // Every change request below carries the same session token.
    const std::string t = "&formtoken=" + token;
    const struct {
        std::string body;
        std::string shows;
    } cases[] = {
        // Add wins over delete; an empty name is no add.
        {"addnewmember=dave&pass=p&home=/d/&deletemember=Anonymous" + t, "New ftp member added (dave)"},
        {"addnewmember=&pass=p&home=/d/" + t, "Members list:"},
        {"addnewmember=Anonymous&pass=p" + t, "Failed to add new ftp member"},
        {"addnewmember=dave&pass=p" + t, "Failed to add new ftp member"},  // same name and password
        {"addnewmember=dave&pass=other" + t, "New ftp member added (dave)"},  // same name, another password
        {"deletemember=Anonymous" + t, "Failed to delete Ftp member Anonymous."},
        {"modifymember=dave&viewmember=dave&home=/m/" + t, "Ftp member &quot;dave&quot; modified succesfully."},
        {"viewmember=dave&deletemember=dave" + t, "Member data:"},
    };
    // All cases run in order on one session, so later cases see the accounts made by earlier ones.
    for (const auto& c : cases) EXPECT_NE(browser.post(c.body).find(c.shows), std::string::npos) << c.body;
    // Deleting Anonymous failed, and it is still there and disabled.
    EXPECT_GE(accounts.findaccountbyname("Anonymous"), 0);
    EXPECT_FALSE(account("Anonymous").enabled);
    // Two accounts are named dave. account() gets the first, which is the one the modify case
    // changed.
    EXPECT_EQ(account("dave").home, "/m/");  // the first of the two named dave
}

TEST_F(WebInterfaceTest, ChangesWithoutTheSessionsTokenChangeNothing)
{
    Browser browser = logged_in();
    const std::string token = browser.token();
    // A second login gets its own session and so a different token.
    Browser other = logged_in();
    const std::string other_token = other.token();
    ASSERT_NE(token, other_token);
    accounts::TFtpUserData eve;
    eve.user = "eve";
    eve.home = "/e/";
    ASSERT_TRUE(accounts.addaccount(eve));

    // These cover no token, an empty token, another session's token, and this session's token with
    // one extra character.
    for (const std::string& bad :
         std::vector<std::string>{"", "&formtoken=", "&formtoken=" + other_token, "&formtoken=" + token + "0"}) {
        for (const std::string& body : std::vector<std::string>{"addnewmember=mallory&pass=x&home=/" + bad, "modifymember=eve&home=/evil/" + bad,
                                        "deletemember=eve" + bad}) {
            // A change with a bad token is served as a plain main-page request. It changes nothing
            // and logs only "main page".
            const std::string page = browser.post(body);
            EXPECT_TRUE(is_main_page(page)) << body;
            EXPECT_EQ(take_log(), std::vector<std::string>{"HTTP> 127.0.0.1, admin - main page"}) << body;
        }
    }
    EXPECT_EQ(accounts.findaccountbyname("mallory"), -1);
    EXPECT_EQ(account("eve").home, "/e/");
    // The token in the query counts like a form field; a view needs none.
    EXPECT_NE(browser.post("deletemember=eve", "/?formtoken=" + token).find("Ftp member eve deleted."), std::string::npos);
    // A view posts no token and is still shown.
    EXPECT_NE(browser.post("viewmember=Anonymous").find("Member data:"), std::string::npos);
}

TEST_F(WebInterfaceTest, ValuesAreShownEscapedAndStoredUnchanged)
{
    Browser browser = logged_in();
    // The name holds each of < > " & ' so each escape can be checked.
    const std::string name = "a<b>\"c\"&'d'";
    const std::string home = "/srv/<x>&\"y\"/";
    const std::string page = browser.post(
        form({{"addnewmember", name}, {"pass", "p"}, {"home", home}, {"virtualdir", "v=\"/q'\";"}, {"formtoken", browser.token()}}));
    // The page shows & as &amp; and ' as &#39;.
    EXPECT_NE(page.find("New ftp member added (a&lt;b&gt;&quot;c&quot;&amp;&#39;d&#39;)"), std::string::npos) << page;
    // The store keeps the raw text, unescaped.
    EXPECT_EQ(account(name).home, home);
    EXPECT_EQ(account(name).virtualdir, "v=\"/q'\";");

    const std::string list = browser.get();
    EXPECT_NE(list.find("value=\"a&lt;b&gt;&quot;c&quot;&amp;&#39;d&#39;\""), std::string::npos);
    EXPECT_NE(list.find("/srv/&lt;x&gt;&amp;&quot;y&quot;/"), std::string::npos);
    // The raw name would contain `<b>"`, so its absence shows the list does not print the name
    // unescaped.
    EXPECT_EQ(list.find("<b>\""), std::string::npos);
    const std::string view = browser.post(form({{"viewmember", name}}));
    EXPECT_NE(view.find("name=\"home\" size=\"40\" value=\"/srv/&lt;x&gt;&amp;&quot;y&quot;/\""), std::string::npos);
    EXPECT_NE(view.find("value=\"v=&quot;/q&#39;&quot;;\""), std::string::npos);
}

// The handler alone: what a session keeps, and the page when no session could be made.
TEST_F(WebInterfaceTest, SessionKeepsNoPasswordAndNoSessionGetsTheErrorPage)
{
    // A request with no session object gets the error page, and its title is escaped there too.
    http::HttpRequestInfo request;
    request.peer_address = "192.0.2.7";
    http::HttpResponseInfo response;
    handlers.IdHTTPServer1CommandGet(request, response);
    EXPECT_EQ(response.content_text,
              "<html><body><b>Korvel &lt;Test&gt;</b><br>Error: Failed to create session</body></html>");

    // A session made by hand lets the handler be called without the server.
    request.session = std::make_shared<http::HttpSession>("id");
    request.params = {{"username", "admin"}, {"password", "secret"}};
    handlers.IdHTTPServer1CommandGet(request, response);
    EXPECT_TRUE(is_main_page(response.content_text));
    // The list starts with "admin=" (6 characters), so this takes admin's stored hash, up to the
    // first ';'.
    const std::string field = settings.getwebinterfaceusers().substr(6, settings.getwebinterfaceusers().find(';') - 6);
    for (const auto& [name, value] : request.session->content) {
        EXPECT_EQ(value.find("secret"), std::string::npos) << name;
        // The session's values contain neither the password nor the tail of its stored hash.
        EXPECT_EQ(value.find(field.substr(30)), std::string::npos) << name;
    }
    EXPECT_EQ(request.session->content.at("username"), "admin");
    // The keep flag is set by a successful login.
    EXPECT_TRUE(request.session->keep);  // a logged-in browser keeps its place in a full list

    // With no parameters, the session alone keeps the login.
    request.params.clear();
    handlers.IdHTTPServer1CommandGet(request, response);
    EXPECT_TRUE(is_main_page(response.content_text));
    // The log line uses the request's peer address.
    EXPECT_EQ(take_log().back(), "HTTP> 192.0.2.7, admin - main page");

    request.params = {{"username", "admin"}, {"password", "wrong"}};
    handlers.IdHTTPServer1CommandGet(request, response);
    EXPECT_TRUE(is_login_page(response.content_text));
    // A failed login clears keep again.
    EXPECT_FALSE(request.session->keep);

    http::HttpConnectionContext context;
    handlers.IdHTTPServer1Connect(context);
    // Connect sets the read time-out to 300000 ms, which is five minutes.
    EXPECT_EQ(context.read_timeout, std::chrono::milliseconds(300000));
}

}  // namespace
}  // namespace korvel::web
