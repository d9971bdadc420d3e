// The main window on Qt's offscreen platform, driven with Qt Test over a real controller: tabs,
// buttons and hints, the lists filled from the core, selection over redraws, sorting, the status
// bar and tray, the log views, the placement file, and the buttons' actions.

#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <thread>

#include "accounts/account_store.hpp"
#include "app/communication_window.hpp"
#include "app/log_view_window.hpp"
#include "app/window_column_list.hpp"
#include "common/ini_file.hpp"
#include "common/test_support/temp_folder.hpp"
#include "ftp/policy/transfer_list.hpp"
#include "logging/log_buffer.hpp"
#include "logging/monitored_files.hpp"
#include "logging/statistics.hpp"
#include "platform/test_support/message_recorder.hpp"
#include "platform/test_support/modal_dialog.hpp"
#include "settings/settings.hpp"

namespace korvel::app {
namespace {
namespace fs = std::filesystem;
using common::test_support::TempFolder;
using common::test_support::read_file;
using common::test_support::write_file;
using platform::test_support::MessageRecorder;
using platform::test_support::when_dialog_shows;

// Drains the system log by calling logging::takesystemlog until it returns false and keeps only
// the texts. Tests call it to empty the log before an action and then to read just the lines that
// action wrote.
std::vector<std::string> take_system_log()
{
    std::vector<std::string> lines;
    std::string text;
    // Filled by each take along with the text, then dropped; only the texts are compared.
    common::TDateTime time = 0;
    while (logging::takesystemlog(text, time)) lines.push_back(text);
    return lines;
}

// A controller over a temporary data folder, with the window on it (as run_windowed builds them).
class WindowTest : public ::testing::Test {
protected:
    // Makes the data and program folders under the temporary base. It also clears the shared
    // communication log, so lines left by an earlier test cannot show up in this test's
    // communication window.
    void SetUp() override
    {
        fs::create_directories(base / "data");
        fs::create_directories(base / "program");
        logging::commlog().clear();
    }
    // Builds the controller and window in the same order the program uses. The window gets the
    // controller before create runs, and it is set as the front end first, so create already has a
    // window to report to. After the window shows, the system log is drained, so each test sees
    // only the lines its own actions add.
    void open()
    {
        ServerController::Options options;
        // The only argument is the data folder, so the controller loads and saves its list files
        // there; the tests read them back from that folder.
        options.arguments = {data.string()};
        options.program_folder = (base / "program").string();
        options.default_data_folder = (base / "share").string();
        // Command port 0 and no signal handling keep the controller from taking a fixed port or
        // the process's signals, which lets several tests run one after another.
        options.command_port = 0;
        options.handle_signals = false;
        // Waits return at once, so a controller step that waits does not slow the tests down.
        options.wait = [](std::chrono::milliseconds) {};
        controller = std::make_unique<ServerController>(std::move(options));
        window = std::make_unique<MainWindow>(*controller);
        controller->set_front_end(window.get());
        controller->create();
        {
            std::lock_guard guard(controller->settings().lock);
            // Set after create under the settings lock, so a click on Start Server binds to a free
            // port instead of a configured one.
            controller->settings().serverport = 0;  // any free port
        }
        window->apply_program_state();
        window->show();
        // A widget only has a real size and can take key and mouse events once the window is
        // exposed, so each test waits for that before it clicks anything.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        take_system_log();
    }
    // Tears down in the reverse order of open. Because of the null check, a second call is a
    // no-op, so a test may close explicitly and still reach TearDown.
    void close()
    {
        if (!window) return;
        // The current placement goes to the controller before destroy. The placement and file
        // monitoring tests read the files on disk after close.
        controller->set_placement(window->current_placement());
        window->before_shutdown();
        controller->destroy();
        // The controller drops the window as its front end before the window is freed. The window
        // is reset before the controller because it was built over a reference to it.
        controller->set_front_end(nullptr);
        window.reset();
        controller.reset();
    }
    void TearDown() override { close(); }

    // Draws the lines the drain hands to the view, as the 500 ms timers do.
    void drain_log(std::int32_t maxloglines = 100, bool noportinfo = true)
    {
        logging::LogSettingsSnapshot snapshot;
        snapshot.maxloglines = maxloglines;
        snapshot.log_noportinfo = noportinfo;
        controller->log_drain().tick(snapshot);
        window->log_tick();
    }
    // Presses a button the way a user would, by caption. The ASSERT only leaves this helper, so
    // the calling test goes on after a missing button.
    void click(const QString& caption)
    {
        QPushButton* button = window->button(caption);
        ASSERT_NE(button, nullptr) << caption.toStdString();
        // The button sits in a panel whose parent is the tab page. Making that page current shows
        // the button, so the Space key press reaches it and triggers its click.
        window->tabs()->setCurrentWidget(button->parentWidget()->parentWidget());
        QTest::keyClick(button, Qt::Key_Space);
    }
    // Clicks 5 pixels inside the left edge of the column's header section, halfway down, so the
    // click lands on that section and not on its neighbour.
    static void click_header(ColumnList* list, int column)
    {
        QHeaderView* header = list->header();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    }
    // Account record for the core. The home is the data folder with a trailing slash, so the
    // folder exists.
    accounts::TFtpUserData account(const std::string& user, const std::string& pass, bool enabled)
    {
        accounts::TFtpUserData record;
        record.user = user;
        record.pass = pass;
        record.enabled = enabled;
        record.home = data.string() + "/";
        return record;
    }

