/*
 * Qt dialog that edits one account record held in data across four tabs: general settings with the
 * rights of both areas, virtual directories, refused file extensions and directory control. On the
 * first show, show_record copies data into the widgets. apply validates, copies the widgets back
 * into data, sets execute and accepts; nothing else in the dialog writes data. The three list tabs
 * edit list-text entries in memory through Add, Modify and Delete buttons, and clicking an entry
 * loads it back into the edit fields. Window frame and tab index come from the placement file in
 * the constructor and go back to it in the destructor.
 */
#include "accounts/account_editor_dialog.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "accounts/account_editing.hpp"
#include "common/list_text.hpp"
#include "common/text.hpp"
#include "platform/dialog_support.hpp"
#include "platform/message_box.hpp"

namespace korvel::accounts {

using platform::qt_text;
using platform::std_text;

namespace {

// The rights of one area in box order (the hide box first).
constexpr std::array<bool TFtpAllos::*, 8> kRights = {
    &TFtpAllos::hidefiles,  &TFtpAllos::download,        &TFtpAllos::upload,        &TFtpAllos::rename,
    &TFtpAllos::deletefile, &TFtpAllos::changedirectory, &TFtpAllos::makedirectory, &TFtpAllos::deletedirectory};
// Indexed alongside kRights and kRightCaptions, so the three arrays must keep one order; the names
// build object names such as "home_download".
constexpr std::array<const char*, 8> kRightNames = {"hidefiles",  "download",        "upload",        "rename",
                                                    "deletefile", "changedirectory", "makedirectory", "deletedirectory"};
constexpr std::array<const char*, 8> kRightCaptions = {"Hide contents (files and dirs)",
                                                       "Allow download files",
                                                       "Allow upload files",
                                                       "Allow renaming files (or directories)",
                                                       "Allow deleting files",
                                                       "Allow change directory",
                                                       "Allow creating directories",
                                                       "Allow deleting directories"};

// Creates a line edit owned by parent, carrying an object name so it can be found by name.
QLineEdit* text(QWidget* parent, const char* name)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    return edit;
}

QPushButton* button(QWidget* parent, const char* caption, const char* name)
{
    auto* result = new QPushButton(caption, parent);
    result->setObjectName(name);
    return result;
}

// Shows the semicolon error once, for the first text that contains ';', and returns true so the
// caller abandons the edit; semicolons are refused because list text separates entries with them.
bool refused_semicolon(std::initializer_list<QString> texts)
{
    for (const QString& t : texts) {
        if (t.contains(';')) {
            platform::show_error(common::kSemicolonRefused);
            return true;
        }
    }
    return false;
}

bool selected(const QListWidget* list) { return !list->selectedItems().isEmpty(); }

// Gives stored extensions the leading dot that canupload's comparison includes: "exe" becomes
// ".exe", while ".dll" stays as it is.
QString with_leading_dot(const QString& extension) { return extension.startsWith('.') ? extension : "." + extension; }

// Rejoins every item, in display order, into one list text for data.
std::string joined(const QListWidget* list)
{
    std::vector<std::string> entries;
    for (int i = 0; i < list->count(); ++i) entries.push_back(std_text(list->item(i)->text()));
    return common::join_list(entries);
}

}  // namespace

