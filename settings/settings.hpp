#pragma once
// The server-wide settings record and its file "<mainpath>FtpSettings.LST" (section "ftpsettings").
// One object, owned by the program. Every operation takes `lock` for its whole duration; getters
// return a copy. The settings dialog, the command interface and the start sequence may take `lock`
// themselves and use the fields directly. No other lock is taken while `lock` is held.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel::settings {

inline constexpr std::string_view kSettingsFileName = "FtpSettings.LST";
inline constexpr std::string_view kSettingsSection = "ftpsettings";
inline constexpr std::string_view kAnonymousMovedText =
    "Anonymous account moved to normal accounts listing.\rYou may need to redefine anonumous account settings.";

class TSettings {
public:
    TSettings() { defaultsettings(); }

    mutable std::recursive_mutex lock;  // re-entrant

    std::string mainpath;  // the data folder, ending with "/"; not stored
    std::int32_t serverport = 0;
    bool startonstartup = false;
    std::string greetingtext;  // key greetingtext2 (Base64), legacy greetingtext; lines end with CR LF
    std::string pasvipaddr;
    std::int32_t pasvrangestart = 0;
    std::int32_t pasvrangesize = 0;  // the LAST passive port, not a count
    std::string bannedlist;  // list text of "pattern=reason" entries
    bool webinterfaceenabled = false;
    std::int32_t webinterfaceport = 0;
    std::string webinterfaceusers;  // list text of "name=hash" (or a legacy plain password)
    std::int32_t webinterfacesessiontimeout = 0;  // milliseconds
    std::int32_t maxclientcount = 0;
    std::string maxclientcountreply;
    std::string servertitle;
    std::string filecontrol;  // key preventuploads
    bool filecontrol_allow = false;
    bool confirmexit = false;  // true: close WITHOUT asking
    bool autoban = false;
    std::int32_t autoban_downloads = 0;
    std::int32_t autoban_minutes = 0;
    std::int32_t autoban_logins = 0;
    std::int32_t autoban_mkdir = 0;
    std::int32_t logmaxlines = 0;  // key maxloglines
    std::int32_t logfilelines = 0;
    std::string logfile;
    bool logtofile = false;
    bool startminimized = false;
    bool showtrayicon = false;
    bool ssl_enable = false;
    std::int32_t ssl_port = 0;
    bool ssl_auth_tls = false;
    bool ssl_auth_ssl = false;
    bool ssl_implicit_ssl = false;
    std::string ssl_root;
    std::string ssl_cert;
    std::string ssl_key;
    std::string ssl_pass;
    bool log_fileperday = false;
    bool log_dontlogdate = false;
    bool log_onlyimportant = false;
    bool log_noportinfo = false;
    bool disableupdatecheck = false;
    bool enable_domainaliases = false;
    std::int32_t timeout_idle = 0;  // seconds
    std::int32_t timeout_transfer = 0;  // seconds
    bool safefiletransfer = false;
    std::string upload_tempfolder;  // not stored: set at start
    bool tftp_enabled = false;
    std::int32_t tftp_port = 0;
    std::string tftp_uploads_dir;
    std::string tftp_downloads_dir;
    bool tftp_allow_overwrite = false;
    bool tftp_rename_if_exists = false;
    std::string bindaddress;  // the FTP listeners' address: empty = every address, IPv4 and IPv6

    // Every stored field to its default; logfile = mainpath + "FTPLog.txt". Leaves mainpath and
    // upload_tempfolder alone.
    void defaultsettings();
    // defaultsettings, then the file's values (a missing or unreadable file leaves the defaults).
    // A file from an older version with allowanonymous=1 shows an information box, after the lock
    // is released.
    void loadsettings();
    // Copies the file to "FtpSettings.LST.BAK", then writes every key (existing keys in place,
    // unknown keys and sections kept), mode 0600. Plain web administrator passwords are replaced
    // by their hashes (tens of milliseconds each: not on a network thread). True when done; when
    // the file cannot be written, throws std::runtime_error and the record stays unchanged.
    bool savesettings();

    std::int32_t getserverport() const;
    bool getstartonstartup() const;
    std::string getgreetingtext() const;
    std::string getpasvipaddr() const;
    std::int32_t getpasvrangestart() const;
    std::int32_t getpasvrangesize() const;
    std::string getbannedlist() const;
    bool getwebinterfaceenabled() const;
    std::int32_t getwebinterfaceport() const;
    std::string getwebinterfaceusers() const;
    std::int32_t getwebinterfacesessiontimeout() const;
    std::int32_t getmaxclientcount() const;
    std::string getmaxclientcountreply() const;
    std::string getservertitle() const;
    std::string getfilecontrol() const;
    bool getfilecontrol_allow() const;
    bool getconfirmexit() const;
    bool getautoban() const;
    std::int32_t getautoban_downloads() const;
    std::int32_t getautoban_minutes() const;
    std::int32_t getautoban_logins() const;
    std::int32_t getautoban_mkdir() const;
    std::int32_t getlogmaxlines() const;
    std::int32_t getlogfilelines() const;
    std::string getlogfile() const;
    bool getlogtofile() const;
    bool getstartminimized() const;
    bool getshowtrayicon() const;
    bool getssl_enable() const;
    std::int32_t getssl_port() const;
    bool getssl_auth_tls() const;
    bool getssl_auth_ssl() const;
    bool getssl_implicit_ssl() const;
    std::string getssl_root() const;
    std::string getssl_cert() const;
    std::string getssl_key() const;
    std::string getssl_pass() const;
    bool getlog_fileperday() const;
    bool getlog_dontlogdate() const;
    bool getlog_onlyimportant() const;
    bool getlog_noportinfo() const;
    bool getdisableupdatecheck() const;
    bool getenable_domainaliases() const;
    std::int32_t gettimeout_idle() const;
    std::int32_t gettimeout_transfer() const;
    bool getsafefiletransfer() const;
    bool gettftp_enabled() const;
    std::int32_t gettftp_port() const;
    std::string gettftp_uploads_dir() const;
    std::string gettftp_downloads_dir() const;
    bool gettftp_allow_overwrite() const;
    bool gettftp_rename_if_exists() const;
    std::string getbindaddress() const;

    std::string getmainpath() const;
    void setmainpath(std::string path);  // a "/" is added when missing
    std::string getuploadtempfolder() const;
    void setuploadtempfolder(std::string path);

    // True when the address matches the pattern of an entry of bannedlist (first match wins).
    bool isbanned(std::string_view address) const;
    // Appends "address=reason;" unless an entry's pattern equals the address ignoring case. A ";"
    // in the reason becomes ",": the reason cannot cut the list into other entries.
    void addbanned(std::string_view address, std::string_view reason);
    // True when an administrator of that exact name exists and the password matches the field of
    // the first entry whose name equals it ignoring case (a hash, or a legacy plain password).
    // Verifying a hash costs tens of milliseconds, outside the lock: not on a network thread.
    bool checkwebuser(std::string_view user, std::string_view password) const;
};

}  // namespace korvel::settings