    // Declared before data because data is built from base; if the order changed, data would read
    // an unbuilt member.
    TempFolder base{"korvel_window"};
    fs::path data = base / "data";
    std::unique_ptr<ServerController> controller;
    std::unique_ptr<MainWindow> window;
    // Records the message boxes the window shows. take() returns the texts recorded so far and
    // starts a fresh list; answer() sets the reply that questions receive.
    MessageRecorder messages;
};

TEST_F(WindowTest, CaptionTabsButtonsHintsAndColumns)
{
    open();
    EXPECT_EQ(window->windowTitle(), "Korvel Ftp Server");
    EXPECT_EQ(window->objectName(), "TFKorvelFtpServer");
    EXPECT_EQ(window->size(), QSize(648, 302));
    EXPECT_EQ(window->minimumSize(), QSize(520, 268));
    QTabWidget* tabs = window->tabs();
    EXPECT_EQ(tabs->tabPosition(), QTabWidget::South);
    QStringList names;
    for (int i = 0; i < tabs->count(); ++i) names << tabs->tabText(i);
    EXPECT_EQ(names, (QStringList{"System Log", "Ftp Server", "Active Clients", "File Monitoring", "File Transfers",
                                  "About.."}));
    // The data folder has no placement file yet, so the window opens on the About tab.
    EXPECT_EQ(tabs->currentIndex(), kAboutTab);  // no placement saved yet

    // Each button's tab, caption and hint. Disconnect All is the one button with an empty hint.
    const struct {
        int tab;
        const char* caption;
        const char* hint;
    } buttons[] = {
        {kLogTab, "Clear Log", "Clear Visible Log"},
        {kLogTab, "Copy to CB", "Copy visible log book to Clipboard"},
        {kLogTab, "Communication", "Server / Client Discussion Details"},
        {kAccountsTab, "New account", "Add New Account"},
        {kAccountsTab, "Modify account", "Modify Selected Account"},
        {kAccountsTab, "Delete account", "Delete Selected Account"},
        {kAccountsTab, "Settings", "Ftp Server Settings"},
        {kAccountsTab, "Start Server", "Start Ftp Server"},
        {kAccountsTab, "Stop Server", "Stop Ftp Server"},
        {kClientsTab, "Disconnect All", ""},
        {kClientsTab, "Disconnect", "Disconnect Selected"},
        {kClientsTab, "Ban", "Ban Selected"},
        {kAboutTab, "Clear Stats", "Clear All-Time-Statistics"},
        {kAboutTab, "Data folder", "Browse application's data folder"},
        {kAboutTab, "Home Page", "Open Home Page"},
        {kAboutTab, "Update", "Check for Updates"},
    };
    // Each button must exist, carry its hint, sit inside its tab's page and keep the panel's
    // narrow width.
    for (const auto& b : buttons) {
        QPushButton* button = window->button(b.caption);
        ASSERT_NE(button, nullptr) << b.caption;
        EXPECT_EQ(button->toolTip(), b.hint) << b.caption;
        EXPECT_TRUE(tabs->widget(b.tab)->isAncestorOf(button)) << b.caption;
        EXPECT_LE(button->width(), 120) << b.caption;  // the button panel: about 105 pixels
    }

    // Header text and starting width of every column in the four lists, in column order.
    const std::pair<ColumnList*, std::vector<std::pair<QString, int>>> lists[] = {
        {window->accounts_view(),
         {{"Username", 100}, {"Password", 100}, {"Home directory", 200}, {"Address", 115}, {"Last time", 90}}},
        {window->clients_view(),
         {{"Address", 115}, {"Username", 100}, {"Current Directory", 190}, {"Action", 100}, {"Connected", 90}}},
        {window->monitoring_view(),
         {{"File", 200}, {"Count", 50}, {"Time", 90}, {"Ip", 115}, {"Avg/Day", 76}, {"Today", 50}}},
        {window->transfers_view(),
         {{"User", 125}, {"Filename", 200}, {"Pos", 90}, {"Size", 90}, {"Speed", 90}, {"Time Left", 90}}},
    };
    for (const auto& [list, columns] : lists) {
        ASSERT_EQ(list->columnCount(), static_cast<int>(columns.size()));
        for (int i = 0; i < list->columnCount(); ++i) {
            EXPECT_EQ(list->headerItem()->text(i), columns[i].first);
            EXPECT_EQ(list->columnWidth(i), columns[i].second) << columns[i].first.toStdString();
        }
    }

    QStringList menu;
    // Separators are recorded as "-", so the check covers their positions as well as the action
    // texts.
    for (const QAction* action : window->tray_menu()->actions()) menu << (action->isSeparator() ? "-" : action->text());
    EXPECT_EQ(menu, (QStringList{"Restore Window", "Minimize to Tray", "-", "Start Server", "Stop Server",
                                 "Exit Application", "-", "Cancel / No action"}));
    EXPECT_EQ(window->tabs()->contextMenuPolicy(), Qt::CustomContextMenu);  // the same menu on the tabs

    // The About tab: product, version, date and the statistics rows.
    EXPECT_EQ(window->version_label()->text().toStdString(), controller->version_text());
    EXPECT_FALSE(window->date_label()->text().isEmpty());
    bool product = false;
    for (const QLabel* label : tabs->widget(kAboutTab)->findChildren<QLabel*>())
        product = product || (label->text() == "KORVEL FTP SERVER" && label->font().bold());
    EXPECT_TRUE(product);
    // The statistics labels are filled only on a display tick. Index 1 shows Stopped while the
    // server is down, and the rate at index 5 uses a decimal comma.
    window->display_tick();
    const auto& stats = window->statistics_labels();
    EXPECT_EQ(stats[0]->text(), "Online:");
    EXPECT_EQ(stats[1]->text(), "Stopped");
    EXPECT_EQ(stats[5]->text(), "0,0%");
    EXPECT_EQ(stats[6]->text(), "Connections:");
    EXPECT_EQ(stats[13]->text(), "0 Byte(s)");
    EXPECT_FALSE(window->button("Update")->isEnabled());  // until the update dialog is there
}

TEST_F(WindowTest, StatusBarAndTrayFollowTheServer)
{
    open();
    // Before the first display tick the state field still has its starting text, and both other
    // fields hold "-".
    EXPECT_EQ(window->state_field()->text(), "Ftp Stopped");
    EXPECT_EQ(window->client_field()->text(), "-");
    EXPECT_EQ(window->message_field()->text(), "-");
    window->display_tick();
    EXPECT_EQ(window->state_field()->text(), "Stopped");
    EXPECT_TRUE(window->state_field()->styleSheet().contains("#ffc8c8"));  // light red
    // The tray hint keeps \r between its parts, and the tray icon's tooltip shows the same parts
    // separated by \n.
    EXPECT_EQ(window->tray_hint(), "FTP Server\rStopped");
    EXPECT_EQ(window->tray()->toolTip(), "FTP Server\nStopped");
    // Icon index 2 means the server is stopped. The checks below show 1 and 5 alternating while it
    // runs, 3 with a client, and 4 while a transfer runs.
    EXPECT_EQ(window->ficonindex(), 2);
    EXPECT_EQ(window->client_field()->text(), "No Clients");
    EXPECT_TRUE(window->client_field()->styleSheet().contains("red"));

    // The server starts on the free port set in open.
    click("Start Server");
    ASSERT_TRUE(controller->is_running());
    window->display_tick();  // the button redraws at once; each tick alternates 1 and 5
    const int first = window->ficonindex();
    EXPECT_TRUE(first == 1 || first == 5);
    window->display_tick();
    EXPECT_EQ(window->ficonindex(), first == 1 ? 5 : 1);
    EXPECT_EQ(window->state_field()->text(), "Running");
    EXPECT_TRUE(window->state_field()->styleSheet().contains("#c8ffc8"));  // light green
    EXPECT_EQ(window->tray_hint(), "FTP Server\rRunning\rNo Clients.");
    EXPECT_NE(window->statistics_labels()[1]->text(), "Stopped");

    // Adds a client straight in the core, with no real connection. The next tick counts it in the
    // icon, the tray hint and the client field.
    controller->accounts().addclient("", "", "192.0.2.1:4000", "CONNECT", "");
    window->display_tick();
    EXPECT_EQ(window->ficonindex(), 3);
    EXPECT_EQ(window->tray_hint(), "FTP Server\rRunning\r1 Client(s).");
    EXPECT_EQ(window->client_field()->text(), "1 Client(s)");
    EXPECT_TRUE(window->client_field()->styleSheet().contains("green"));
    // A transfer entry for that client's address. Its presence alone moves the icon to index 4.
    controller->transfers().transferupdate("192.0.2.1:4000", "alice", "/srv/big.iso", 1, 1000, 4096, 1024);
    window->display_tick();
    EXPECT_EQ(window->ficonindex(), 4);  // a transfer runs

    click("Stop Server");
    EXPECT_FALSE(controller->is_running());
    // The state field and icon change right after the stop, with no display tick in between.
    EXPECT_EQ(window->state_field()->text(), "Stopped");
    EXPECT_EQ(window->ficonindex(), 2);

    // A port that is taken: the start fails with the socket's reason, in a box and in the log.
    {
        std::lock_guard guard(controller->settings().lock);
        // Set under the same lock as in open. The start that follows must fail.
        controller->settings().serverport = -1;
    }
    click("Start Server");
    EXPECT_FALSE(controller->is_running());
    // The failure shows exactly one message box, and the last system log line names the port.
    EXPECT_EQ(messages.take().size(), 1u);
    const auto log = take_system_log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with("- Failed to start server (Port -1): ")) << log.back();
}

TEST_F(WindowTest, ListsComeFromTheCoreKeepTheirSelectionAndSort)
{
    open();
    auto& accounts = controller->accounts();
    // With the built-in Anonymous account, the list has three rows: Anonymous, then zoe and adam
    // in the order they were added.
    ASSERT_TRUE(accounts.addaccount(account("zoe", "pw", true)));
    ASSERT_TRUE(accounts.addaccount(account("adam", "", true)));
    window->display_tick();
    ColumnList* view = window->accounts_view();
    ASSERT_EQ(view->topLevelItemCount(), 3);
    EXPECT_EQ(view->cell(0, 0), "Anonymous");
    EXPECT_TRUE(view->row_disabled(0));  // Anonymous starts disabled: drawn in the disabled style
    EXPECT_TRUE(view->topLevelItem(0)->font(0).italic());
    EXPECT_EQ(view->cell(0, 1), "");          // no password: empty
    EXPECT_EQ(view->cell(1, 1), "********");  // the fixed mask, never the password
    EXPECT_FALSE(view->row_disabled(1));
    // An account that never logged in shows "-" for both address and last time.
    EXPECT_EQ(view->cell(1, 3), "-");
    EXPECT_EQ(view->cell(1, 4), "-");

    // The selection stays over redraws while its text is unchanged.
    view->select_row(1);
    accounts::TFtpUserData adam;
    ASSERT_TRUE(accounts.getaccount(2, adam));
    adam.home = "/elsewhere/";
    ASSERT_TRUE(accounts.modifyaccount(2, adam));
    // Only adam's row changed, so zoe's row text is the same and the selection stays on row 1.
    window->display_tick();
    EXPECT_EQ(view->cell(2, 2), "/elsewhere/");
    EXPECT_EQ(view->selected_row(), 1);
    accounts::TFtpUserData zoe;
    ASSERT_TRUE(accounts.getaccount(1, zoe));
    zoe.home = "/moved/";
    ASSERT_TRUE(accounts.modifyaccount(1, zoe));
    window->display_tick();
    EXPECT_EQ(view->selected_row(), -1);  // its text changed: the selection is gone

    // Header clicks sort the accounts list in the core.
    click_header(view, 0);
    EXPECT_EQ(view->cell(0, 0), "Anonymous");
    EXPECT_EQ(view->cell(1, 0), "adam");
    EXPECT_EQ(view->cell(2, 0), "zoe");
    // Records a login for zoe, which gives her a last time. Sorting on that column then puts her
    // above Anonymous, who has none.
    accounts.touchaccount("192.0.2.1:1", "zoe", "pw", "", "");
    click_header(view, 4);  // last time: newest first
    EXPECT_EQ(view->cell(0, 0), "zoe");

    // Active clients, with the selection kept by text.
    accounts.addclient("alice", "", "192.0.2.7:5001", "CONNECT", "");
    accounts.addclient("bob", "", "192.0.2.8:5002", "LOGIN", "");
    window->display_tick();
    ColumnList* clients = window->clients_view();
    ASSERT_EQ(clients->topLevelItemCount(), 2);
    EXPECT_EQ(clients->cell(1, 0), "192.0.2.8:5002");
    EXPECT_EQ(clients->cell(1, 1), "bob");
    EXPECT_EQ(clients->cell(1, 2), "/");
    EXPECT_EQ(clients->cell(1, 3), "LOGIN");
    // The action changes before the row is selected, so at the next tick the selected row's text
    // is unchanged and the selection survives. The STOR change after that alters the text and
    // clears it.
    accounts.setclientaction("192.0.2.8:5002", "RETR", "/pub/");
    clients->select_row(1);
    window->display_tick();
    EXPECT_EQ(clients->cell(1, 3), "RETR");
    accounts.setclientaction("192.0.2.8:5002", "STOR", "/pub/");
    window->display_tick();
    EXPECT_EQ(clients->selected_row(), -1);

    // Running transfers.
    controller->transfers().transferupdate("192.0.2.7:5001", "alice", "/srv/big.iso", 7, 2000, 10485760, 1048576);
    window->display_tick();
    ColumnList* transfers = window->transfers_view();
    ASSERT_EQ(transfers->topLevelItemCount(), 1);
    std::vector<std::string> rows;
    controller->transfers().transferrows(rows);
    for (int column = 0; column < 6; ++column)
        EXPECT_EQ(transfers->cell(0, column).toStdString(), split_row(rows.front())[column]) << column;
    // Removed by its id, so the row disappears on the next tick.
    controller->transfers().transferremove(7);
    window->display_tick();
    EXPECT_EQ(transfers->topLevelItemCount(), 0);
}

TEST_F(WindowTest, FileMonitoringTab)
{
    // Count-all on and add-missing off, so the boxes show that the window takes their states from
    // the file.
    write_file(data / "FtpSpecialFiles.LST", "[specialfiles]\r\ncountall=1\r\naddmissingfiles=0\r\nspecialfiles=0\r\n");
    open();
    EXPECT_TRUE(window->count_all_box()->isChecked());  // set from the loaded file
    EXPECT_FALSE(window->add_missing_box()->isChecked());
    // Space toggles each box, and the new state reaches the core at once, with no tick.
    QTest::keyClick(window->add_missing_box(), Qt::Key_Space);
    EXPECT_TRUE(controller->monitored_files().getaddmissingfiles());
    QTest::keyClick(window->count_all_box(), Qt::Key_Space);
    EXPECT_FALSE(controller->monitored_files().getcountall());

    QString chosen;
    // The chooser returns whatever chosen holds. Its first value is empty, which acts as a
    // cancelled choice.
    window->set_file_chooser([&](QWidget*) { return chosen; });
    click("Add File");  // cancelled: nothing
    // The third path has the same name as the first, b.zip, and is refused even though its folder
    // differs; the log shows names only.
    for (const char* file : {"/srv/pub/b.zip", "/srv/pub/a.iso", "/srv/other/b.zip"}) {
        chosen = file;
        click("Add File");
    }
    EXPECT_EQ(take_system_log(), (std::vector<std::string>{"- New file to monitor added (b.zip)",
                                                           "- New file to monitor added (a.iso)",
                                                           "- Failed to add new file to monitor (b.zip)"}));
    auto& files = controller->monitored_files();
    // Records one download of a.iso from that address, which fills its Count, Ip and Today cells.
    ASSERT_TRUE(files.specialfiles_count("a.iso", "192.0.2.7:5001", false));
    window->display_tick();
    ColumnList* view = window->monitoring_view();
    // Rows stay in the order the files were added, so b.zip is first and a.iso second.
    ASSERT_EQ(view->topLevelItemCount(), 2);
    EXPECT_EQ(view->cell(0, 0), "b.zip");
    EXPECT_EQ(view->cell(1, 1), "1");
    EXPECT_EQ(view->cell(1, 3), "192.0.2.7:5001");
    EXPECT_EQ(view->cell(1, 5), "1");

    click_header(view, 4);  // "Avg/Day" does nothing
    EXPECT_EQ(view->cell(0, 0), "b.zip");
    click_header(view, 1);  // "Count": most downloads first
    EXPECT_EQ(view->cell(0, 0), "a.iso");
    // Sorting by name keeps a.iso on top and puts b.zip under it.
    click_header(view, 0);  // "File"
    EXPECT_EQ(view->cell(0, 0), "a.iso");
    EXPECT_EQ(view->cell(1, 0), "b.zip");

    click("Reset Data");  // nothing selected: nothing happens
    click("Remove File");
    EXPECT_TRUE(take_system_log().empty());
    // Row 0 is a.iso after the sort. Resetting it sets its count back to 0, and row 1, b.zip, is
    // then removed.
    view->select_row(0);
    click("Reset Data");
    EXPECT_EQ(view->cell(0, 1), "0");
    view->select_row(1);
    click("Remove File");
    EXPECT_EQ(take_system_log(), (std::vector<std::string>{"- Monitored file a.iso statistics cleared",
                                                           "- File b.zip removed from monitoring list"}));
    EXPECT_EQ(view->topLevelItemCount(), 1);
    // Closing saves the list, and the remaining a.iso must be in the file.
    close();
    EXPECT_NE(read_file(data / "FtpSpecialFiles.LST").find("filename=a.iso"), std::string::npos);
}

TEST_F(WindowTest, PlacementFileRoundTripAndHandEditedValues)
{
    // Hand-edited values, several out of range. The checks below show how the column keys are
    // read: s, then the list number (1 accounts, 2 file monitoring, 3 clients, 4 transfers), then
    // the column, then w. A zero or oversized width falls back to the designed one.
    write_file(data / "mainftpsettings.lst",
               "[mainsettings]\r\ntop=-40\r\nleft=99999\r\nwidth=0\r\nheight=99999\r\ntabindex=9\r\n"
               "s10w=0\r\ns11w=150\r\ns32w=99999\r\ns45w=61\r\n");
    open();
    // The window must lie inside the available screen even though top is negative and left and
    // height are far too large.
    const QRect screen = QGuiApplication::primaryScreen()->availableVirtualGeometry();
    EXPECT_EQ(window->width(), 648);  // zero: the designed width
    EXPECT_LE(window->height(), screen.height());
    EXPECT_GE(window->y(), screen.top());
    EXPECT_LE(window->x() + window->width(), screen.right() + 1);
    EXPECT_GE(window->x(), screen.left());
    EXPECT_EQ(window->tabs()->currentIndex(), kAboutTab);  // index 9 does not exist
    // s10w=0 gives the designed 100, s11w=150 is used, s32w=99999 leaves 190, and s45w=61 is used.
    EXPECT_EQ(window->accounts_view()->columnWidth(0), 100);
    EXPECT_EQ(window->accounts_view()->columnWidth(1), 150);
    EXPECT_EQ(window->clients_view()->columnWidth(2), 190);
    EXPECT_EQ(window->transfers_view()->columnWidth(5), 61);

    // Changes each saved value. Close then writes them, and tab index 2 is the clients tab.
    window->move(30, 40);
    window->resize(700, 350);
    window->tabs()->setCurrentIndex(kClientsTab);
    window->monitoring_view()->setColumnWidth(3, 140);
    close();
    const auto file = common::IniFile::load(data / "mainftpsettings.lst");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get("mainsettings", "left"), "30");
    EXPECT_EQ(file->get("mainsettings", "top"), "40");
    EXPECT_EQ(file->get("mainsettings", "width"), "700");
    EXPECT_EQ(file->get("mainsettings", "height"), "350");
    EXPECT_EQ(file->get("mainsettings", "tabindex"), "2");
    EXPECT_EQ(file->get("mainsettings", "s23w"), "140");
    // A width that was refused on load is saved as the width the column really has.
    EXPECT_EQ(file->get("mainsettings", "s10w"), "100");

