#pragma once
// The settings dialog `Tftpsettings` ("Ftp Server Settings", Qt, GUI thread only): every setting
// on eight tabs, written back by "Apply"; the lists of banned addresses, file extensions and web
// administrators (their passwords hashed at once, never shown); the domain aliases, which change
// the live list at once; and the start-at-log-on entry, which also acts at once.
//
// Created for one showing: the controls are filled when it is built and nothing reaches the
// settings before Apply succeeds. Controls carry the key they edit as their object name
// ("serverport", "bannedlist", ...); list buttons are "<list>_add", "<list>_modify",
// "<list>_delete" (lists "bannedlist", "preventuploads", "webinterfaceusers", "alias").

#include <QDialog>

#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QTabWidget;
class QTreeWidget;
class QVBoxLayout;

namespace korvel::protection { class TDomainRecord; }

namespace korvel::settings {

class TSettings;

class SettingsDialog final : public QDialog {
public:
    SettingsDialog(TSettings& settings, protection::TDomainRecord& aliases, QWidget* parent);
    ~SettingsDialog() override;  // writes the placement

    // "Apply": true when the checks passed (the dialog then closes, even if saving failed).
    bool apply();

    // The list buttons and row clicks, also driven by tests.
    void banned_add();
    void banned_modify();
    void banned_delete();
    void banned_clicked();
    void extension_add();
    void extension_modify();
    void extension_delete();
    void extension_clicked();
    void admin_add();
    void admin_modify();
    void admin_delete();
    void admin_clicked();
    void alias_add();
    void alias_modify();
    void alias_delete();
    void alias_clicked();
    void alias_reset_statistics();
    void autostart_clicked(bool ticked);

    QTabWidget* tabs() const { return tabs_; }
    // The stored entries of the administrators' list (the view shows the names only).
    std::vector<std::string> admin_entries() const;

private:
    QWidget* build_general();
    QWidget* build_log();
    QWidget* build_domain_aliases();
    QWidget* build_file_control();
    QWidget* build_banned_list();
    QWidget* build_open_ssl();
    QWidget* build_web_interface();
    QWidget* build_tftp();
    void fill_from_settings();
    void fill_aliases();
    void store_into_settings();

    TSettings& settings_;
    protection::TDomainRecord& aliases_;
    QTabWidget* tabs_ = nullptr;

    QPlainTextEdit* greeting_ = nullptr;
    QLineEdit *serverport_ = nullptr, *maxclientcount_ = nullptr, *maxclientcountreply_ = nullptr;
    QLineEdit *timeout_idle_ = nullptr, *timeout_transfer_ = nullptr;
    QLineEdit *pasvrangestart_ = nullptr, *pasvrangesize_ = nullptr, *pasvipaddr_ = nullptr;
    QCheckBox *autostart_ = nullptr, *startminimized_ = nullptr, *startonstartup_ = nullptr;
    QCheckBox *showtrayicon_ = nullptr, *confirmexit_ = nullptr, *disableupdatecheck_ = nullptr;

    QLineEdit *maxloglines_ = nullptr, *logfile_ = nullptr;
    QCheckBox *logtofile_ = nullptr, *log_fileperday_ = nullptr, *log_dontlogdate_ = nullptr;
    QCheckBox *log_onlyimportant_ = nullptr, *log_noportinfo_ = nullptr;

    QCheckBox* enable_domainaliases_ = nullptr;
    QTreeWidget* alias_list_ = nullptr;
    QLineEdit *alias_host_ = nullptr, *alias_root_ = nullptr;

    QListWidget* extension_list_ = nullptr;
    QLineEdit* extension_ = nullptr;
    QCheckBox *filecontrol_allow_ = nullptr, *safefiletransfer_ = nullptr;

    QListWidget* banned_list_ = nullptr;
    QLineEdit *banned_address_ = nullptr, *banned_reason_ = nullptr;
    QCheckBox* autoban_ = nullptr;
    QLineEdit *autoban_downloads_ = nullptr, *autoban_logins_ = nullptr, *autoban_mkdir_ = nullptr;
    QLineEdit* autoban_minutes_ = nullptr;

    QCheckBox *ssl_enable_ = nullptr, *ssl_auth_tls_ = nullptr, *ssl_auth_ssl_ = nullptr, *ssl_implicit_ssl_ = nullptr;
    QLineEdit *ssl_port_ = nullptr, *ssl_root_ = nullptr, *ssl_cert_ = nullptr, *ssl_key_ = nullptr, *ssl_pass_ = nullptr;

    QCheckBox* webinterfaceenabled_ = nullptr;
    QLineEdit *webinterfaceport_ = nullptr, *webinterfacesessiontimeout_ = nullptr, *servertitle_ = nullptr;
    QListWidget* admin_list_ = nullptr;
    QLineEdit *admin_name_ = nullptr, *admin_password_ = nullptr;

    QCheckBox *tftp_enabled_ = nullptr, *tftp_allow_overwrite_ = nullptr, *tftp_rename_if_exists_ = nullptr;
    QLineEdit *tftp_port_ = nullptr, *tftp_downloads_dir_ = nullptr, *tftp_uploads_dir_ = nullptr;
};

}  // namespace korvel::settings
