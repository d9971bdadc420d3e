/*
 * Builds the eight-tab settings dialog, loads it from TSettings and writes it back. The
 * constructor creates each page with a build_ method, restores the window frame and tab from the
 * stored placement, then calls fill_from_settings, which copies the record into the widgets under
 * settings_.lock. Apply validates the port and greeting, store_into_settings copies every widget
 * back under the same lock, and then the domain aliases and the record are saved to disk. List
 * texts become list rows on fill and are joined again on store; the destructor saves the window
 * placement.
 */
#include "settings/settings_dialog.hpp"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/list_text.hpp"
#include "platform/autostart.hpp"
#include "platform/dialog_support.hpp"
#include "platform/message_box.hpp"
#include "protection/domain_aliases.hpp"
#include "settings/settings.hpp"
#include "settings/settings_placement.hpp"

namespace korvel::settings {

using platform::make_number_edit;
using platform::number_value;
using platform::qt_text;
using platform::set_number;
using platform::std_text;

namespace {

// These helpers create widgets owned by parent, so Qt deletes them with their page, and give each
// the key as its object name.
QCheckBox* check(QWidget* parent, const char* caption, const char* key)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(key);
    return box;
}

QLineEdit* text(QWidget* parent, const char* key)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(key);
    return edit;
}

QLineEdit* number(QWidget* parent, const char* key, int width = 70)
{
    // Uses the platform number edit at width pixels, 70 unless the caller asks otherwise.
    QLineEdit* edit = make_number_edit(parent, width);
    edit->setObjectName(key);
    return edit;
}

QLabel* label(QWidget* parent, const char* caption) { return new QLabel(caption, parent); }

// An edit with its "..." button beside it.
QWidget* with_browse(QWidget* parent, QLineEdit* edit, std::function<void()> browse)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The row takes over the edit, wherever it was parented before, and lays it out with stretch 1
    // so the button keeps its fixed 28 pixels.
    edit->setParent(row);
    layout->addWidget(edit, 1);
    auto* button = new QPushButton("...", row);
    button->setObjectName(edit->objectName() + "_browse");
    button->setFixedWidth(28);
    // The row is the connection's context object, so the browse callback is disconnected once the
    // row is destroyed.
    QObject::connect(button, &QPushButton::clicked, row, std::move(browse));
    layout->addWidget(button);
    return row;
}

std::string greeting_from_view(const QString& text)
{
    // Line ends are first collapsed to "\n" so an existing CR LF does not become CR CR LF:
    // "a\r\nb\nc" becomes "a\r\nb\r\nc". A lone CR is left as it is.
    QString lines = text;
    lines.replace("\r\n", "\n");
    lines.replace('\n', "\r\n");  // the greeting's lines end with CR LF
    return std_text(lines);
}

QString greeting_for_view(const std::string& greeting)
{
    // Both CR LF and a lone CR become "\n" for the editor, so "a\r\nb\rc" shows as three lines.
    QString lines = qt_text(greeting);
    lines.replace("\r\n", "\n");
    lines.replace('\r', '\n');
    return lines;
}

}  // namespace

SettingsDialog::SettingsDialog(TSettings& settings, protection::TDomainRecord& aliases, QWidget* parent)
    : QDialog(parent), settings_(settings), aliases_(aliases)
{
    setObjectName("Tftpsettings");
    setWindowTitle("Ftp Server Settings");
    setMinimumSize(520, 440);
    resize(760, 480);  // all eight tabs in one row

    // Tab indices follow this order, and the active tab stored in the placement refers to these
    // indices.
    tabs_ = new QTabWidget(this);
    tabs_->addTab(build_general(), "General");
    tabs_->addTab(build_log(), "Log");
    tabs_->addTab(build_domain_aliases(), "Domain Aliases");
    tabs_->addTab(build_file_control(), "File Control");
    tabs_->addTab(build_banned_list(), "Banned List");
    tabs_->addTab(build_open_ssl(), "Open SSL");
    tabs_->addTab(build_web_interface(), "Web Interface");
    tabs_->addTab(build_tftp(), "Trival FTP");

    auto* apply_button = new QPushButton("Apply", this);
    apply_button->setObjectName("apply");
    apply_button->setToolTip("Apply and Save Settings to File");
    apply_button->setDefault(true);
    auto* cancel_button = new QPushButton("Cancel", this);
    cancel_button->setObjectName("cancel");
    // Apply runs validation and saving itself; Cancel only rejects, so the record stays as it was
    // because store_into_settings never ran.
    connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(apply_button);
    buttons->addWidget(cancel_button);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addLayout(buttons);

    const SettingsDialogPlacement placement = load_settings_placement(settings_);
    platform::place_on_screen(this, placement.frame);
    // A missing stored tab, or one outside 0..count-1, falls back to the first tab.
    if (placement.activetab && *placement.activetab >= 0 && *placement.activetab < tabs_->count())
        tabs_->setCurrentIndex(*placement.activetab);
    else
        tabs_->setCurrentIndex(0);

    // Runs last because it writes into the widgets that the build_ methods created above.
    fill_from_settings();
}