    // Reopening over the same folder restores the position, size, tab and column width.
    open();
    EXPECT_EQ(window->pos(), QPoint(30, 40));
    EXPECT_EQ(window->size(), QSize(700, 350));
    EXPECT_EQ(window->tabs()->currentIndex(), kClientsTab);
    EXPECT_EQ(window->monitoring_view()->columnWidth(3), 140);
}

TEST_F(WindowTest, SystemLogViewColoursTrimsClearsAndCopies)
{
    open();
    // Two lines; the drain default strips ports.
    logging::addsystemlog("- Server started (Port 21)");
    logging::addsystemlog("> 192.0.2.7:5001, Anonymous> RETR /pub/file");
    drain_log();
    LogView* view = window->log_view();
    // The newest line is on top, so row 0 is the RETR line.
    ASSERT_EQ(view->line_count(), 2);
    // Without ports: the address loses its port in the view (the status bar keeps the text).
    EXPECT_TRUE(view->line_text(0).endsWith(" > 192.0.2.7, Anonymous> RETR /pub/file")) << view->line_text(0).toStdString();
    EXPECT_TRUE(view->line_text(1).endsWith(" - Server started (Port 21)"));
    EXPECT_EQ(window->message_field()->text(), "> 192.0.2.7:5001, Anonymous> RETR /pub/file");  // unchanged text
    // The line is split into coloured runs: the time stamp, then host and address, then the user.
    const auto pieces = view->line_pieces(0);
    ASSERT_GE(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].second, QColor(0, 0, 200));    // time stamp
    EXPECT_EQ(pieces[1].second, QColor(0, 128, 128));  // host and address
    EXPECT_EQ(pieces[2].first, " Anonymous");
    EXPECT_EQ(pieces[2].second, QColor(200, 0, 0));  // an anonymous session's user in red

    // The view keeps the limit plus the newest line; the newest is on top.
    for (int i = 0; i < 6; ++i) logging::addsystemlog("- line " + std::to_string(i));
    drain_log(3);
    EXPECT_EQ(view->line_count(), 4);
    EXPECT_TRUE(view->line_text(0).endsWith("- line 5"));
    EXPECT_TRUE(view->line_text(3).endsWith("- line 2"));

    // The clipboard must hold the view's full text, and a message box confirms the copy.
    click("Copy to CB");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), view->toPlainText());
    EXPECT_EQ(messages.take(), std::vector<std::string>{"Log view copied to clipboard."});
    // Clearing empties both the line count and the text.
    click("Clear Log");
    EXPECT_EQ(view->line_count(), 0);
    EXPECT_TRUE(view->toPlainText().isEmpty());
}