// The order in which the tabs are added fixes the page numbers 0 to 3 that the placement file
// stores.
AccountEditorDialog::AccountEditorDialog(std::filesystem::path data_folder, QWidget* parent)
    : QDialog(parent), data_folder_(std::move(data_folder))
{
    setObjectName("Tftpclienteditor");
    setWindowTitle("Ftp Client Editor");
    setMinimumSize(480, 440);
    resize(560, 480);

    tabs_ = new QTabWidget(this);
    tabs_->addTab(build_general(), "General");
    tabs_->addTab(build_virtual_directories(), "Virtual Directories");
    tabs_->addTab(build_file_control(), "File Control");
    tabs_->addTab(build_directory_control(), "Directory Control");

    // As the default button, Apply runs when Enter is pressed.
    QPushButton* apply_button = button(this, "Apply", "apply");
    apply_button->setDefault(true);
    QPushButton* cancel_button = button(this, "Cancel", "cancel");
    connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(apply_button);
    buttons->addWidget(cancel_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addLayout(buttons);

    const EditorPlacement placement = load_editor_placement(data_folder_);
    platform::place_on_screen(this, placement.frame);
    const int page = placement.page.value_or(0);
    // A stored page outside 0..3, for example 7, opens the first tab.
    tabs_->setCurrentIndex(page >= 0 && page < tabs_->count() ? page : 0);
}

// The frame is saved only when the dialog is not maximised, the tab always, and a failure to save
// is ignored. Because done resets the index, a dialog closed through done stores the first tab.
AccountEditorDialog::~AccountEditorDialog()
{
    save_editor_placement(data_folder_, {platform::placement_of(this), tabs_->currentIndex()}, !isMaximized());
}

// Box i uses kRightCaptions[i] and an object name such as "dir_upload". Without with_hide, slot 0
// stays null, so callers using such boxes start at index 1.
AccountEditorDialog::RightBoxes AccountEditorDialog::add_rights(QWidget* page, const char* prefix, bool with_hide)
{
    RightBoxes boxes{};
    for (std::size_t i = with_hide ? 0 : 1; i < kRights.size(); ++i) {
        boxes[i] = new QCheckBox(kRightCaptions[i], page);
        boxes[i]->setObjectName(QString(prefix) + "_" + kRightNames[i]);
    }
    return boxes;
}

QWidget* AccountEditorDialog::build_general()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    user_ = text(page, "user");
    pass_ = text(page, "pass");
    home_ = text(page, "home");
    // Screen readers (and the desktop test) find the edits by their captions.
    user_->setAccessibleName("User name:");
    pass_->setAccessibleName("Password:");
    home_->setAccessibleName("Home directory:");
    grid->addWidget(new QLabel("User name:", page), 0, 0);
    grid->addWidget(user_, 0, 1, 1, 2);
    grid->addWidget(new QLabel("Password:", page), 1, 0);
    grid->addWidget(pass_, 1, 1);
    QPushButton* generate = button(page, "Generate", "generate");
    connect(generate, &QPushButton::clicked, this, [this] { generate_password(); });
    grid->addWidget(generate, 1, 2);
    grid->addWidget(new QLabel("Home directory:", page), 2, 0);
    grid->addWidget(home_, 2, 1);
    QPushButton* browse = button(page, "Browse", "home_browse");
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen = platform::choose_folder(this, "Select Home Directory", home_->text(), false);
        // Only a non-empty choice replaces the edit's text.
        if (!chosen.isEmpty()) home_->setText(chosen);
    });
    grid->addWidget(browse, 2, 2);
    enabled_ = new QCheckBox("Enabled", page);
    enabled_->setObjectName("enabled");
    grid->addWidget(enabled_, 3, 1);

    downloadspeed_ = platform::make_number_edit(page, 110);
    downloadspeed_->setObjectName("downloadspeed");
    uploadspeed_ = platform::make_number_edit(page, 110);
    uploadspeed_->setObjectName("uploadspeed");
    foldersize_ = platform::make_number_edit(page, 110);
    foldersize_->setObjectName("foldersize");
    // Each caption is also set as the edit's accessible name in the loop below.
    const std::tuple<const char*, QLineEdit*, const char*> numbers[] = {
        {"Download Speed:", downloadspeed_, "Bytes/s, 0 = No Limitation"},
        {"Upload Speed:", uploadspeed_, "Bytes/s, 0 = No Limitation"},
        {"Disk space:", foldersize_, "Bytes, 0 = Limited to disk size"}};
    // Rows 0 to 3 hold the name, password, home and Enabled, so the number rows start at 4.
    int row = 4;
    for (const auto& [caption, edit, note] : numbers) {
        edit->setAccessibleName(caption);
        grid->addWidget(new QLabel(caption, page), row, 0);
        auto* line = new QHBoxLayout;
        line->addWidget(edit);
        line->addWidget(new QLabel(note, page));
        line->addStretch();
        grid->addLayout(line, row++, 1, 1, 2);
    }

    // Two columns of seven boxes each, with no hide box; the virtual heading is kept in a member
    // so update_virtual_rights can grey it.
    auto* columns = new QHBoxLayout;
    auto* home_column = new QVBoxLayout;
    auto* home_heading = new QLabel("Home Directory:", page);
    home_column->addWidget(home_heading);
    home_rights_ = add_rights(page, "home", false);
    for (std::size_t i = 1; i < home_rights_.size(); ++i) home_column->addWidget(home_rights_[i]);
    auto* virtual_column = new QVBoxLayout;
    virtual_heading_ = new QLabel("Virtual Directories (if any defined):", page);
    virtual_column->addWidget(virtual_heading_);
    virtual_rights_ = add_rights(page, "virtual", false);
    for (std::size_t i = 1; i < virtual_rights_.size(); ++i) virtual_column->addWidget(virtual_rights_[i]);
    columns->addLayout(home_column);
    columns->addLayout(virtual_column);
    grid->addLayout(columns, row++, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    // Stretch on the row after the last one keeps the content at the top.
    grid->setRowStretch(row, 1);
    return page;
}

