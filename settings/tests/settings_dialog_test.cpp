// The settings dialog on Qt's offscreen platform, driven with Qt Test: the Apply rules, the three
// list editors, the TLS boxes, the domain aliases acting at once, the start-at-log-on entry and
// the dialog's placement.

#include "settings/settings_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "common/ini_file.hpp"
#include "common/list_text.hpp"
#include "common/password_hash.hpp"
#include "common/test_support/temp_folder.hpp"
#include "platform/autostart.hpp"
#include "platform/test_support/message_recorder.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"

namespace korvel::settings {
namespace {
using common::test_support::TempFolder;
using common::test_support::read_file;
using common::test_support::write_file;
using platform::test_support::MessageRecorder;

// The fixture gives each test its own temporary folder. The settings use that folder as their main
// path and start from defaults, next to an empty alias record and a recorder that collects the
// messages the dialog shows.
class SettingsDialogTest : public ::testing::Test {
protected:
    SettingsDialogTest()
    {
        // This is set before any dialog opens, so the start-at-log-on entry is created under the
        // temporary folder and not in the real user configuration.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((folder / "config").string()));
        settings.setmainpath(folder.path().string());
        // The defaults are what the tests rely on: server port 21, an empty banned list and only
        // implicit SSL ticked.
        settings.defaultsettings();
    }
    // The unique_ptr lets a test destroy the dialog at a chosen point, or replace it with a new
    // one.
    std::unique_ptr<SettingsDialog> open() { return std::make_unique<SettingsDialog>(settings, aliases, nullptr); }
    template <typename Widget>
    static Widget* find(SettingsDialog& dialog, const char* name)
    {
        // Widgets are found by object name. A missing one is reported as a failure that carries
        // the name.
        auto* widget = dialog.findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Clearing and then typing key by key makes the edit's validator judge each keystroke, which
    // is why "12abc3" ends up as "123".
    static void type(SettingsDialog& dialog, const char* name, const QString& text)
    {
        QLineEdit* edit = find<QLineEdit>(dialog, name);
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    // This is a real mouse click, so the button's clicked signal runs the same path as for a user.
    static void click(SettingsDialog& dialog, const char* name) { QTest::mouseClick(find<QPushButton>(dialog, name), Qt::LeftButton); }
    // rows must not be empty. The first row becomes current with NoUpdate, so the selection just
    // made is kept, and the handlers can read both the current row and the selection.
    static void select(QListWidget* list, std::initializer_list<int> rows)
    {
        list->clearSelection();
        for (int row : rows) list->item(row)->setSelected(true);
        list->setCurrentRow(*rows.begin(), QItemSelectionModel::NoUpdate);
    }
    static QStringList texts(const QListWidget* list)
    {
        QStringList result;
        for (int i = 0; i < list->count(); ++i) result << list->item(i)->text();
        return result;
    }
    // The settings file is read from the temporary folder, so the tests can check what reached the
    // disk.
    std::string stored_file() { return read_file(folder / "FtpSettings.LST"); }

    // folder is declared first, so it is constructed before the members that use it and destroyed
    // after them.
    TempFolder folder{"korvel_settings_dialog"};
    TSettings settings;
    protection::TDomainRecord aliases;
    MessageRecorder messages;
};

TEST_F(SettingsDialogTest, ApplyRulesAndWhatReachesTheSettings)
{
    const struct {
        const char* field;
        QString value;
        const char* message;  // empty: accepted
    } cases[] = {
        {"serverport", "", "Invalid server port setting!"},
        {"serverport", "0", "Invalid server port setting!"},
        {"serverport", "-21", "Invalid server port setting!"},
        {"serverport", "65536", "Invalid server port setting!"},
        {"serverport", "2121", ""},
        {"greetingtext2", "", "Invalid greetings text!"},
        {"greetingtext2", "\n\n", ""},  // only line breaks is not empty
    };
    // Each case opens a fresh dialog, so a rejected value never carries over into the next case.
    // Accepted values reach settings, so later dialogs start from them.
    for (const auto& c : cases) {
        auto dialog = open();
        // The greeting is a QPlainTextEdit, so its text is set directly instead of typed.
        if (std::string_view(c.field) == "greetingtext2") find<QPlainTextEdit>(*dialog, c.field)->setPlainText(c.value);
        else type(*dialog, c.field, c.value);
        const bool applied = dialog->apply();
        EXPECT_EQ(applied, std::string_view(c.message).empty()) << c.field << "=" << c.value.toStdString();
        EXPECT_EQ(messages.take(), std::string_view(c.message).empty() ? std::vector<std::string>{}
                                                                        : std::vector<std::string>{c.message})
            << c.field;
        // apply also sets the dialog result: Accepted on success, Rejected when a message was
        // shown.
        EXPECT_EQ(dialog->result(), applied ? QDialog::Accepted : QDialog::Rejected);
    }
    // 2121 stays because the greeting cases that follow reopen the dialog with that port and apply
    // it unchanged.
    EXPECT_EQ(settings.getserverport(), 2121);
    EXPECT_EQ(settings.getgreetingtext(), "\r\n\r\n");  // line ends are stored as CR LF

    // Numeric edits take whole numbers only: letters cannot even be typed.
    auto dialog = open();
    type(*dialog, "maxclientcount", "12abc3");
    EXPECT_EQ(find<QLineEdit>(*dialog, "maxclientcount")->text(), "123");
    type(*dialog, "timeout_idle", "99999999999999");
    // The edit stops at ten digits. The next line shows the value is then limited to int:
    // 9999999999 is above 2147483647, so 2147483647 is stored.
    EXPECT_EQ(find<QLineEdit>(*dialog, "timeout_idle")->text(), "9999999999");  // ten digits at most
    find<QPlainTextEdit>(*dialog, "greetingtext2")->setPlainText("Hello\nthere");
    type(*dialog, "pasvipaddr", "192.0.2.9");
    // The box starts unticked in the defaults, so one click ticks it.
    QTest::mouseClick(find<QCheckBox>(*dialog, "logtofile"), Qt::LeftButton);
    ASSERT_TRUE(dialog->apply());
    EXPECT_EQ(settings.getmaxclientcount(), 123);
    EXPECT_EQ(settings.gettimeout_idle(), 2147483647);  // kept at the end of the range
    EXPECT_EQ(settings.getgreetingtext(), "Hello\r\nthere");
    EXPECT_EQ(settings.getpasvipaddr(), "192.0.2.9");
    EXPECT_TRUE(settings.getlogtofile());
    // Apply saves as well as updating the settings object, so the new values appear in the
    // ftpsettings section.
    const auto file = common::IniFile::load(folder / "FtpSettings.LST");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get("ftpsettings", "maxclientcount"), "123");
    EXPECT_EQ(file->get("ftpsettings", "pasvipaddr"), "192.0.2.9");
}

TEST_F(SettingsDialogTest, NothingTypedReachesTheSettingsOrTheFileWithoutApply)
{
    {
        // The fields are written directly, so the test takes the lock that the settings' own
        // setters would.
        std::lock_guard guard(settings.lock);
        settings.ssl_root = "/etc/ca.pem";
        settings.ssl_cert = "/etc/cert.pem";
        settings.ssl_key = "/etc/key.pem";
        settings.ssl_pass = "phrase";
    }
    {
        auto dialog = open();
        type(*dialog, "serverport", "4021");
        type(*dialog, "banned_address", "10.0.0.1");
        click(*dialog, "bannedlist_add");
        // Cancel has to discard both the typed port and the banned entry added to the list widget.
        click(*dialog, "cancel");
    }
    // This is still the default port, not the 4021 that was typed.
    EXPECT_EQ(settings.getserverport(), 21);
    EXPECT_EQ(settings.getbannedlist(), "");
    EXPECT_EQ(stored_file().find("serverport"), std::string::npos);  // only the dialog's placement

    // Apply without changes keeps the TLS files and the pass phrase.
    auto dialog = open();
    // Applying untouched fields writes back the same TLS paths and pass phrase, so opening the
    // dialog loses none of them.
    ASSERT_TRUE(dialog->apply());
    EXPECT_EQ(settings.getssl_root(), "/etc/ca.pem");
    EXPECT_EQ(settings.getssl_cert(), "/etc/cert.pem");
    EXPECT_EQ(settings.getssl_key(), "/etc/key.pem");
    EXPECT_EQ(settings.getssl_pass(), "phrase");
    EXPECT_EQ(find<QLineEdit>(*dialog, "ssl_pass")->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsDialogTest, BannedListEditing)
{
    {
        std::lock_guard guard(settings.lock);
        // A duplicate address and an empty reason each still show as a row of their own.
        settings.bannedlist = "10.0.0.1=first;10.0.0.2=second;10.0.0.1=again;192.168.1.0-255=;";
    }
    auto dialog = open();
    auto* list = find<QListWidget>(*dialog, "bannedlist");
    EXPECT_EQ(texts(list), (QStringList{"10.0.0.1=first", "10.0.0.2=second", "10.0.0.1=again", "192.168.1.0-255="}));
    // Extended selection is what lets one Delete remove several rows, as tested below.
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);

    // A click fills the address and the reason of the address's FIRST entry.
    select(list, {2});
    // The slot is called directly, after select has set the current row.
    dialog->banned_clicked();
    EXPECT_EQ(find<QLineEdit>(*dialog, "banned_address")->text(), "10.0.0.1");
    EXPECT_EQ(find<QLineEdit>(*dialog, "banned_reason")->text(), "first");

    type(*dialog, "banned_address", "");
    // With an empty address, Add leaves the list unchanged.
    click(*dialog, "bannedlist_add");  // no address: nothing
    EXPECT_EQ(list->count(), 4);
    type(*dialog, "banned_address", "203.0.113.5");
    type(*dialog, "banned_reason", "spam");
    click(*dialog, "bannedlist_add");
    EXPECT_EQ(list->item(4)->text(), "203.0.113.5=spam");
    EXPECT_EQ(find<QLineEdit>(*dialog, "banned_address")->text(), "");  // edits cleared

    // Entries the list text cannot carry are refused with a message.
    const std::pair<QString, QString> refused[] = {{"10.0.0.9;1.2.3.4", ""}, {"10.0.0.9", "a;b"}, {"10.0.0.9=x", "r"}};
    for (const auto& [address, reason] : refused) {
        type(*dialog, "banned_address", address);
        type(*dialog, "banned_reason", reason);
        click(*dialog, "bannedlist_add");
        EXPECT_EQ(list->count(), 5) << address.toStdString();
        EXPECT_EQ(messages.take().size(), 1u);
    }

    select(list, {1});
    type(*dialog, "banned_address", "10.0.0.3");
    type(*dialog, "banned_reason", "changed");
    // Modify replaces the selected row with the current edit contents.
    click(*dialog, "bannedlist_modify");
    EXPECT_EQ(list->item(1)->text(), "10.0.0.3=changed");

    // Three selected rows go with one Delete.
    select(list, {0, 2, 3});
    click(*dialog, "bannedlist_delete");
    EXPECT_EQ(texts(list), (QStringList{"10.0.0.3=changed", "203.0.113.5=spam"}));
    ASSERT_TRUE(dialog->apply());
    // Apply joins the rows, ending each with ";".
    EXPECT_EQ(settings.getbannedlist(), "10.0.0.3=changed;203.0.113.5=spam;");
}

TEST_F(SettingsDialogTest, ExtensionListEditing)
{
    auto dialog = open();
    auto* list = find<QListWidget>(*dialog, "preventuploads");
    // Add puts a leading dot in front of an extension typed without one, and "tar.gz" keeps its
    // inner dot.
    const std::pair<QString, QString> adds[] = {{"exe", ".exe"}, {".dll", ".dll"}, {"tar.gz", ".tar.gz"}};
    for (const auto& [typed, stored] : adds) {
        type(*dialog, "extension", typed);
        click(*dialog, "preventuploads_add");
        EXPECT_EQ(list->item(list->count() - 1)->text(), stored);
    }
    // A ";" would split the stored list, so the entry is refused with the shared semicolon
    // message.
    type(*dialog, "extension", "a;b");
    click(*dialog, "preventuploads_add");
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(messages.take(), std::vector<std::string>{std::string(common::kSemicolonRefused)});

    select(list, {1});
    dialog->extension_clicked();
    EXPECT_EQ(find<QLineEdit>(*dialog, "extension")->text(), ".dll");
    type(*dialog, "extension", "bat");
    // Modify adds the missing dot too: "bat" is stored as ".bat".
    click(*dialog, "preventuploads_modify");
    EXPECT_EQ(list->item(1)->text(), ".bat");

    // Delete needs a selected row and a non-empty text.
    select(list, {0, 1});
    type(*dialog, "extension", "");
    click(*dialog, "preventuploads_delete");
    EXPECT_EQ(list->count(), 3);
    type(*dialog, "extension", ".exe");
    click(*dialog, "preventuploads_delete");
    EXPECT_EQ(texts(list), QStringList{".tar.gz"});
    ASSERT_TRUE(dialog->apply());
    // The stored list keeps the trailing ";".
    EXPECT_EQ(settings.getfilecontrol(), ".tar.gz;");
}

TEST_F(SettingsDialogTest, AdministratorsAreStoredAsHashesAndNeverShown)
{
    {
        std::lock_guard guard(settings.lock);
        // The stored entry is "name=hash", built with the same hash function the dialog uses.
        settings.webinterfaceusers = "root=" + common::hash_password("old") + ";";
    }
    auto dialog = open();
    auto* list = find<QListWidget>(*dialog, "webinterfaceusers");
    // The list shows only the part before "=", never the hash.
    EXPECT_EQ(texts(list), QStringList{"root"});  // names only

    type(*dialog, "web_user", "admin");
    type(*dialog, "web_password", "");
    // With an empty password, Add does nothing.
    click(*dialog, "webinterfaceusers_add");  // both edits needed
    EXPECT_EQ(list->count(), 1);
    type(*dialog, "web_password", "s3cret");
    EXPECT_EQ(find<QLineEdit>(*dialog, "web_password")->echoMode(), QLineEdit::Password);
    click(*dialog, "webinterfaceusers_add");
    EXPECT_EQ(texts(list), (QStringList{"root", "admin"}));
    // admin_entries holds the "name=hash" text that Apply stores. The argon2id prefix shows that
    // the password was hashed, not kept in plain text.
    const std::string added = dialog->admin_entries().back();
    EXPECT_TRUE(added.starts_with("admin=$argon2id$")) << added;
    EXPECT_EQ(added.find("s3cret"), std::string::npos);
    // split_pair separates the name from the hash, and the hash has to verify against the typed
    // password.
    EXPECT_TRUE(common::verify_password(common::split_pair(added).second, "s3cret"));

    // A ";" or "=" in a name would break the "name=hash;" list, so each is refused with one
    // message.
    for (const QString name : {"bad;name", "bad=name"}) {
        type(*dialog, "web_user", name);
        type(*dialog, "web_password", "pw");
        click(*dialog, "webinterfaceusers_add");
        EXPECT_EQ(list->count(), 2);
        EXPECT_EQ(messages.take().size(), 1u);
    }

    select(list, {0});
    dialog->admin_clicked();
    EXPECT_EQ(find<QLineEdit>(*dialog, "web_user")->text(), "root");
    // The password edit is left empty on a click because only the hash is known.
    EXPECT_EQ(find<QLineEdit>(*dialog, "web_password")->text(), "");  // the password is never shown
    type(*dialog, "web_password", "new");
    // Modify hashes the new password in place of the old one, so after Apply "old" no longer
    // verifies.
    click(*dialog, "webinterfaceusers_modify");
    ASSERT_TRUE(dialog->apply());
    EXPECT_TRUE(settings.checkwebuser("root", "new"));
    EXPECT_FALSE(settings.checkwebuser("root", "old"));
    EXPECT_TRUE(settings.checkwebuser("admin", "s3cret"));
    const std::string file = stored_file();
    EXPECT_EQ(file.find("s3cret"), std::string::npos);
    // Neither typed password reaches the file in plain text.
    EXPECT_EQ(file.find("=new;"), std::string::npos);
}

TEST_F(SettingsDialogTest, TlsKindsExcludeEachOther)
{
    auto dialog = open();
    auto* tls = find<QCheckBox>(*dialog, "ssl_auth_tls");
    auto* ssl = find<QCheckBox>(*dialog, "ssl_auth_ssl");
    auto* implicit = find<QCheckBox>(*dialog, "ssl_implicit_ssl");
    ASSERT_TRUE(implicit->isChecked());  // the default
    // Ticking an explicit kind clears implicit SSL.
    QTest::mouseClick(tls, Qt::LeftButton);
    EXPECT_TRUE(tls->isChecked());
    EXPECT_FALSE(implicit->isChecked());
    QTest::mouseClick(ssl, Qt::LeftButton);
    // The two explicit kinds can be ticked together.
    EXPECT_TRUE(tls->isChecked() && ssl->isChecked());
    // Ticking implicit SSL clears both explicit kinds.
    QTest::mouseClick(implicit, Qt::LeftButton);
    EXPECT_TRUE(implicit->isChecked());
    EXPECT_FALSE(tls->isChecked() || ssl->isChecked());
    QTest::mouseClick(implicit, Qt::LeftButton);  // unticking changes nothing else
    EXPECT_FALSE(implicit->isChecked() || tls->isChecked() || ssl->isChecked());
}

TEST_F(SettingsDialogTest, DomainAliasesActAtOnceAndStayAfterCancel)
{
    // The sessions are added for "files1" and counted against the "files*" alias, because that
    // pattern covers the host.
    const common::TDateTime now = common::now_tdatetime();
    aliases.domainalias_add("files*", "/srv/files", now);
    for (int i = 0; i < 3; ++i) aliases.domainalias_addsession("files1", now);
    auto dialog = open();
    auto* list = find<QTreeWidget>(*dialog, "alias");
    QStringList headings;
    for (int i = 0; i < list->columnCount(); ++i) headings << list->headerItem()->text(i);
    EXPECT_EQ(headings, (QStringList{"Host name", "Root Directory", "24h", "Week", "Month"}));
    // The first two columns open at fixed widths.
    EXPECT_EQ(list->columnWidth(0), 120);
    EXPECT_EQ(list->columnWidth(1), 200);
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "files*");