TEST_F(WindowTest, CommunicationWindowShowsTheTrafficAndKeepsItsPlace)
{
    open();
    logging::addcommlog("old line");  // shown: nobody took it while the window was closed
    click("Communication");
    CommunicationWindow* comm = window->communication_window();
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->windowTitle(), "Communication Log");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(comm));
    // A tick runs at i = 0, 30, 60 and so on, so at most 30 lines pile up between ticks, under the
    // buffer's 32.
    for (int i = 0; i < 250; ++i) {
        logging::addcommlog("> USER line" + std::to_string(i));
        if (i % 30 == 0) comm->tick();  // the buffer holds 32 lines between ticks
    }
    comm->tick();
    const QStringList lines = comm->view()->toPlainText().split('\n');
    // After the final tick, the view holds exactly the window's line limit, with the newest line
    // last.
    EXPECT_EQ(lines.size(), CommunicationWindow::kMaxLines);
    EXPECT_EQ(lines.back(), "> USER line249");
    click("Communication");  // open already: the same window comes forward
    EXPECT_EQ(window->communication_window(), comm);

    comm->move(15, 25);
    comm->resize(400, 300);
    // The close only schedules the deletion; sending the deferred deletes frees the window now, so
    // the main window's pointer turns null.
    comm->close();  // frees it
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(window->communication_window(), nullptr);
    // The communication window's position and size are written to the main placement file under
    // their own section.
    const auto file = common::IniFile::load(data / "mainftpsettings.lst");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get("communication", "left"), "15");
    EXPECT_EQ(file->get("communication", "top"), "25");
    EXPECT_EQ(file->get("communication", "width"), "400");
}

