// The settings dialog's list editors: banned addresses, file extensions, web administrators and
// the domain aliases (which act on the live alias list at once).

#include "settings/settings_dialog.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "common/list_text.hpp"
#include "common/password_hash.hpp"
#include "platform/dialog_support.hpp"
#include "platform/message_box.hpp"
#include "protection/domain_aliases.hpp"

namespace korvel::settings {

using platform::qt_text;
using platform::std_text;

namespace {

// True when every text can stand in its list; else the refusal is shown. Names are the part
// before the "=" of a pair.
bool storable(std::initializer_list<QString> texts, std::initializer_list<QString> names = {})
{
    // Every text is checked for a semicolon before any name is checked for "=", and the first one
    // refused stops the check after a single message box. With both lists empty the result is
    // true.
    for (const QString& text : texts) {
        if (text.contains(';')) {
            platform::show_error(common::kSemicolonRefused);
            return false;
        }
    }
    for (const QString& name : names) {
        if (name.contains('=')) {
            platform::show_error(common::kEqualsRefused);
            return false;
        }
    }
    return true;
}

void remove_selected(QListWidget* list)
{
    // Deleting a QListWidgetItem also takes it out of its list, so this loop empties the selection
    // without calling takeItem.
    for (QListWidgetItem* item : list->selectedItems()) delete item;
}

// "txt" becomes ".txt" and ".txt" stays as it is, so both spellings end up as one form in the
// list.
QString with_leading_dot(const QString& extension) { return extension.startsWith('.') ? extension : "." + extension; }

}  // namespace

// ---- Banned addresses ----

void SettingsDialog::banned_add()
{
    const QString address = banned_address_->text(), reason = banned_reason_->text();
    // An empty address returns without a message. The address is passed again as a name so that an
    // "=" in it is refused; an "=" in the reason is allowed. Duplicates are not checked.
    if (address.isEmpty() || !storable({address, reason}, {address})) return;
    banned_list_->addItem(address + "=" + reason);
    banned_address_->clear();
    banned_reason_->clear();
}

void SettingsDialog::banned_modify()
{
    const QString address = banned_address_->text(), reason = banned_reason_->text();
    QListWidgetItem* item = banned_list_->currentItem();
    // Modify acts only when the current row is also selected, so a current row whose selection was
    // cleared is left alone.
    if (address.isEmpty() || !item || !item->isSelected() || !storable({address, reason}, {address})) return;
    item->setText(address + "=" + reason);
    banned_address_->clear();
    banned_reason_->clear();
}

void SettingsDialog::banned_delete()
{
    // The input fields are cleared only when something was removed.
    if (banned_list_->selectedItems().isEmpty()) return;
    remove_selected(banned_list_);
    banned_address_->clear();
    banned_reason_->clear();
}

void SettingsDialog::banned_clicked()
{
    const QListWidgetItem* item = banned_list_->currentItem();
    if (!item) return;
    // The part before the first "=" is the address. A text without "=" is taken whole as the
    // address.
    const QString address = item->text().section('=', 0, 0);
    banned_address_->setText(address);
    // The reason of the first entry of that address.
    for (int i = 0; i < banned_list_->count(); ++i) {
        const QString entry = banned_list_->item(i)->text();
        if (entry.section('=', 0, 0) == address) {
            banned_reason_->setText(entry.contains('=') ? entry.section('=', 1) : QString());
            break;
        }
    }
}

// ---- File extensions ----

void SettingsDialog::extension_add()
{
    const QString extension = extension_->text();
    if (extension.isEmpty() || !storable({extension})) return;
    // The leading dot is added only after the check, so the stored text is always the checked text
    // with at most one dot in front.
    extension_list_->addItem(with_leading_dot(extension));
    extension_->clear();
}

void SettingsDialog::extension_modify()
{
    const QString extension = extension_->text();
    QListWidgetItem* item = extension_list_->currentItem();
    if (extension.isEmpty() || !item || !item->isSelected() || !storable({extension})) return;
    item->setText(with_leading_dot(extension));
    extension_->clear();
}

void SettingsDialog::extension_delete()
{
    // Unlike the other lists, delete also needs text in the input field, which is normally put
    // there by clicking a row.
    if (extension_list_->selectedItems().isEmpty() || extension_->text().isEmpty()) return;
    remove_selected(extension_list_);
    extension_->clear();
}

void SettingsDialog::extension_clicked()
{
    if (const QListWidgetItem* item = extension_list_->currentItem()) extension_->setText(item->text());
}

// ---- Web administrators ----

void SettingsDialog::admin_add()
{
    const QString name = admin_name_->text(), password = admin_password_->text();
    // Only the name goes through storable, both as text and as name. The password is not checked,
    // since only its hash is kept.
    if (name.isEmpty() || password.isEmpty() || !storable({name}, {name})) return;
    // The view shows the bare name, while Qt::UserRole holds "name=hash". admin_entries reads the
    // latter.
    auto* item = new QListWidgetItem(name, admin_list_);
    // Only the hash is kept, from this moment on.
    item->setData(Qt::UserRole, name + "=" + qt_text(common::hash_password(std_text(password))));
    admin_name_->clear();
    admin_password_->clear();
}

void SettingsDialog::admin_modify()
{
    const QString name = admin_name_->text(), password = admin_password_->text();
    QListWidgetItem* item = admin_list_->currentItem();
    // A new password is required to modify an entry, because the old one cannot be shown or kept
    // by name alone.
    if (name.isEmpty() || password.isEmpty() || !item || !item->isSelected() || !storable({name}, {name})) return;
    item->setText(name);
    item->setData(Qt::UserRole, name + "=" + qt_text(common::hash_password(std_text(password))));
    admin_name_->clear();
    admin_password_->clear();
}

void SettingsDialog::admin_delete()
{
    if (admin_list_->selectedItems().isEmpty()) return;
    remove_selected(admin_list_);
    admin_name_->clear();
    admin_password_->clear();
}

void SettingsDialog::admin_clicked()
{
    if (const QListWidgetItem* item = admin_list_->currentItem()) admin_name_->setText(item->text());
    // Runs even when no row is current, so the password field is emptied on every click.
    admin_password_->clear();  // passwords are never shown
}

std::vector<std::string> SettingsDialog::admin_entries() const
{
    std::vector<std::string> entries;
    // Entries come back in view order. An item without UserRole data would give an empty string
    // here.
    for (int i = 0; i < admin_list_->count(); ++i) entries.push_back(std_text(admin_list_->item(i)->data(Qt::UserRole).toString()));
    return entries;
}

// ---- Domain aliases ----

QWidget* SettingsDialog::build_domain_aliases()
{
    auto* page = new QWidget(this);
    auto* grid = new QGridLayout(page);
    enable_domainaliases_ = new QCheckBox("Enable using domain aliases", page);
    enable_domainaliases_->setObjectName("enable_domainaliases");
    grid->addWidget(enable_domainaliases_, 0, 0, 1, 3);
    alias_list_ = new QTreeWidget(page);
    alias_list_->setObjectName("alias");
    alias_list_->setRootIsDecorated(false);
    alias_list_->setAllColumnsShowFocus(true);
    alias_list_->setHeaderLabels({"Host name", "Root Directory", "24h", "Week", "Month"});
    // Section widths in pixels for the five header columns, in header order.
    const int widths[] = {120, 200, 50, 50, 50};
    for (int i = 0; i < 5; ++i) alias_list_->header()->resizeSection(i, widths[i]);
    connect(alias_list_, &QTreeWidget::itemClicked, this, [this] { alias_clicked(); });
    auto* menu = new QMenu(alias_list_);
    // The action belongs to the menu, which is parented to the list, so both live as long as the
    // list does.
    menu->addAction("Reset selected host statistics", this, [this] { alias_reset_statistics(); });
    alias_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(alias_list_, &QWidget::customContextMenuRequested, this,
            [this, menu](const QPoint& at) { menu->popup(alias_list_->viewport()->mapToGlobal(at)); });
    grid->addWidget(alias_list_, 1, 0, 1, 3);

    alias_host_ = new QLineEdit(page);
    alias_host_->setObjectName("alias_host");
    alias_root_ = new QLineEdit(page);
    alias_root_->setObjectName("alias_root");
    grid->addWidget(new QLabel("Host name:", page), 2, 0);
    grid->addWidget(alias_host_, 2, 1, 1, 2);
    grid->addWidget(new QLabel("Root Directory:", page), 3, 0);
    grid->addWidget(alias_root_, 3, 1);
    auto* browse = new QPushButton("...", page);
    browse->setObjectName("alias_root_browse");
    browse->setFixedWidth(28);
    connect(browse, &QPushButton::clicked, this, [this] {
        // An empty result, e.g. a cancelled chooser, leaves the current root text untouched.
        const QString chosen = platform::choose_folder(this, "Select Root Directory..", alias_root_->text(), false);
        if (!chosen.isEmpty()) alias_root_->setText(chosen);
    });
    grid->addWidget(browse, 3, 2);
    // Each entry ties a button's caption and tooltip to the member it calls.
    const struct {
        const char* caption;
        const char* hint;
        void (SettingsDialog::*action)();
    } buttons[] = {{"Add", "Add new host name to list", &SettingsDialog::alias_add},
                   {"Modify", "Modify selected host name", &SettingsDialog::alias_modify},
                   {"Delete", "Delete selected host from the list", &SettingsDialog::alias_delete}};
    auto* row = new QHBoxLayout;
    row->addStretch();
    for (const auto& b : buttons) {
        auto* button = new QPushButton(b.caption, page);
        // The object names become "alias_add", "alias_modify" and "alias_delete", following the
        // "<list>_<action>" naming.
        button->setObjectName(QString("alias_") + QString(b.caption).toLower());
        button->setToolTip(b.hint);
        // The member pointer is captured by value, because the table is local and gone once this
        // function returns.
        connect(button, &QPushButton::clicked, this, [this, action = b.action] { (this->*action)(); });
        row->addWidget(button);
    }
    grid->addLayout(row, 4, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    return page;
}

void SettingsDialog::fill_aliases()
{
    QTreeWidgetItem* current = alias_list_->currentItem();
    // The row number is remembered rather than the item, because clear() below deletes every item.
    const int selected = current && current->isSelected() ? alias_list_->indexOfTopLevelItem(current) : -1;
    std::vector<std::string> lines;
    // The view is rebuilt wholly from the live alias list, so row i of the view is entry i there.
    // alias_clicked and alias_modify rely on this.
    aliases_.domainalias_list(lines, true);
    alias_list_->clear();
    for (const std::string& line : lines) {
        QStringList cells = qt_text(line).split("||");
        // Lines end with "||", which leaves one empty last cell: "a||/r||1||2||3||" splits into
        // six cells and keeps five.
        if (!cells.isEmpty() && cells.back().isEmpty()) cells.removeLast();
        alias_list_->addTopLevelItem(new QTreeWidgetItem(cells));
    }
    // The selected row number stays while it is still inside the list.
    if (selected >= 0 && selected < alias_list_->topLevelItemCount())
        alias_list_->setCurrentItem(alias_list_->topLevelItem(selected));
}

void SettingsDialog::alias_clicked()
{
    const int row = alias_list_->indexOfTopLevelItem(alias_list_->currentItem());
    std::string host, root;
    // Host and root are read back from the live list by row number, not from the cells. An
    // out-of-range row leaves the fields as they were.
    if (row < 0 || !aliases_.domainalias_get(row, host, root)) return;
    alias_host_->setText(qt_text(host));
    alias_root_->setText(qt_text(root));
    alias_host_->setFocus();
}

void SettingsDialog::alias_add()
{
    const QString host = alias_host_->text(), root = alias_root_->text();
    // Host and root are checked only for semicolons, since neither is the name of a pair here.
    if (host.isEmpty() || root.isEmpty() || !storable({host, root})) return;
    // When the live list refuses the alias, the fields keep their text and the view is not
    // refreshed.
    if (!aliases_.domainalias_add(std_text(host), std_text(root))) return;
    fill_aliases();
    alias_host_->clear();
    alias_root_->clear();
}

void SettingsDialog::alias_modify()
{
    const QString host = alias_host_->text(), root = alias_root_->text();
    QTreeWidgetItem* current = alias_list_->currentItem();
    if (host.isEmpty() || root.isEmpty() || !current || !current->isSelected() || !storable({host, root})) return;
    // The selected row number is the index into the live list, which holds because fill_aliases
    // built the view in that order.
    if (!aliases_.domainalias_set(alias_list_->indexOfTopLevelItem(current), std_text(host), std_text(root))) return;
    fill_aliases();
    alias_host_->clear();
    alias_root_->clear();
}

void SettingsDialog::alias_delete()
{
    // A selected row is required even though the deletion below goes by the host text.
    QTreeWidgetItem* current = alias_list_->currentItem();
    if (!current || !current->isSelected()) return;
    // The alias whose pattern matches the host text goes (not necessarily the selected row).
    if (!aliases_.domainalias_delete(std_text(alias_host_->text()))) return;
    fill_aliases();
    alias_host_->clear();
    alias_root_->clear();
}

void SettingsDialog::alias_reset_statistics()
{
    const QString host = alias_host_->text();
    QTreeWidgetItem* current = alias_list_->currentItem();
    // All four conditions must hold, though only the host text chooses whose statistics are reset.
    if (host.isEmpty() || alias_root_->text().isEmpty() || !current || !current->isSelected()) return;
    aliases_.domainalias_resetstats(std_text(host));
    platform::show_information("Host " + std_text(host) + " statistics were reset.");
    // The view is refreshed after the message box closes, so it shows the reset counters.
    fill_aliases();
    alias_host_->clear();
    alias_root_->clear();
}

}  // namespace korvel::settings