QWidget* AccountEditorDialog::build_virtual_directories()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    virtual_alias_ = text(page, "virtual_alias");
    virtual_path_ = text(page, "virtual_path");
    grid->addWidget(new QLabel("Directory Alias (ThisIsVirtual, _Another, ..):", page), 0, 0, 1, 2);
    grid->addWidget(virtual_alias_, 1, 0, 1, 2);
    grid->addWidget(new QLabel("Directory:", page), 2, 0, 1, 2);
    grid->addWidget(virtual_path_, 3, 0);
    QPushButton* browse = button(page, "Browse", "virtual_path_browse");
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen = platform::choose_folder(this, "Add Virtual Directory", virtual_path_->text(), false);
        if (!chosen.isEmpty()) virtual_path_->setText(chosen);
    });
    grid->addWidget(browse, 3, 1);
    grid->addWidget(new QLabel("Virtual Directories:", page), 4, 0, 1, 2);
    // Entries are "alias=path" strings, and several can be selected at once for deletion.
    virtual_list_ = new QListWidget(page);
    virtual_list_->setObjectName("virtualdir");
    virtual_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(virtual_list_, &QListWidget::itemClicked, this, [this] { virtual_clicked(); });
    grid->addWidget(virtual_list_, 5, 0, 1, 2);
    auto* row = new QHBoxLayout;
    // The buttons get the object names "virtualdir_add", "virtualdir_modify" and
    // "virtualdir_delete", and each lambda calls its member through the pointer.
    const std::pair<const char*, void (AccountEditorDialog::*)()> buttons[] = {
        {"Add", &AccountEditorDialog::virtual_add}, {"Modify", &AccountEditorDialog::virtual_modify},
        {"Delete", &AccountEditorDialog::virtual_delete}};
    row->addStretch();
    for (const auto& [caption, action] : buttons) {
        QPushButton* b = button(page, caption, qPrintable("virtualdir_" + QString(caption).toLower()));
        connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        row->addWidget(b);
    }
    grid->addLayout(row, 6, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    return page;
}

QWidget* AccountEditorDialog::build_file_control()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel("List of File Extensions:", page), 0, 0);
    extension_list_ = new QListWidget(page);
    extension_list_->setObjectName("filecontrol");
    extension_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(extension_list_, &QListWidget::itemClicked, this, [this] { extension_clicked(); });
    grid->addWidget(extension_list_, 1, 0, 5, 1);
    grid->addWidget(new QLabel("Extension:", page), 1, 1);
    grid->addWidget(new QLabel("Extension (.exe, .dll, ..):", page), 2, 1);
    extension_ = text(page, "extension");
    grid->addWidget(extension_, 3, 1);
    auto* row = new QHBoxLayout;
    const std::pair<const char*, void (AccountEditorDialog::*)()> buttons[] = {
        {"Add", &AccountEditorDialog::extension_add}, {"Modify", &AccountEditorDialog::extension_modify},
        {"Delete", &AccountEditorDialog::extension_delete}};
    for (const auto& [caption, action] : buttons) {
        QPushButton* b = button(page, caption, qPrintable("filecontrol_" + QString(caption).toLower()));
        connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        row->addWidget(b);
    }
    grid->addLayout(row, 4, 1);
    filecontrol_allow_ = new QCheckBox("Allow Listed Extensions instead of Blocking", page);
    filecontrol_allow_->setObjectName("filecontrol_allow");
    grid->addWidget(filecontrol_allow_, 6, 0, 1, 2);
    grid->setRowStretch(5, 1);
    grid->setColumnStretch(0, 1);
    return page;
}