TEST_F(WindowTest, AccountButtonsOpenTheEditorLogAndSave)
{
    open();
    // With no account selected, both buttons do nothing and log nothing.
    click("Modify account");  // nothing selected: nothing happens
    click("Delete account");
    EXPECT_TRUE(take_system_log().empty());

    // The handler runs when the next modal dialog shows. A new account's home starts as the
    // program folder; the handler types the user and password, points home at the data folder,
    // toggles enabled and presses apply.
    when_dialog_shows([this](QDialog* editor) {
        EXPECT_EQ(editor->windowTitle(), "Ftp Client Editor");
        EXPECT_EQ(editor->findChild<QLineEdit*>("home")->text().toStdString(), controller->program_folder());
        QTest::keyClicks(editor->findChild<QLineEdit*>("user"), "frank");
        QTest::keyClicks(editor->findChild<QLineEdit*>("pass"), "secret");
        editor->findChild<QLineEdit*>("home")->setText(QString::fromStdString(data.string() + "/"));
        QTest::keyClick(editor->findChild<QCheckBox*>("enabled"), Qt::Key_Space);
        QTest::keyClick(editor->findChild<QPushButton*>("apply"), Qt::Key_Space);
    });
    click("New account");
    EXPECT_EQ(take_system_log(), std::vector<std::string>{"- New account added frank"});
    ColumnList* view = window->accounts_view();
    ASSERT_EQ(view->topLevelItemCount(), 2);
    EXPECT_EQ(view->cell(1, 0), "frank");
    EXPECT_GE(controller->accounts().findaccount("frank", "secret"), 0);
    // The account is written to the members file at once, and the password's plain text never
    // appears in it.
    EXPECT_NE(read_file(data / "FtpMembers.LST").find("user=frank"), std::string::npos);  // saved at once
    EXPECT_EQ(read_file(data / "FtpMembers.LST").find("secret"), std::string::npos);

    // Modify by double click; Cancel changes nothing.
    bool opened = false;
    // The handler only records that the editor opened and then cancels, so nothing is logged.
    when_dialog_shows([&opened](QDialog* editor) {
        opened = true;
        QTest::keyClick(editor->findChild<QPushButton*>("cancel"), Qt::Key_Space);
    });
    window->tabs()->setCurrentIndex(kAccountsTab);
    // The centre of frank's row. The first click activates the offscreen window and selects the
    // row, and the double click then opens the editor.
    const QPoint row = view->visualItemRect(view->topLevelItem(1)).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, row);  // the offscreen window's first click activates it
    EXPECT_EQ(view->selected_row(), 1);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, row);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(take_system_log().empty());
    // The password field starts empty when an account is modified. Applying with it empty keeps
    // the stored password, as the findaccount check with "secret" shows.
    when_dialog_shows([](QDialog* editor) {
        EXPECT_EQ(editor->findChild<QLineEdit*>("pass")->text(), "");
        editor->findChild<QLineEdit*>("home")->setText("/srv/frank/");
        QTest::keyClick(editor->findChild<QPushButton*>("apply"), Qt::Key_Space);
    });
    view->select_row(1);
    click("Modify account");
    EXPECT_EQ(take_system_log(), std::vector<std::string>{"- Account modified frank"});
    EXPECT_EQ(view->cell(1, 2), "/srv/frank/");
    EXPECT_GE(controller->accounts().findaccount("frank", "secret"), 0);  // the password stayed

    // The Anonymous account cannot be deleted, so that attempt logs a failure; deleting frank
    // succeeds.
    view->select_row(0);
    click("Delete account");  // Anonymous is only disabled
    EXPECT_EQ(take_system_log(), std::vector<std::string>{"- Failed to delete account Anonymous"});
    view->select_row(1);
    click("Delete account");
    EXPECT_EQ(take_system_log(), std::vector<std::string>{"- Account deleted frank"});
    EXPECT_EQ(view->topLevelItemCount(), 1);

    // The settings dialog is only checked by its title and then cancelled.
    when_dialog_shows([](QDialog* settings) {
        EXPECT_EQ(settings->windowTitle(), "Ftp Server Settings");
        QTest::keyClick(settings->findChild<QPushButton*>("cancel"), Qt::Key_Space);
    });
    click("Settings");
}