SettingsDialog::~SettingsDialog()
{
    // Stores the frame, the current tab and whether the window is not maximized; this happens
    // whenever the dialog is destroyed, whichever button closed it.
    save_settings_placement(settings_, {platform::placement_of(this), tabs_->currentIndex()}, !isMaximized());
}

QWidget* SettingsDialog::build_general()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    grid->addWidget(label(page, "Greeting Text:"), 0, 0, 1, 4);
    greeting_ = new QPlainTextEdit(page);
    // Named with the stored key greetingtext2, although the editor holds plain text and the Base64
    // form exists only in the file.
    greeting_->setObjectName("greetingtext2");
    greeting_->setFixedHeight(64);
    grid->addWidget(greeting_, 1, 0, 1, 4);
    serverport_ = number(page, "serverport");
    maxclientcount_ = number(page, "maxclientcount");
    maxclientcountreply_ = text(page, "maxclientcountreply");
    // The hidden edit is still filled and stored, so the reply text keeps its value even though it
    // cannot be edited here.
    maxclientcountreply_->setVisible(false);  // "..Reply:" is kept but not shown
    timeout_idle_ = number(page, "timeout_idle");
    timeout_transfer_ = number(page, "timeout_transfer");
    pasvrangestart_ = number(page, "pasvrangestart");
    pasvrangesize_ = number(page, "pasvrangesize");
    pasvipaddr_ = text(page, "pasvipaddr");
    grid->addWidget(label(page, "Port (21):"), 2, 0);
    grid->addWidget(serverport_, 2, 1);
    grid->addWidget(label(page, "Max client count:"), 2, 2);
    grid->addWidget(maxclientcount_, 2, 3);
    grid->addWidget(label(page, "Timeout, Idle:"), 3, 0);
    grid->addWidget(timeout_idle_, 3, 1);
    grid->addWidget(label(page, ", Transfer:"), 3, 2);
    grid->addWidget(timeout_transfer_, 3, 3);
    grid->addWidget(label(page, "Port range Start:"), 4, 0);
    grid->addWidget(pasvrangestart_, 4, 1);
    grid->addWidget(label(page, "Range End:"), 4, 2);
    grid->addWidget(pasvrangesize_, 4, 3);
    grid->addWidget(label(page, "Passive mode Ip address:"), 5, 0);
    grid->addWidget(pasvipaddr_, 5, 1, 1, 3);
    grid->addWidget(label(page, "If unsure what to put above, make them zero."), 6, 0, 1, 4);
    autostart_ = check(page, "Start in Windows Startup", "autostart");
    // clicked fires only on user action, not on setChecked, so fill_from_settings never writes or
    // removes the autostart entry.
    connect(autostart_, &QCheckBox::clicked, this, [this](bool ticked) { autostart_clicked(ticked); });
    startminimized_ = check(page, "Start Minimized to Tray", "startminimized");
    startonstartup_ = check(page, "Start FTP Server on Program Startup", "startonstartup");
    showtrayicon_ = check(page, "Show trayicon (if not, Restore on Another Instance)", "showtrayicon");
    confirmexit_ = check(page, "Do not Confirm program Close", "confirmexit");
    disableupdatecheck_ = check(page, "Disable checking updates on Program Startup", "disableupdatecheck");
    // Checkboxes take rows from 7 on; the stretch on the row after the last one keeps them packed
    // at the top.
    int row = 7;
    for (QCheckBox* box : {autostart_, startminimized_, startonstartup_, showtrayicon_, confirmexit_, disableupdatecheck_})
        grid->addWidget(box, row++, 0, 1, 4);
    grid->setColumnStretch(3, 1);
    grid->setRowStretch(row, 1);
    return page;
}