QWidget* AccountEditorDialog::build_directory_control()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    // Only stored in directorycontrol_enabled; the list below is kept whether or not this box is
    // ticked.
    directorycontrol_enabled_ = new QCheckBox("Enable special access rights defined below", page);
    directorycontrol_enabled_->setObjectName("directorycontrol_enabled");
    grid->addWidget(directorycontrol_enabled_, 0, 0, 1, 3);
    directory_list_ = new QTreeWidget(page);
    directory_list_->setObjectName("directorycontrol");
    directory_list_->setRootIsDecorated(false);
    directory_list_->setAllColumnsShowFocus(true);
    directory_list_->setHeaderLabels({"Directory", "Flags"});
    directory_list_->header()->resizeSection(0, 200);
    directory_list_->header()->resizeSection(1, 50);
    connect(directory_list_, &QTreeWidget::itemClicked, this, [this] { directory_clicked(); });
    grid->addWidget(directory_list_, 1, 0, 1, 3);
    auto* row = new QHBoxLayout;
    const std::pair<const char*, void (AccountEditorDialog::*)()> buttons[] = {
        {"Add", &AccountEditorDialog::directory_add}, {"Modify", &AccountEditorDialog::directory_modify},
        {"Delete", &AccountEditorDialog::directory_delete}};
    row->addStretch();
    for (const auto& [caption, action] : buttons) {
        QPushButton* b = button(page, caption, qPrintable("directorycontrol_" + QString(caption).toLower()));
        connect(b, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        row->addWidget(b);
    }
    grid->addLayout(row, 2, 0, 1, 3);
    grid->addWidget(new QLabel("Directory:", page), 3, 0);
    directory_ = text(page, "directory");
    grid->addWidget(directory_, 3, 1);
    QPushButton* browse = button(page, "Browse", "directory_browse");
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen = platform::choose_folder(this, "Directory", directory_->text(), false);
        if (!chosen.isEmpty()) directory_->setText(chosen);
    });
    grid->addWidget(browse, 3, 2);
    // All eight boxes appear here, hide included, in the order of kDirectoryFlagLetters.
    directory_rights_ = add_rights(page, "dir", true);
    auto* boxes = new QGridLayout;
    // i % 4 and i / 4 place boxes 0 to 3 in the first column and 4 to 7 in the second.
    for (std::size_t i = 0; i < directory_rights_.size(); ++i)
        boxes->addWidget(directory_rights_[i], static_cast<int>(i % 4), static_cast<int>(i / 4));
    grid->addLayout(boxes, 4, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);
    return page;
}

// Widgets are filled from data only on the first show, so later shows of the same dialog keep
// whatever the widgets hold; the virtual boxes are enabled or greyed again on every show.
void AccountEditorDialog::showEvent(QShowEvent* event)
{
    if (!shown_) {
        shown_ = true;
        show_record();
    }
    QDialog::showEvent(event);
    update_virtual_rights();  // activation
}

void AccountEditorDialog::show_record()
{
    // execute stays false until apply succeeds.
    execute = false;
    user_->setText(qt_text(data.user));
    pass_->clear();  // a stored password is never shown
    home_->setText(qt_text(data.home));
    enabled_->setChecked(data.enabled);
    platform::set_number(downloadspeed_, data.downloadspeed);
    platform::set_number(uploadspeed_, data.uploadspeed);
    platform::set_number(foldersize_, data.foldersize);
    // Index 0 (hidefiles) has no box on this tab, so it is neither shown here nor changed by apply
    // and keeps its stored value.
    for (std::size_t i = 1; i < kRights.size(); ++i) {
        home_rights_[i]->setChecked(data.HomeAllos.*kRights[i]);
        virtual_rights_[i]->setChecked(data.VirtualAllos.*kRights[i]);
    }
    virtual_list_->clear();
    for (const std::string& entry : common::split_list(data.virtualdir)) virtual_list_->addItem(qt_text(entry));
    extension_list_->clear();
    for (const std::string& entry : common::split_list(data.filecontrol)) extension_list_->addItem(qt_text(entry));
    filecontrol_allow_->setChecked(data.filecontrol_allow);
    directorycontrol_enabled_->setChecked(data.directorycontrol_enabled);
    directory_list_->clear();
    // Each "path||flags||" entry becomes a two-column row.
    for (const std::string& entry : common::split_list(data.directorycontrol)) {
        const auto [directory, flags] = split_directory_control_entry(entry);
        directory_list_->addTopLevelItem(new QTreeWidgetItem(QStringList{qt_text(directory), qt_text(flags)}));
    }
    for (QLineEdit* edit : {virtual_alias_, virtual_path_, extension_, directory_}) edit->clear();
    // The Anonymous account keeps its name and has no password of its own.
    const bool anonymous = common::sametext(data.user, kAnonymousUser, true);
    user_->setEnabled(!anonymous);
    pass_->setEnabled(!anonymous);
}