TEST_F(WindowTest, ActiveClientButtons)
{
    open();
    // With no client selected, each button shows its own message, and the two texts differ only by
    // the "!".
    click("Disconnect");
    click("Ban");
    EXPECT_EQ(messages.take(), (std::vector<std::string>{"No client selected!", "No client selected"}));

    auto& accounts = controller->accounts();
    // Two clients are added in the core. Banning row 0 bans its address without the port, adds a
    // banned list entry with that text, and drops the row.
    accounts.addclient("", "", "192.0.2.7:5001", "CONNECT", "");
    accounts.addclient("", "", "192.0.2.9:5003", "CONNECT", "");
    window->display_tick();
    window->clients_view()->select_row(0);
    click("Ban");
    EXPECT_TRUE(controller->settings().isbanned("192.0.2.7"));
    EXPECT_TRUE(controller->settings().getbannedlist().starts_with("192.0.2.7=banned by server admin ("));
    ASSERT_EQ(window->clients_view()->topLevelItemCount(), 1);
    window->clients_view()->select_row(0);
    // Disconnect removes the last client without banning its address.
    click("Disconnect");
    EXPECT_EQ(window->clients_view()->topLevelItemCount(), 0);
    EXPECT_FALSE(controller->settings().isbanned("192.0.2.9"));

    click("Disconnect All");  // while stopped it starts the server
    EXPECT_TRUE(controller->is_running());
}