QWidget* SettingsDialog::build_log()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    maxloglines_ = number(page, "maxloglines");
    grid->addWidget(label(page, "Visible Log Lines:"), 0, 0);
    grid->addWidget(maxloglines_, 0, 1, Qt::AlignLeft);
    logtofile_ = check(page, "Log to File", "logtofile");
    logfile_ = text(page, "logfile");
    grid->addWidget(logtofile_, 1, 0);
    // The save dialog opens in the folder of the current log path and appends ".txt" when no
    // suffix is typed; the chosen file is stored as an absolute path.
    grid->addWidget(with_browse(page, logfile_, [this] {
                        QFileDialog chooser(this, QString(), QFileInfo(logfile_->text()).absolutePath(),
                                            "Log files (*.txt)");
                        chooser.setAcceptMode(QFileDialog::AcceptSave);
                        chooser.setDefaultSuffix("txt");
                        if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty())
                            logfile_->setText(QFileInfo(chooser.selectedFiles().front()).absoluteFilePath());
                    }),
                    1, 1);
    log_fileperday_ = check(page, "Create New File on Day Change (Date will be used as FileName)", "log_fileperday");
    log_dontlogdate_ = check(page, "Do not show date in the Time Stamp", "log_dontlogdate");
    log_onlyimportant_ = check(page, "Show only most important Client Actions", "log_onlyimportant");
    log_noportinfo_ = check(page, "Do not show Client Ports on the Log", "log_noportinfo");
    int row = 2;
    for (QCheckBox* box : {log_fileperday_, log_dontlogdate_, log_onlyimportant_, log_noportinfo_})
        grid->addWidget(box, row++, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(row, 1);
    return page;
}

QWidget* SettingsDialog::build_file_control()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    grid->addWidget(label(page, "List of File Extensions:"), 0, 0);
    extension_list_ = new QListWidget(page);
    extension_list_->setObjectName("preventuploads");
    // Several rows can be selected at once.
    extension_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Reacts to mouse clicks on an item, not to selection changes made with the keyboard.
    connect(extension_list_, &QListWidget::itemClicked, this, [this] { extension_clicked(); });
    grid->addWidget(extension_list_, 1, 0, 5, 1);
    grid->addWidget(label(page, "Extension:"), 1, 1);
    extension_ = text(page, "extension");
    grid->addWidget(extension_, 2, 1);
    // Each button calls its member through a pointer; the object names become preventuploads_add,
    // preventuploads_modify and preventuploads_delete.
    const std::pair<const char*, void (SettingsDialog::*)()> buttons[] = {
        {"Add", &SettingsDialog::extension_add}, {"Modify", &SettingsDialog::extension_modify},
        {"Delete", &SettingsDialog::extension_delete}};
    auto* row = new QHBoxLayout;
    for (const auto& [caption, action] : buttons) {
        auto* button = new QPushButton(caption, page);
        button->setObjectName(QString("preventuploads_") + QString(caption).toLower());
        connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        row->addWidget(button);
    }
    grid->addLayout(row, 3, 1);
    filecontrol_allow_ = check(page, "Allow Listed Extensions instead of Blocking", "filecontrol_allow");
    safefiletransfer_ = check(page, "Use temporary file for uploading files (safe transfer)", "safefiletransfer");
    grid->addWidget(filecontrol_allow_, 6, 0, 1, 2);
    grid->addWidget(safefiletransfer_, 7, 0, 1, 2);
    // Row 5 is the last row the list spans, so spare height goes to the list.
    grid->setRowStretch(5, 1);
    return page;
}