void AccountEditorDialog::update_virtual_rights()
{
    // The virtual rights apply only when a virtual directory exists, so with an empty list they
    // are greyed; their ticks are kept and are still saved by apply.
    const bool any = virtual_list_->count() > 0;
    for (std::size_t i = 1; i < virtual_rights_.size(); ++i) virtual_rights_[i]->setEnabled(any);
    virtual_heading_->setEnabled(any);  // drawn grey while disabled
}

void AccountEditorDialog::done(int result)
{
    tabs_->setCurrentIndex(0);  // closing returns to the first tab
    QDialog::done(result);
}

// Only two checks block saving: an empty user name, and an empty home for an enabled account, so a
// disabled account may have no home. A failed check shows a message, leaves data unchanged and
// keeps the dialog open.
bool AccountEditorDialog::apply()
{
    if (user_->text().isEmpty()) {
        platform::show_error("Invalid user name.");
        return false;
    }
    if (enabled_->isChecked() && home_->text().isEmpty()) {
        platform::show_error("Invalid home directory.");
        return false;
    }
    data.user = std_text(user_->text());
    // An empty password text keeps a stored password; any text is a new plain password.
    if (!(pass_->text().isEmpty() && !data.pass.empty())) data.pass = std_text(pass_->text());
    data.home = std_text(home_->text());
    data.enabled = enabled_->isChecked();
    // Negative entries clamp to 0, so -5 becomes 0, which means unlimited speed or no quota.
    data.downloadspeed = std::max(platform::number_value(downloadspeed_), 0);
    data.uploadspeed = std::max(platform::number_value(uploadspeed_), 0);
    data.foldersize = std::max<std::int64_t>(platform::long_number_value(foldersize_), 0);
    // Starts at 1, like show_record, which leaves hidefiles untouched.
    for (std::size_t i = 1; i < kRights.size(); ++i) {
        data.HomeAllos.*kRights[i] = home_rights_[i]->isChecked();
        data.VirtualAllos.*kRights[i] = virtual_rights_[i]->isChecked();
    }
    data.virtualdir = joined(virtual_list_);
    data.filecontrol = joined(extension_list_);
    data.filecontrol_allow = filecontrol_allow_->isChecked();
    data.directorycontrol_enabled = directorycontrol_enabled_->isChecked();
    std::vector<std::string> directories;
    for (int i = 0; i < directory_list_->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = directory_list_->topLevelItem(i);
        // Rebuilt in the same "path||flags||" form that directory_control_entry produces.
        directories.push_back(std_text(item->text(0)) + "||" + std_text(item->text(1)) + "||");
    }
    data.directorycontrol = common::join_list(directories);
    execute = true;
    accept();
    return true;
}

// Qualified to reach the free function rather than this member; a disabled password edit, as for
// Anonymous, gets nothing.
void AccountEditorDialog::generate_password()
{
    if (pass_->isEnabled()) pass_->setText(qt_text(accounts::generate_password()));
}

// ---- Virtual Directories ----

void AccountEditorDialog::virtual_add()
{
    // Empty fields return without a message. The alias may not contain '=' because virtual_clicked
    // splits each entry at its first '=', but the path may: "pub=/srv/a=b" shows the path
    // "/srv/a=b". Adding can make the list non-empty, hence the refresh.
    const QString alias = virtual_alias_->text(), path = virtual_path_->text();
    if (alias.isEmpty() || path.isEmpty() || refused_semicolon({alias, path})) return;
    if (alias.contains('=')) return platform::show_error(common::kEqualsRefused);
    virtual_list_->addItem(alias + "=" + path);
    virtual_alias_->clear();
    virtual_path_->clear();
    update_virtual_rights();
}

void AccountEditorDialog::virtual_modify()
{
    const QString alias = virtual_alias_->text(), path = virtual_path_->text();
    QListWidgetItem* item = virtual_list_->currentItem();
    // Modify needs a current item that is also selected; the virtual boxes need no refresh because
    // the count is unchanged.
    if (alias.isEmpty() || path.isEmpty() || !item || !item->isSelected() || refused_semicolon({alias, path})) return;
    if (alias.contains('=')) return platform::show_error(common::kEqualsRefused);
    item->setText(alias + "=" + path);
    virtual_alias_->clear();
    virtual_path_->clear();
}

