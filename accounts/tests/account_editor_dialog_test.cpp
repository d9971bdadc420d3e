// The account editor on Qt's offscreen platform, driven with Qt Test: Apply rules, the password
// rules, the three list editors, the virtual rights column and the placement file.

#include "accounts/account_editor_dialog.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "accounts/account_editing.hpp"
#include "common/ini_file.hpp"
#include "common/list_text.hpp"
#include "common/test_support/temp_folder.hpp"
#include "platform/test_support/message_recorder.hpp"

namespace korvel::accounts {
namespace {
using common::test_support::TempFolder;
using common::test_support::write_file;
using platform::test_support::MessageRecorder;

// Each test builds its dialogs on a fresh temp folder, so ClientEditor.ini is read and written
// there. The message recorder collects the messages the dialog reports, so a case can check them
// with take().
class EditorTest : public ::testing::Test {
protected:
    std::unique_ptr<AccountEditorDialog> open(const TFtpUserData& record)
    {
        // The dialog gets the temp folder as its settings folder and no parent.
        auto dialog = std::make_unique<AccountEditorDialog>(folder.path(), nullptr);
        dialog->data = record;
        dialog->show();  // fills the controls from the record
        // Waiting for exposure makes sure the show handling has run before any control is queried.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog;
    }
    template <typename Widget>
    static Widget* find(AccountEditorDialog& dialog, const char* name)
    {
        // Controls are looked up by object name, so a renamed widget fails here with its name in
        // the message.
        auto* widget = dialog.findChild<Widget*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static void type(AccountEditorDialog& dialog, const char* name, const QString& text)
    {
        QLineEdit* edit = find<QLineEdit>(dialog, name);
        // Clearing first and then typing key by key passes each keystroke through the field's
        // validator, as a user's typing would.
        edit->clear();
        QTest::keyClicks(edit, text);
    }
    static void click(AccountEditorDialog& dialog, const char* name)
    {
        // Space activates a focused push button, so the click goes through the button's own
        // keyboard handling.
        QTest::keyClick(find<QPushButton>(dialog, name), Qt::Key_Space);
    }
    static void tick(AccountEditorDialog& dialog, const char* name, bool on)
    {
        QCheckBox* box = find<QCheckBox>(dialog, name);
        // Space toggles the box, so it is pressed only when the state differs; pressing it every
        // time would flip a box that is already right.
        if (box->isChecked() != on) QTest::keyClick(box, Qt::Key_Space);
        EXPECT_EQ(box->isChecked(), on) << name;
    }
    static QStringList texts(const QListWidget* list)
    {
        QStringList result;
        for (int i = 0; i < list->count(); ++i) result << list->item(i)->text();
        return result;
    }

    TempFolder folder{"korvel_editor"};
    MessageRecorder messages;
};

TEST_F(EditorTest, ApplyRulesTable)
{
    // Each row opens a fresh dialog, types the fields and applies. An empty message means apply
    // must succeed and set execute. Otherwise apply must fail, leave execute false and report
    // exactly that one message.
    const struct {
        const char* what;
        QString user, home, download, upload, space;
        bool enabled;
        const char* message;
        std::int32_t downloadspeed, uploadspeed;
        std::int64_t foldersize;
    } cases[] = {
        {"empty user name", "", "/srv", "0", "0", "0", true, "Invalid user name.", 0, 0, 0},
        {"enabled without home", "bob", "", "0", "0", "0", true, "Invalid home directory.", 0, 0, 0},
        {"disabled may have no home", "bob", "", "0", "0", "0", false, "", 0, 0, 0},
        {"negative numbers are stored as 0", "bob", "/srv", "-5", "-1", "-100", true, "", 0, 0, 0},
        {"numbers", "bob", "/srv", "2048", "1024", "5000000000", true, "", 2048, 1024, 5000000000},
        {"huge speed is kept in range", "bob", "/srv", "9999999999", "", "", true, "", 2147483647, 0, 0},
    };
    for (const auto& c : cases) {
        auto dialog = open(new_account_record("/opt/korvel/"));
        type(*dialog, "user", c.user);
        type(*dialog, "home", c.home);
        tick(*dialog, "enabled", c.enabled);
        type(*dialog, "downloadspeed", c.download);
        type(*dialog, "uploadspeed", c.upload);
        type(*dialog, "foldersize", c.space);
        // Speeds are 32-bit, so 9999999999 is held at 2147483647, while the 64-bit folder size
        // keeps 5000000000 whole; empty and negative texts store 0.
        const bool applied = dialog->apply();
        const bool expected = std::string_view(c.message).empty();
        EXPECT_EQ(applied, expected) << c.what;
        EXPECT_EQ(dialog->execute, expected) << c.what;
        // take() empties the recorder, so each case sees only its own messages.
        EXPECT_EQ(messages.take(), expected ? std::vector<std::string>{} : std::vector<std::string>{c.message}) << c.what;
        if (!expected) continue;
        EXPECT_EQ(dialog->data.user, c.user.toStdString()) << c.what;
        EXPECT_EQ(dialog->data.downloadspeed, c.downloadspeed) << c.what;
        EXPECT_EQ(dialog->data.uploadspeed, c.uploadspeed) << c.what;
        EXPECT_EQ(dialog->data.foldersize, c.foldersize) << c.what;
    }
    // Letters never reach a numeric field.
    auto dialog = open(new_account_record("/opt/"));
    type(*dialog, "downloadspeed", "1k0");
    // The field's validator drops the k, so 1k0 becomes 10.
    EXPECT_EQ(find<QLineEdit>(*dialog, "downloadspeed")->text(), "10");
}

TEST_F(EditorTest, ShowsTheRecordAndKeepsAStoredPassword)
{
    TFtpUserData record = new_account_record("/opt/korvel/");
    EXPECT_FALSE(record.enabled);
    auto dialog = open(record);
    EXPECT_EQ(dialog->windowTitle(), "Ftp Client Editor");
    EXPECT_FALSE(find<QCheckBox>(*dialog, "enabled")->isChecked());  // a new account starts unticked
    EXPECT_EQ(find<QLineEdit>(*dialog, "home")->text(), "/opt/korvel/");
    EXPECT_TRUE(find<QCheckBox>(*dialog, "home_deletedirectory")->isChecked());
    EXPECT_TRUE(find<QCheckBox>(*dialog, "virtual_download")->isChecked());
    EXPECT_FALSE(find<QCheckBox>(*dialog, "virtual_upload")->isChecked());
    // Showing the dialog does not set execute; only a successful apply does.
    EXPECT_FALSE(dialog->execute);

    record.user = "carol";
    record.pass = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";  // a stored form
    record.enabled = true;
    record.home = "/srv/carol";
    dialog = open(record);
    EXPECT_EQ(find<QLineEdit>(*dialog, "pass")->text(), "");  // never shown
    // Normal echo lets a generated password be read in the field.
    EXPECT_EQ(find<QLineEdit>(*dialog, "pass")->echoMode(), QLineEdit::Normal);
    ASSERT_TRUE(dialog->apply());
    EXPECT_EQ(dialog->data.pass, record.pass);  // untouched: the stored password stays

    dialog = open(record);
    type(*dialog, "pass", "fresh");
    ASSERT_TRUE(dialog->apply());
    EXPECT_EQ(dialog->data.pass, "fresh");  // a new plain password for modifyaccount

    // Anonymous keeps its name and has no password text; Generate does nothing then.
    record.user = "ANONYMOUS";
    // The dialog treats the upper-case ANONYMOUS as the anonymous account and disables both the
    // name and the password field.
    dialog = open(record);
    EXPECT_FALSE(find<QLineEdit>(*dialog, "user")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>(*dialog, "pass")->isEnabled());
    click(*dialog, "generate");
    EXPECT_EQ(find<QLineEdit>(*dialog, "pass")->text(), "");

    dialog = open(new_account_record("/opt/"));
    click(*dialog, "generate");
    const QString generated = find<QLineEdit>(*dialog, "pass")->text();
    EXPECT_EQ(generated.size(), 10);
    // A generated password is four letters and six digits, so its right six characters read as a
    // number of at least 100000.
    EXPECT_TRUE(generated.right(6).toInt() >= 100000);
}

TEST_F(EditorTest, VirtualDirectoriesAndTheirRightsColumn)
{
    // The virtual rights boxes are enabled only while the list holds at least one directory.
    auto dialog = open(new_account_record("/opt/"));
    type(*dialog, "user", "erin");
    auto* list = find<QListWidget>(*dialog, "virtualdir");
    auto* upload = find<QCheckBox>(*dialog, "virtual_upload");
    EXPECT_FALSE(upload->isEnabled());  // no virtual directory: the column is off

    type(*dialog, "virtual_alias", "Music");
    type(*dialog, "virtual_path", "");
    click(*dialog, "virtualdir_add");  // both texts needed
    EXPECT_EQ(list->count(), 0);
    type(*dialog, "virtual_path", "/srv/music");
    click(*dialog, "virtualdir_add");
    // Entries are shown as alias=path, the same form as the stored virtualdir text.
    EXPECT_EQ(texts(list), QStringList{"Music=/srv/music"});
    EXPECT_TRUE(upload->isEnabled());
    EXPECT_EQ(find<QLineEdit>(*dialog, "virtual_alias")->text(), "");

    // A semicolon in either text, or an equals sign in the alias, would break the stored
    // alias=path; list. Each is refused with one message, and the list stays at one entry.
    const std::pair<QString, QString> refused[] = {{"A;B", "/srv"}, {"A", "/srv;x"}, {"A=B", "/srv"}};
    for (const auto& [alias, path] : refused) {
        type(*dialog, "virtual_alias", alias);
        type(*dialog, "virtual_path", path);
        click(*dialog, "virtualdir_add");
        EXPECT_EQ(list->count(), 1) << alias.toStdString();
        EXPECT_EQ(messages.take().size(), 1u);
    }

    type(*dialog, "virtual_alias", "Music");
    type(*dialog, "virtual_path", "/srv/other");
    // A second entry with the same alias is accepted.
    click(*dialog, "virtualdir_add");
    list->setCurrentRow(1);
    dialog->virtual_clicked();  // the directory of the alias's FIRST entry
    EXPECT_EQ(find<QLineEdit>(*dialog, "virtual_path")->text(), "/srv/music");
    type(*dialog, "virtual_alias", "Tunes");
    // Modify rewrites the selected row from the two fields, so row 1 becomes Tunes with the path
    // that virtual_clicked filled in.
    click(*dialog, "virtualdir_modify");
    EXPECT_EQ(texts(list), (QStringList{"Music=/srv/music", "Tunes=/srv/music"}));

    list->selectAll();
    click(*dialog, "virtualdir_delete");
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(upload->isEnabled());  // deleting the last one turns the column off
    ASSERT_TRUE(dialog->apply());
    // With no entries left, apply stores an empty virtualdir.
    EXPECT_EQ(dialog->data.virtualdir, "");
}

TEST_F(EditorTest, FileAndDirectoryControlLists)
{
    // Only the first listed directory exists on disk. /gone is still loaded from the record,
    // because the existence check belongs to Add.
    std::filesystem::create_directories(folder / "in");
    TFtpUserData record = new_account_record("/opt/");
    record.user = "dave";
    record.filecontrol = ".exe;";
    record.directorycontrol = (folder / "in").string() + "||sd------------||;/gone||short||;";
    auto dialog = open(record);

    auto* extensions = find<QListWidget>(*dialog, "filecontrol");
    EXPECT_EQ(texts(extensions), QStringList{".exe"});
    // An extension typed without its dot is stored with one, so dll becomes .dll.
    type(*dialog, "extension", "dll");
    click(*dialog, "filecontrol_add");
    type(*dialog, "extension", ".com");
    click(*dialog, "filecontrol_add");
    EXPECT_EQ(texts(extensions), (QStringList{".exe", ".dll", ".com"}));
    extensions->setCurrentRow(0);
    click(*dialog, "filecontrol_delete");  // a selected row is enough
    EXPECT_EQ(texts(extensions), (QStringList{".dll", ".com"}));

    auto* directories = find<QTreeWidget>(*dialog, "directorycontrol");
    // Column widths are fixed: 200 for the path and 50 for the flags.
    EXPECT_EQ(directories->columnWidth(0), 200);
    EXPECT_EQ(directories->columnWidth(1), 50);
    // Both stored entries are listed, /gone with its short flag text included.
    ASSERT_EQ(directories->topLevelItemCount(), 2);
    directories->setCurrentItem(directories->topLevelItem(1));
    dialog->directory_clicked();  // a flag text shorter than 14 ticks nothing
    EXPECT_FALSE(find<QCheckBox>(*dialog, "dir_hidefiles")->isChecked());
    directories->setCurrentItem(directories->topLevelItem(0));
    dialog->directory_clicked();
    // sd ticks hide files and download, positions 0 and 1 of the flag text.
    EXPECT_TRUE(find<QCheckBox>(*dialog, "dir_hidefiles")->isChecked());
    EXPECT_TRUE(find<QCheckBox>(*dialog, "dir_download")->isChecked());

    // Add needs an existing directory; only upload and delete-directories ticked.
    for (const char* name : {"dir_hidefiles", "dir_download"}) tick(*dialog, name, false);
    tick(*dialog, "dir_upload", true);
    tick(*dialog, "dir_deletedirectory", true);
    type(*dialog, "directory", (folder / "missing").string().c_str());
    click(*dialog, "directorycontrol_add");
    // Add refuses a directory that does not exist, so there are still two rows.
    EXPECT_EQ(directories->topLevelItemCount(), 2);
    type(*dialog, "directory", (folder / "in").string().c_str());
    click(*dialog, "directorycontrol_add");
    ASSERT_EQ(directories->topLevelItemCount(), 3);
    // Upload and delete-directories map to positions 2 and 7, giving --u----r------.
    EXPECT_EQ(directories->topLevelItem(2)->text(1), "--u----r------");
    EXPECT_FALSE(find<QLineEdit>(*dialog, "directory")->text().isEmpty());  // Add keeps the text

    directories->setCurrentItem(directories->topLevelItem(1));
    click(*dialog, "directorycontrol_delete");
    EXPECT_EQ(directories->topLevelItemCount(), 2);
    // Delete removes the selected /gone row and, unlike Add, empties the directory field.
    EXPECT_TRUE(find<QLineEdit>(*dialog, "directory")->text().isEmpty());

    tick(*dialog, "directorycontrol_enabled", true);
    // Apply joins the extensions and the remaining entries, each followed by a semicolon; the
    // loaded entry keeps its original flag text.
    ASSERT_TRUE(dialog->apply());
    EXPECT_EQ(dialog->data.filecontrol, ".dll;.com;");
    const std::string in = (folder / "in").string();
    EXPECT_EQ(dialog->data.directorycontrol, in + "||sd------------||;" + in + "||--u----r------||;");
    EXPECT_TRUE(dialog->data.directorycontrol_enabled);
}

TEST_F(EditorTest, PlacementFileAndTabs)
{
    // Every stored value is out of range: Left far off screen, Top negative, Width below the
    // minimum and Height taller than the screen. The dialog must bring the frame back onto the
    // screen within its limits.
    write_file(folder / "ClientEditor.ini", "[ClientEditr]\r\nLeft=99999\r\n[ClientEditor]\r\nTop=-50\r\nWidth=5\r\n"
                                            "Height=999999\r\nActivePageIndex=3\r\n");
    {
        auto dialog = open(new_account_record("/opt/"));
        QStringList names;
        for (int i = 0; i < dialog->tabs()->count(); ++i) names << dialog->tabs()->tabText(i);
        EXPECT_EQ(names, (QStringList{"General", "Virtual Directories", "File Control", "Directory Control"}));
        // ActivePageIndex 3 opens the fourth tab, Directory Control.
        EXPECT_EQ(dialog->tabs()->currentIndex(), 3);
        const QRect screen = QGuiApplication::primaryScreen()->availableVirtualGeometry();
        EXPECT_TRUE(screen.contains(dialog->frameGeometry().topLeft()));
        EXPECT_LE(dialog->x() + dialog->width(), screen.right() + 1);
        EXPECT_GE(dialog->width(), dialog->minimumWidth());
        EXPECT_LE(dialog->height(), screen.height());
        // This position and size are what cancel writes back to the file.
        dialog->move(20, 30);
        dialog->resize(500, 460);
        click(*dialog, "cancel");
        EXPECT_EQ(dialog->tabs()->currentIndex(), 0);  // closing returns to the first tab
        EXPECT_FALSE(dialog->execute);
    }
    // Left is saved under ClientEditr and the rest under ClientEditor, as the editing tests show.
    // The page saved is 0 because closing first returns to the first tab.
    const auto file = common::IniFile::load(folder / "ClientEditor.ini");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->get("ClientEditr", "Left"), "20");
    EXPECT_EQ(file->get("ClientEditor", "Top"), "30");
    EXPECT_EQ(file->get("ClientEditor", "Width"), "500");
    EXPECT_EQ(file->get("ClientEditor", "Height"), "460");
    EXPECT_EQ(file->get("ClientEditor", "ActivePageIndex"), "0");
}

}  // namespace
}  // namespace korvel::accounts

int main(int argc, char** argv)
{
    // The platform has to be chosen before QApplication is constructed, so the tests need no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application object must exist before any test creates a dialog.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
