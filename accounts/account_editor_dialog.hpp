#pragma once
// The account editor `Tftpclienteditor` ("Ftp Client Editor", Qt, GUI thread only): edits a copy
// of one account record and never touches the accounts list. The caller fills `data`, shows the
// dialog modally and reads `data` back when `execute` is true (closed with Apply after its checks).
// Its placement is "ClientEditor.ini" in the data folder.
//
// Controls carry their field's name as object name ("user", "pass", "home", "enabled", ...); the
// rights boxes are "home_<right>", "virtual_<right>" and "dir_<right>" (right: hidefiles,
// download, upload, rename, deletefile, changedirectory, makedirectory, deletedirectory); list
// buttons are "<list>_add", "<list>_modify", "<list>_delete" (lists "virtualdir", "filecontrol",
// "directorycontrol").

#include <QDialog>

#include <array>
#include <filesystem>

#include "accounts/account_data.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTabWidget;
class QTreeWidget;

namespace korvel::accounts {

class AccountEditorDialog final : public QDialog {
public:
    AccountEditorDialog(std::filesystem::path data_folder, QWidget* parent);
    ~AccountEditorDialog() override;  // writes the placement

    TFtpUserData data;
    bool execute = false;

    // "Apply": true when the checks passed and the dialog closed.
    bool apply();
    void generate_password();

    void virtual_add();
    void virtual_modify();
    void virtual_delete();
    void virtual_clicked();
    void extension_add();
    void extension_modify();
    void extension_delete();
    void extension_clicked();
    void directory_add();
    void directory_modify();
    void directory_delete();
    void directory_clicked();

    QTabWidget* tabs() const { return tabs_; }

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    using RightBoxes = std::array<QCheckBox*, 8>;  // hidefiles, then the seven rights
    QWidget* build_general();
    QWidget* build_virtual_directories();
    QWidget* build_file_control();
    QWidget* build_directory_control();
    RightBoxes add_rights(QWidget* page, const char* prefix, bool with_hide);
    void show_record();
    void update_virtual_rights();

    std::filesystem::path data_folder_;
    QTabWidget* tabs_ = nullptr;
    bool shown_ = false;

    QLineEdit *user_ = nullptr, *pass_ = nullptr, *home_ = nullptr;
    QCheckBox* enabled_ = nullptr;
    QLineEdit *downloadspeed_ = nullptr, *uploadspeed_ = nullptr, *foldersize_ = nullptr;
    RightBoxes home_rights_{}, virtual_rights_{};
    QLabel* virtual_heading_ = nullptr;

    QLineEdit *virtual_alias_ = nullptr, *virtual_path_ = nullptr;
    QListWidget* virtual_list_ = nullptr;

    QListWidget* extension_list_ = nullptr;
    QLineEdit* extension_ = nullptr;
    QCheckBox* filecontrol_allow_ = nullptr;

    QCheckBox* directorycontrol_enabled_ = nullptr;
    QTreeWidget* directory_list_ = nullptr;
    QLineEdit* directory_ = nullptr;
    RightBoxes directory_rights_{};
};

}  // namespace korvel::accounts