QWidget* SettingsDialog::build_banned_list()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    grid->addWidget(label(page, "Banned Addresses:"), 0, 0);
    banned_list_ = new QListWidget(page);
    banned_list_->setObjectName("bannedlist");
    banned_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(banned_list_, &QListWidget::itemClicked, this, [this] { banned_clicked(); });
    // The list spans rows 1 to 6 beside the edits and buttons; the stretch on row 6 gives it the
    // spare height.
    grid->addWidget(banned_list_, 1, 0, 6, 1);
    banned_address_ = text(page, "banned_address");
    banned_reason_ = text(page, "banned_reason");
    grid->addWidget(label(page, "Address:"), 1, 1);
    grid->addWidget(banned_address_, 2, 1);
    grid->addWidget(label(page, "Reason:"), 3, 1);
    grid->addWidget(banned_reason_, 4, 1);
    const struct {
        const char* caption;
        const char* hint;
        void (SettingsDialog::*action)();
    } buttons[] = {
        {"Add", "Add new address to banned list", &SettingsDialog::banned_add},
        {"Modify", "Modify selected address from banned list", &SettingsDialog::banned_modify},
        {"Delete", "Delete selected address from banned list", &SettingsDialog::banned_delete}};
    auto* row = new QHBoxLayout;
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.caption, page);
        button->setObjectName(QString("bannedlist_") + QString(b.caption).toLower());
        button->setToolTip(b.hint);
        // The member pointer is copied into the lambda because the buttons array is local and gone
        // by the time a button is clicked.
        connect(button, &QPushButton::clicked, this, [this, action = b.action] { (this->*action)(); });
        row->addWidget(button);
    }
    grid->addLayout(row, 5, 1);
    grid->setRowStretch(6, 1);

    autoban_ = check(page, "Enable auto-ban with following options:", "autoban");
    grid->addWidget(autoban_, 7, 0, 1, 2);
    // Width 40 keeps the four numbers small enough to sit inside the sentence lines.
    autoban_downloads_ = number(page, "autoban_downloads", 40);
    autoban_logins_ = number(page, "autoban_logins", 40);
    autoban_mkdir_ = number(page, "autoban_mkdir", 40);
    autoban_minutes_ = number(page, "autoban_minutes", 40);
    // The sentence with its four numbers, in this order, over three lines.
    auto* first = new QHBoxLayout;
    first->addWidget(label(page, "Add IP to banned list if it tries to download not existing file more than"));
    first->addWidget(autoban_downloads_);
    first->addStretch();
    auto* middle = new QHBoxLayout;
    middle->addWidget(label(page, "times, tries to login more than "));
    middle->addWidget(autoban_logins_);
    middle->addWidget(label(page, "times or"));
    middle->addStretch();
    auto* second = new QHBoxLayout;
    second->addWidget(label(page, "tries to make/remove/change directory "));
    second->addWidget(autoban_mkdir_);
    second->addWidget(label(page, "times within"));
    second->addWidget(autoban_minutes_);
    second->addWidget(label(page, "minutes."));
    second->addStretch();
    auto* sentence = new QVBoxLayout;
    sentence->addLayout(first);
    sentence->addLayout(middle);
    sentence->addLayout(second);
    grid->addLayout(sentence, 8, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    return page;
}