    type(*dialog, "alias_host", "www.example.org");
    type(*dialog, "alias_root", "/srv/www");
    click(*dialog, "alias_add");
    // Alias changes go into the shared record at once, with no Apply.
    EXPECT_EQ(aliases.count(), 2);  // at once, before Apply
    EXPECT_EQ(list->topLevelItemCount(), 2);
    // A new alias starts with this text in its 24h column.
    EXPECT_EQ(list->topLevelItem(1)->text(2), "0,0");
    EXPECT_EQ(find<QLineEdit>(*dialog, "alias_host")->text(), "");

    // "files2" is already covered by "files*", so it is refused, and no message is shown.
    type(*dialog, "alias_host", "files2");  // matched by "files*": refused silently
    type(*dialog, "alias_root", "/srv/other");
    click(*dialog, "alias_add");
    EXPECT_EQ(aliases.count(), 2);
    EXPECT_TRUE(messages.take().empty());
    type(*dialog, "alias_host", "a;b");
    click(*dialog, "alias_add");
    EXPECT_EQ(aliases.count(), 2);
    EXPECT_EQ(messages.take().size(), 1u);

    list->setCurrentItem(list->topLevelItem(1));
    dialog->alias_clicked();
    EXPECT_EQ(find<QLineEdit>(*dialog, "alias_host")->text(), "www.example.org");
    EXPECT_EQ(find<QLineEdit>(*dialog, "alias_root")->text(), "/srv/www");
    type(*dialog, "alias_root", "/srv/www2");
    click(*dialog, "alias_modify");
    std::string host, root;
    // Index 1 is the second alias, the one selected and modified.
    ASSERT_TRUE(aliases.domainalias_get(1, host, root));
    EXPECT_EQ(root, "/srv/www2");
    // After the list is refilled, the same row number is selected again.
    EXPECT_EQ(list->currentItem(), list->topLevelItem(1));  // the row number stays selected