TEST_F(WindowTest, AboutButtons)
{
    open();
    // One connection gives the reset something to clear. The question about the online rate is
    // answered No, and the statistics are reset anyway.
    controller->statistics().stats_addconnection();
    messages.answer(false);
    click("Clear Stats");
    EXPECT_EQ(messages.take(), std::vector<std::string>{"Reset Online % too?"});
    EXPECT_EQ(take_system_log(), std::vector<std::string>{"- Statistics Reset"});
    EXPECT_EQ(controller->statistics().stats_totalconnections(), 0);

    std::vector<QUrl> opened;
    bool opens = true;
    // Records each URL and returns opens, so a failed open can be forced.
    window->set_url_opener([&](const QUrl& url) {
        opened.push_back(url);
        return opens;
    });
    click("Data folder");
    ASSERT_EQ(opened.size(), 1u);
    // The data folder opens as a local file URL of the main path.
    EXPECT_EQ(opened[0].toLocalFile().toStdString(), controller->settings().getmainpath());
    click("Home Page");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].scheme(), "http");
    EXPECT_TRUE(messages.take().empty());
    opens = false;
    click("Home Page");
    EXPECT_EQ(messages.take(), std::vector<std::string>{"Failed to open URL"});

    int updates = 0;
    // Setting the dialog enables the Update button, and the click calls it once with the main
    // window as parent.
    window->set_update_dialog([&](QWidget* parent) {
        EXPECT_EQ(parent, window.get());
        ++updates;
    });
    EXPECT_TRUE(window->button("Update")->isEnabled());
    click("Update");
    EXPECT_EQ(updates, 1);
}

TEST_F(WindowTest, MinimiseRestoreAndTheExitQuestion)
{
    open();
    {
        // With the tray icon off, minimising only hides the window, and no tray icon shows.
        std::lock_guard guard(controller->settings().lock);
        controller->settings().showtrayicon = false;
    }
    // From the command interface's thread, as "minimize" and "restore" arrive.
    std::thread([this] { controller->minimize(); }).detach();
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 3000);
    EXPECT_FALSE(window->tray()->isVisible());
    std::thread([this] { controller->restore(); }).detach();
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 3000);

    // Exit question answered No: the program keeps running, minimised.
    messages.answer(false);
    window->close();
    EXPECT_EQ(messages.take(), std::vector<std::string>{"Are you sure to exit Korvel Ftp Server?"});
    EXPECT_FALSE(window->isVisible());
    window->tray_menu()->actions().front()->trigger();  // "Restore Window"
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace korvel::app

int main(int argc, char** argv)
{
    // Set before the QApplication is built, so Qt picks the offscreen platform and no display is
    // needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a QApplication, and it must exist before any test builds the main window.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