QWidget* SettingsDialog::build_open_ssl()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    ssl_enable_ = check(page, "Enable Open SSL Support on port:", "ssl_enable");
    ssl_port_ = number(page, "ssl_port");
    grid->addWidget(ssl_enable_, 0, 0);
    grid->addWidget(ssl_port_, 0, 1, Qt::AlignLeft);
    ssl_auth_tls_ = check(page, "Auth TLS", "ssl_auth_tls");
    ssl_auth_ssl_ = check(page, "Auth SSL", "ssl_auth_ssl");
    ssl_implicit_ssl_ = check(page, "Implicit SSL", "ssl_implicit_ssl");
    // Explicit and implicit TLS exclude each other; unticking changes nothing else.
    connect(ssl_auth_tls_, &QCheckBox::clicked, this, [this](bool on) { if (on) ssl_implicit_ssl_->setChecked(false); });
    connect(ssl_auth_ssl_, &QCheckBox::clicked, this, [this](bool on) { if (on) ssl_implicit_ssl_->setChecked(false); });
    connect(ssl_implicit_ssl_, &QCheckBox::clicked, this, [this](bool on) {
        if (!on) return;
        ssl_auth_tls_->setChecked(false);
        ssl_auth_ssl_->setChecked(false);
    });
    auto* kinds = new QHBoxLayout;
    kinds->addWidget(ssl_auth_tls_);
    kinds->addWidget(ssl_auth_ssl_);
    kinds->addWidget(ssl_implicit_ssl_);
    kinds->addStretch();
    grid->addLayout(kinds, 1, 0, 1, 2);
    ssl_root_ = text(page, "ssl_root");
    ssl_cert_ = text(page, "ssl_cert");
    ssl_key_ = text(page, "ssl_key");
    int row = 2;
    const std::pair<const char*, QLineEdit*> files[] = {
        {"Root Certification File (CA)", ssl_root_}, {"Certification File", ssl_cert_}, {"Private Key File", ssl_key_}};
    for (const auto& [caption, edit] : files) {
        grid->addWidget(label(page, caption), row++, 0, 1, 2);
        // Each pass captures its own edit. Browsing starts in the data folder, read through
        // getmainpath under settings_.lock, and stores an absolute path.
        grid->addWidget(with_browse(page, edit, [this, edit = edit] {
                            const QString chosen = QFileDialog::getOpenFileName(
                                this, QString(), qt_text(settings_.getmainpath()), "Certificates (*.pem)");
                            if (!chosen.isEmpty()) edit->setText(QFileInfo(chosen).absoluteFilePath());
                        }),
                        row++, 0, 1, 2);
    }
    ssl_pass_ = text(page, "ssl_pass");
    // Password echo only hides the text on screen; the phrase is filled from and stored into
    // ssl_pass as plain text.
    ssl_pass_->setEchoMode(QLineEdit::Password);
    grid->addWidget(label(page, "Password Phrase"), row++, 0, 1, 2);
    grid->addWidget(ssl_pass_, row++, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(row, 1);
    return page;
}

QWidget* SettingsDialog::build_web_interface()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    webinterfaceenabled_ = check(page, "Web interface enabled", "webinterfaceenabled");
    webinterfaceport_ = number(page, "webinterfaceport");
    // A wider edit for the millisecond session timeout, whose default is 60000.
    webinterfacesessiontimeout_ = number(page, "webinterfacesessiontimeout", 90);
    servertitle_ = text(page, "servertitle");
    grid->addWidget(webinterfaceenabled_, 0, 0, 1, 2);
    grid->addWidget(label(page, "Authorization port:"), 1, 0);
    grid->addWidget(webinterfaceport_, 1, 1, Qt::AlignLeft);
    grid->addWidget(label(page, "Session timeout:"), 2, 0);
    grid->addWidget(webinterfacesessiontimeout_, 2, 1, Qt::AlignLeft);
    grid->addWidget(label(page, "Server Title:"), 3, 0);
    grid->addWidget(servertitle_, 3, 1, 1, 2);
    grid->addWidget(label(page, "Admin user list:"), 4, 0, 1, 2);
    // Rows show only the administrator name; the full stored entry travels as the item's
    // Qt::UserRole data between fill_from_settings and store_into_settings.
    admin_list_ = new QListWidget(page);
    admin_list_->setObjectName("webinterfaceusers");
    admin_list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(admin_list_, &QListWidget::itemClicked, this, [this] { admin_clicked(); });
    grid->addWidget(admin_list_, 5, 0, 1, 2);
    admin_name_ = text(page, "web_user");
    admin_password_ = text(page, "web_password");
    admin_password_->setEchoMode(QLineEdit::Password);
    auto* edits = new QVBoxLayout;
    edits->addWidget(label(page, "User name:"));
    edits->addWidget(admin_name_);
    edits->addWidget(label(page, "Password:"));
    edits->addWidget(admin_password_);
    const struct {
        const char* caption;
        const char* hint;
        void (SettingsDialog::*action)();
    } buttons[] = {
        {"Add", "Add new admin username and password", &SettingsDialog::admin_add},
        {"Modify", "modify selected username and password", &SettingsDialog::admin_modify},
        {"Delete", "Delete selected username and password", &SettingsDialog::admin_delete}};
    auto* row = new QHBoxLayout;
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.caption, page);
        button->setObjectName(QString("webinterfaceusers_") + QString(b.caption).toLower());
        button->setToolTip(b.hint);
        connect(button, &QPushButton::clicked, this, [this, action = b.action] { (this->*action)(); });
        row->addWidget(button);
    }
    edits->addLayout(row);
    edits->addStretch();
    // Edits and buttons sit in column 2 beside the list in row 5, which takes the spare height.
    grid->addLayout(edits, 5, 2);
    grid->setRowStretch(5, 1);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    return page;
}