void AccountEditorDialog::virtual_delete()
{
    if (!selected(virtual_list_)) return;
    // Deleting a QListWidgetItem removes it from its list, so every selected entry goes at once.
    for (QListWidgetItem* item : virtual_list_->selectedItems()) delete item;
    virtual_alias_->clear();
    virtual_path_->clear();
    update_virtual_rights();
}

void AccountEditorDialog::virtual_clicked()
{
    const QListWidgetItem* item = virtual_list_->currentItem();
    if (!item) return;
    // The path shown is that of the first entry with the same alias, so with two "pub=" entries,
    // clicking the second shows the first one's path.
    const QString alias = item->text().section('=', 0, 0);
    virtual_alias_->setText(alias);
    for (int i = 0; i < virtual_list_->count(); ++i) {
        const QString entry = virtual_list_->item(i)->text();
        if (entry.section('=', 0, 0) == alias) {
            virtual_path_->setText(entry.contains('=') ? entry.section('=', 1) : QString());
            break;
        }
    }
}

// ---- File Control ----

void AccountEditorDialog::extension_add()
{
    // Duplicates are not checked, and the text gets a leading dot if it lacks one.
    const QString extension = extension_->text();
    if (extension.isEmpty() || refused_semicolon({extension})) return;
    extension_list_->addItem(with_leading_dot(extension));
    extension_->clear();
}

void AccountEditorDialog::extension_modify()
{
    const QString extension = extension_->text();
    QListWidgetItem* item = extension_list_->currentItem();
    // Uses the same selection rule as virtual_modify.
    if (extension.isEmpty() || !item || !item->isSelected() || refused_semicolon({extension})) return;
    item->setText(with_leading_dot(extension));
    extension_->clear();
}

void AccountEditorDialog::extension_delete()
{
    if (!selected(extension_list_)) return;
    for (QListWidgetItem* item : extension_list_->selectedItems()) delete item;
    extension_->clear();
}

void AccountEditorDialog::extension_clicked()
{
    // Copies the entry, dot included, back into the edit for Modify.
    if (const QListWidgetItem* item = extension_list_->currentItem()) extension_->setText(item->text());
}

// ---- Directory Control ----

namespace {
// False for empty text or for a path that is not an existing directory at this moment; the
// error_code overload keeps a filesystem error from throwing.
bool is_existing_directory(const QString& path)
{
    std::error_code error;
    return !path.isEmpty() && std::filesystem::is_directory(std_text(path), error);
}
}  // namespace

void AccountEditorDialog::directory_add()
{
    const QString path = directory_->text();
    // A directory that does not exist is ignored without a message. The flags come from all eight
    // boxes, so with only download and upload ticked the text starts "-du-----". Duplicate paths
    // are allowed.
    if (!is_existing_directory(path) || refused_semicolon({path})) return;
    DirectoryFlags flags{};
    for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = directory_rights_[i]->isChecked();
    directory_list_->addTopLevelItem(new QTreeWidgetItem(QStringList{path, qt_text(directory_flag_text(flags))}));
}

// Replaces the path and flags of the selected row, with the same checks as directory_add.
void AccountEditorDialog::directory_modify()
{
    const QString path = directory_->text();
    QTreeWidgetItem* item = directory_list_->currentItem();
    if (!item || !item->isSelected() || !is_existing_directory(path) || refused_semicolon({path})) return;
    DirectoryFlags flags{};
    for (std::size_t i = 0; i < flags.size(); ++i) flags[i] = directory_rights_[i]->isChecked();
    item->setText(0, path);
    item->setText(1, qt_text(directory_flag_text(flags)));
}

void AccountEditorDialog::directory_delete()
{
    QTreeWidgetItem* item = directory_list_->currentItem();
    // Only the current row is removed, and only when it is selected.
    if (!item || !item->isSelected()) return;
    delete item;
    directory_->clear();
}

void AccountEditorDialog::directory_clicked()
{
    const QTreeWidgetItem* item = directory_list_->currentItem();
    if (!item) return;
    directory_->setText(item->text(0));
    // A flags column shorter than 14 characters unticks every box.
    const DirectoryFlags flags = parse_directory_flags(std_text(item->text(1)));
    for (std::size_t i = 0; i < flags.size(); ++i) directory_rights_[i]->setChecked(flags[i]);
}

}  // namespace korvel::accounts