    list->setCurrentItem(list->topLevelItem(0));
    dialog->alias_clicked();
    // Resetting acts on the alias picked by the click and reports its host by name.
    dialog->alias_reset_statistics();
    EXPECT_EQ(messages.take(), std::vector<std::string>{"Host files* statistics were reset."});
    EXPECT_EQ(aliases.items().front().sessions, 0);

    list->setCurrentItem(list->topLevelItem(0));
    // Delete matches the host text against the alias patterns. "FILES9" removed "files*", so the
    // match ignores case.
    type(*dialog, "alias_host", "FILES9");  // Delete removes the alias the host text matches
    click(*dialog, "alias_delete");
    ASSERT_EQ(aliases.count(), 1);
    EXPECT_EQ(aliases.items().front().host, "www.example.org");

    click(*dialog, "cancel");
    dialog.reset();
    // The aliases changed above stay in memory after Cancel.
    EXPECT_EQ(aliases.count(), 1);  // Cancel does not undo them
    // Nothing has been saved yet, so the aliases file is still missing.
    EXPECT_FALSE(std::filesystem::exists(folder / "FtpDomainAliases.LST"));  // the file: at the next save

    dialog = open();
    // Apply saves the aliases file, with each alias written as "host;root;".
    ASSERT_TRUE(dialog->apply());
    EXPECT_NE(read_file(folder / "FtpDomainAliases.LST").find("www.example.org;/srv/www2;"), std::string::npos);
}

TEST_F(SettingsDialogTest, StartAtLogOnActsAtOnce)
{
    // This lies under the XDG_CONFIG_HOME that the fixture set.
    const auto entry = folder / "config/autostart/KorvelFtpServer.desktop";
    {
        auto dialog = open();
        auto* box = find<QCheckBox>(*dialog, "autostart");
        EXPECT_FALSE(box->isChecked());
        QTest::mouseClick(box, Qt::LeftButton);
        // The entry is written by the click itself, with no Apply.
        ASSERT_TRUE(std::filesystem::exists(entry));  // before any Apply
        // The Exec line quotes the program path, so paths with spaces still run.
        EXPECT_NE(read_file(entry).find("Exec=\"" + platform::program_file().string() + "\""), std::string::npos);
        click(*dialog, "cancel");
    }
    {
        auto dialog = open();
        auto* box = find<QCheckBox>(*dialog, "autostart");
        // The box state is read from whether the entry exists, not from the settings.
        EXPECT_TRUE(box->isChecked());  // from the entry's presence
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
    // An entry that cannot be written: the error box, and the box stays ticked.
    std::filesystem::create_directories(entry / "in-the-way");
    auto dialog = open();
    auto* box = find<QCheckBox>(*dialog, "autostart");
    // Unticking the box first makes the click that follows a tick, which is the write that fails.
    box->setChecked(false);
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_EQ(messages.take(), std::vector<std::string>{"Error writing to windows registry (run on startup)."});
    EXPECT_TRUE(box->isChecked());
}

TEST_F(SettingsDialogTest, TabsCaptionsAndPlacementInTheSettingsFile)
{
    // The values are out of range or not numbers. The test expects the dialog to come back on
    // screen at its designed width, while activetab=4 is restored.
    write_file(folder / "FtpSettings.LST",
               "[ftpsettings]\r\nserverport=2121\r\n[window]\r\nleft=-300\r\ntop=99999\r\nwidth=0\r\nheight=abc\r\nactivetab=4\r\n");
    // The settings are loaded from the file before the dialog opens.
    settings.loadsettings();
    {
        auto dialog = open();
        QStringList names;
        for (int i = 0; i < dialog->tabs()->count(); ++i) names << dialog->tabs()->tabText(i);
        EXPECT_EQ(names, (QStringList{"General", "Log", "Domain Aliases", "File Control", "Banned List", "Open SSL",
                                      "Web Interface", "Trival FTP"}));
        EXPECT_EQ(dialog->windowTitle(), "Ftp Server Settings");
        // Tab 4 is "Banned List", read from the window section.
        EXPECT_EQ(dialog->tabs()->currentIndex(), 4);
        // The hand-edited place comes back on the screen at its designed size.
        const QRect screen = QGuiApplication::primaryScreen()->availableVirtualGeometry();
        EXPECT_GE(dialog->x(), screen.left());
        EXPECT_LE(dialog->y() + dialog->height(), screen.bottom() + 1);
        // A width of 0 in the file is not used; the dialog keeps its designed width of 760.
        EXPECT_EQ(dialog->width(), 760);
        EXPECT_EQ(find<QPushButton>(*dialog, "apply")->toolTip(), "Apply and Save Settings to File");
        EXPECT_EQ(find<QPushButton>(*dialog, "bannedlist_add")->toolTip(), "Add new address to banned list");
        EXPECT_EQ(find<QPushButton>(*dialog, "alias_delete")->toolTip(), "Delete selected host from the list");
        // This edit exists but is never shown.
        EXPECT_FALSE(find<QLineEdit>(*dialog, "maxclientcountreply")->isVisibleTo(dialog.get()));
        // The tab, position and size are changed before Cancel, so the save checked below shows
        // that Cancel also stores the placement.
        dialog->tabs()->setCurrentIndex(6);
        dialog->move(40, 50);
        dialog->resize(600, 480);
        click(*dialog, "cancel");
    }
    const auto file = common::IniFile::load(folder / "FtpSettings.LST");
    ASSERT_TRUE(file);
    // The dialog was not maximised, so the frame keys are written as well as the tab.
    EXPECT_EQ(file->get("window", "activetab"), "6");
    EXPECT_EQ(file->get("window", "width"), "600");
    EXPECT_EQ(file->get("window", "height"), "480");
    // Saving the placement touches only the window section, so the settings section keeps what was
    // written by hand.
    EXPECT_EQ(file->get("ftpsettings", "serverport"), "2121");  // the settings stay as they were
}

}  // namespace
}  // namespace korvel::settings

int main(int argc, char** argv)
{
    // The platform has to be chosen before QApplication is constructed, so the tests run without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