QWidget* SettingsDialog::build_tftp()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    tftp_enabled_ = check(page, "Enable TFTP Server on port:", "tftp_enabled");
    tftp_port_ = number(page, "tftp_port");
    grid->addWidget(tftp_enabled_, 0, 0);
    grid->addWidget(tftp_port_, 0, 1, Qt::AlignLeft);
    tftp_downloads_dir_ = text(page, "tftp_downloads_dir");
    tftp_uploads_dir_ = text(page, "tftp_uploads_dir");
    int row = 1;
    const std::pair<const char*, QLineEdit*> folders[] = {{"TFTP download directory (Read)", tftp_downloads_dir_},
                                                          {"TFTP upload directory (Write)", tftp_uploads_dir_}};
    for (const auto& [caption, edit] : folders) {
        grid->addWidget(label(page, caption), row++, 0, 1, 2);
        // The folder is kept exactly as the chooser returns it; the file choices elsewhere are
        // made absolute.
        grid->addWidget(with_browse(page, edit, [this, edit = edit] {
                            const QString chosen =
                                platform::choose_folder(this, "Select Root Directory..", edit->text(), true);
                            if (!chosen.isEmpty()) edit->setText(chosen);
                        }),
                        row++, 0, 1, 2);
    }
    tftp_allow_overwrite_ = check(page, "Allow overwriting files on folder", "tftp_allow_overwrite");
    tftp_rename_if_exists_ = check(page, "Rename if if file already exists", "tftp_rename_if_exists");
    grid->addWidget(tftp_allow_overwrite_, row++, 0, 1, 2);
    grid->addWidget(tftp_rename_if_exists_, row++, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(row, 1);
    return page;
}

void SettingsDialog::fill_from_settings()
{
    {
        // Every field is read under one hold of settings_.lock, so another thread cannot change
        // the record in the middle of the copy; TSettings is used as const here.
        std::lock_guard guard(settings_.lock);
        const TSettings& s = settings_;
        greeting_->setPlainText(greeting_for_view(s.greetingtext));
        set_number(serverport_, s.serverport);
        set_number(maxclientcount_, s.maxclientcount);
        maxclientcountreply_->setText(qt_text(s.maxclientcountreply));
        set_number(timeout_idle_, s.timeout_idle);
        set_number(timeout_transfer_, s.timeout_transfer);
        set_number(pasvrangestart_, s.pasvrangestart);
        set_number(pasvrangesize_, s.pasvrangesize);
        pasvipaddr_->setText(qt_text(s.pasvipaddr));
        startminimized_->setChecked(s.startminimized);
        startonstartup_->setChecked(s.startonstartup);
        showtrayicon_->setChecked(s.showtrayicon);
        confirmexit_->setChecked(s.confirmexit);
        disableupdatecheck_->setChecked(s.disableupdatecheck);

        set_number(maxloglines_, s.logmaxlines);
        logtofile_->setChecked(s.logtofile);
        logfile_->setText(qt_text(s.logfile));
        log_fileperday_->setChecked(s.log_fileperday);
        log_dontlogdate_->setChecked(s.log_dontlogdate);
        log_onlyimportant_->setChecked(s.log_onlyimportant);
        log_noportinfo_->setChecked(s.log_noportinfo);

        enable_domainaliases_->setChecked(s.enable_domainaliases);

        // split_list turns each list text into rows. The widgets start empty because this runs
        // once from the constructor, so rows are only appended.
        for (const std::string& entry : common::split_list(s.filecontrol)) extension_list_->addItem(qt_text(entry));
        filecontrol_allow_->setChecked(s.filecontrol_allow);
        safefiletransfer_->setChecked(s.safefiletransfer);

        for (const std::string& entry : common::split_list(s.bannedlist)) banned_list_->addItem(qt_text(entry));
        autoban_->setChecked(s.autoban);
        set_number(autoban_downloads_, s.autoban_downloads);
        set_number(autoban_logins_, s.autoban_logins);
        set_number(autoban_mkdir_, s.autoban_mkdir);
        set_number(autoban_minutes_, s.autoban_minutes);

        ssl_enable_->setChecked(s.ssl_enable);
        set_number(ssl_port_, s.ssl_port);
        ssl_auth_tls_->setChecked(s.ssl_auth_tls);
        ssl_auth_ssl_->setChecked(s.ssl_auth_ssl);
        ssl_implicit_ssl_->setChecked(s.ssl_implicit_ssl);
        ssl_root_->setText(qt_text(s.ssl_root));
        ssl_cert_->setText(qt_text(s.ssl_cert));
        ssl_key_->setText(qt_text(s.ssl_key));
        ssl_pass_->setText(qt_text(s.ssl_pass));

        webinterfaceenabled_->setChecked(s.webinterfaceenabled);
        set_number(webinterfaceport_, s.webinterfaceport);
        set_number(webinterfacesessiontimeout_, s.webinterfacesessiontimeout);
        servertitle_->setText(qt_text(s.servertitle));
        for (const std::string& entry : common::split_list(s.webinterfaceusers)) {
            // Shows the name part of "name=hash" and keeps the whole entry, hash or legacy plain
            // password included, as hidden data.
            auto* item = new QListWidgetItem(qt_text(common::split_pair(entry).first), admin_list_);
            item->setData(Qt::UserRole, qt_text(entry));
        }

        tftp_enabled_->setChecked(s.tftp_enabled);
        set_number(tftp_port_, s.tftp_port);
        tftp_downloads_dir_->setText(qt_text(s.tftp_downloads_dir));
        tftp_uploads_dir_->setText(qt_text(s.tftp_uploads_dir));
        tftp_allow_overwrite_->setChecked(s.tftp_allow_overwrite);
        tftp_rename_if_exists_->setChecked(s.tftp_rename_if_exists);
    }
    // These run after the locked block ends, so settings_.lock is not held during the autostart
    // check or fill_aliases; the entry edits start blank.
    for (QLineEdit* edit : {extension_, banned_address_, banned_reason_, admin_name_, admin_password_}) edit->clear();
    autostart_->setChecked(platform::autostart_exists());
    fill_aliases();
}

void SettingsDialog::store_into_settings()
{
    // stored_entry selects the hidden Qt::UserRole data instead of the shown text, so
    // administrator entries keep their hashes; join_list turns the rows back into list text.
    auto join = [](const QListWidget* list, bool stored_entry) {
        std::vector<std::string> entries;
        for (int i = 0; i < list->count(); ++i)
            entries.push_back(std_text(stored_entry ? list->item(i)->data(Qt::UserRole).toString() : list->item(i)->text()));
        return common::join_list(entries);
    };
    // All fields are written under one hold of the lock, so readers that take lock see either the
    // old record or the new one, never a mix.
    std::lock_guard guard(settings_.lock);
    TSettings& s = settings_;
    // Greeting line ends are turned back into the CR LF form that greetingtext keeps.
    s.greetingtext = greeting_from_view(greeting_->toPlainText());
    s.serverport = number_value(serverport_);
    s.maxclientcount = number_value(maxclientcount_);
    s.maxclientcountreply = std_text(maxclientcountreply_->text());
    s.timeout_idle = number_value(timeout_idle_);
    s.timeout_transfer = number_value(timeout_transfer_);
    s.pasvrangestart = number_value(pasvrangestart_);
    s.pasvrangesize = number_value(pasvrangesize_);
    s.pasvipaddr = std_text(pasvipaddr_->text());
    s.startminimized = startminimized_->isChecked();
    s.startonstartup = startonstartup_->isChecked();
    s.showtrayicon = showtrayicon_->isChecked();
    s.confirmexit = confirmexit_->isChecked();
    s.disableupdatecheck = disableupdatecheck_->isChecked();

    s.logmaxlines = number_value(maxloglines_);
    s.logtofile = logtofile_->isChecked();
    s.logfile = std_text(logfile_->text());
    s.log_fileperday = log_fileperday_->isChecked();
    s.log_dontlogdate = log_dontlogdate_->isChecked();
    s.log_onlyimportant = log_onlyimportant_->isChecked();
    s.log_noportinfo = log_noportinfo_->isChecked();

    s.enable_domainaliases = enable_domainaliases_->isChecked();

    // Rows are joined as they are shown, so the row text is exactly what is stored.
    s.filecontrol = join(extension_list_, false);
    s.filecontrol_allow = filecontrol_allow_->isChecked();
    s.safefiletransfer = safefiletransfer_->isChecked();

    s.bannedlist = join(banned_list_, false);
    s.autoban = autoban_->isChecked();
    s.autoban_downloads = number_value(autoban_downloads_);
    s.autoban_logins = number_value(autoban_logins_);
    s.autoban_mkdir = number_value(autoban_mkdir_);
    s.autoban_minutes = number_value(autoban_minutes_);

    s.ssl_enable = ssl_enable_->isChecked();
    s.ssl_port = number_value(ssl_port_);
    s.ssl_auth_tls = ssl_auth_tls_->isChecked();
    s.ssl_auth_ssl = ssl_auth_ssl_->isChecked();
    s.ssl_implicit_ssl = ssl_implicit_ssl_->isChecked();
    s.ssl_root = std_text(ssl_root_->text());
    s.ssl_cert = std_text(ssl_cert_->text());
    s.ssl_key = std_text(ssl_key_->text());
    s.ssl_pass = std_text(ssl_pass_->text());

    s.webinterfaceenabled = webinterfaceenabled_->isChecked();
    s.webinterfaceport = number_value(webinterfaceport_);
    s.webinterfacesessiontimeout = number_value(webinterfacesessiontimeout_);
    s.servertitle = std_text(servertitle_->text());
    s.webinterfaceusers = join(admin_list_, true);

    s.tftp_enabled = tftp_enabled_->isChecked();
    s.tftp_port = number_value(tftp_port_);
    s.tftp_downloads_dir = std_text(tftp_downloads_dir_->text());
    s.tftp_uploads_dir = std_text(tftp_uploads_dir_->text());
    s.tftp_allow_overwrite = tftp_allow_overwrite_->isChecked();
    s.tftp_rename_if_exists = tftp_rename_if_exists_->isChecked();
}

bool SettingsDialog::apply()
{
    // Read as 64 bits so that a long typed number is range-checked instead of wrapping into a
    // valid-looking port; 0, negative values and values above 65535 are refused, and the dialog
    // stays open.
    const std::int64_t port = platform::long_number_value(serverport_);
    if (port <= 0 || port > 65535) {  // no port above 65535 can be listened on either
        platform::show_error("Invalid server port setting!");
        return false;
    }
    // An empty greeting is refused, but a greeting of blank lines still passes.
    if (greeting_->toPlainText().isEmpty()) {
        platform::show_error("Invalid greetings text!");
        return false;
    }
    // From here on the record holds the new values, whatever the saves below report.
    store_into_settings();
    bool saved = aliases_.domainalias_save(settings_.getmainpath());
    try {
        // savesettings comes before && so it runs even when the alias save failed; an exception
        // from it counts as a failed save.
        saved = settings_.savesettings() && saved;
    } catch (const std::exception&) {
        saved = false;
    }
    if (!saved) platform::show_error("Failed to save applied settings.");
    // The dialog closes and apply returns true after any save outcome; only the two checks above
    // keep it open.
    accept();
    return true;
}

void SettingsDialog::autostart_clicked(bool ticked)
{
    // Unticking removes the autostart entry without reporting errors; ticking writes the program's
    // own file path and reports a failed write.
    if (!ticked) {
        platform::remove_autostart();
        return;
    }
    if (!platform::write_autostart(platform::program_file()))
        platform::show_error("Error writing to windows registry (run on startup).");
}

}  // namespace korvel::settings
