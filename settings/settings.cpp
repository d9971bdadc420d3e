/*
 * Implements the TSettings defaults and the locked accessors. defaultsettings resets every stored
 * field under lock, and the macro generates one getter per field that copies the value while lock
 * is held. mainpath and upload_tempfolder have hand-written getters and setters because they are
 * not stored and setmainpath normalizes its argument.
 */
#include "settings/settings.hpp"

namespace korvel::settings {

void TSettings::defaultsettings()
{
    // The mutex is recursive, so a caller already holding lock can call this without deadlocking.
    std::lock_guard guard(lock);
    serverport = 21;
    startonstartup = false;
    greetingtext = "Wellcome to Korvel Ftp Server!";
    pasvipaddr.clear();
    pasvrangestart = 0;
    // Both passive bounds start at 0, the value the dialog suggests when unsure.
    pasvrangesize = 0;
    // With no entries, isbanned finds no pattern and returns false for every address.
    bannedlist.clear();
    webinterfaceenabled = false;
    webinterfaceport = 4993;
    webinterfaceusers.clear();
    // Milliseconds, so one minute.
    webinterfacesessiontimeout = 60000;
    maxclientcount = 0;
    maxclientcountreply = "Server busy. Try again later.";
    servertitle = "Korvel Ftp Server";
    filecontrol.clear();
    filecontrol_allow = false;
    confirmexit = false;
    autoban = false;
    autoban_downloads = 20;
    autoban_minutes = 1;
    autoban_logins = 10;
    autoban_mkdir = 20;
    logmaxlines = 100;
    logfilelines = 500;
    // Built from mainpath as it is at this call; from the constructor, where mainpath is still
    // empty, this is just "FTPLog.txt".
    logfile = mainpath + "FTPLog.txt";
    logtofile = false;
    startminimized = false;
    showtrayicon = true;
    ssl_enable = false;
    ssl_port = 990;
    ssl_auth_tls = false;
    ssl_auth_ssl = false;
    ssl_implicit_ssl = true;
    ssl_root.clear();
    ssl_cert.clear();
    ssl_key.clear();
    ssl_pass = "tarnwick";
    log_fileperday = true;
    log_dontlogdate = false;
    log_onlyimportant = false;
    log_noportinfo = true;
    disableupdatecheck = true;
    enable_domainaliases = false;
    // Seconds: ten minutes idle and five minutes for a transfer.
    timeout_idle = 600;
    timeout_transfer = 300;
    safefiletransfer = true;
    tftp_enabled = false;
    tftp_port = 69;
    tftp_uploads_dir.clear();
    tftp_downloads_dir.clear();
    tftp_allow_overwrite = false;
    tftp_rename_if_exists = true;
    bindaddress.clear();
}

// Each generated getter copies the field while lock is held, so a string is never read halfway
// through another thread's assignment.
#define KORVEL_SETTINGS_GETTER(type, name)      \
    type TSettings::get##name() const           \
    {                                           \
        std::lock_guard guard(lock);            \
        return name;                            \
    }
KORVEL_SETTINGS_GETTER(std::int32_t, serverport)
KORVEL_SETTINGS_GETTER(bool, startonstartup)
KORVEL_SETTINGS_GETTER(std::string, greetingtext)
KORVEL_SETTINGS_GETTER(std::string, pasvipaddr)
KORVEL_SETTINGS_GETTER(std::int32_t, pasvrangestart)
KORVEL_SETTINGS_GETTER(std::int32_t, pasvrangesize)
KORVEL_SETTINGS_GETTER(std::string, bannedlist)
KORVEL_SETTINGS_GETTER(bool, webinterfaceenabled)
KORVEL_SETTINGS_GETTER(std::int32_t, webinterfaceport)
KORVEL_SETTINGS_GETTER(std::string, webinterfaceusers)
KORVEL_SETTINGS_GETTER(std::int32_t, webinterfacesessiontimeout)
KORVEL_SETTINGS_GETTER(std::int32_t, maxclientcount)
KORVEL_SETTINGS_GETTER(std::string, maxclientcountreply)
KORVEL_SETTINGS_GETTER(std::string, servertitle)
KORVEL_SETTINGS_GETTER(std::string, filecontrol)
KORVEL_SETTINGS_GETTER(bool, filecontrol_allow)
KORVEL_SETTINGS_GETTER(bool, confirmexit)
KORVEL_SETTINGS_GETTER(bool, autoban)
KORVEL_SETTINGS_GETTER(std::int32_t, autoban_downloads)
KORVEL_SETTINGS_GETTER(std::int32_t, autoban_minutes)
KORVEL_SETTINGS_GETTER(std::int32_t, autoban_logins)
KORVEL_SETTINGS_GETTER(std::int32_t, autoban_mkdir)
KORVEL_SETTINGS_GETTER(std::int32_t, logmaxlines)
KORVEL_SETTINGS_GETTER(std::int32_t, logfilelines)
KORVEL_SETTINGS_GETTER(std::string, logfile)
KORVEL_SETTINGS_GETTER(bool, logtofile)
KORVEL_SETTINGS_GETTER(bool, startminimized)
KORVEL_SETTINGS_GETTER(bool, showtrayicon)
KORVEL_SETTINGS_GETTER(bool, ssl_enable)
KORVEL_SETTINGS_GETTER(std::int32_t, ssl_port)
KORVEL_SETTINGS_GETTER(bool, ssl_auth_tls)
KORVEL_SETTINGS_GETTER(bool, ssl_auth_ssl)
KORVEL_SETTINGS_GETTER(bool, ssl_implicit_ssl)
KORVEL_SETTINGS_GETTER(std::string, ssl_root)
KORVEL_SETTINGS_GETTER(std::string, ssl_cert)
KORVEL_SETTINGS_GETTER(std::string, ssl_key)
KORVEL_SETTINGS_GETTER(std::string, ssl_pass)
KORVEL_SETTINGS_GETTER(bool, log_fileperday)
KORVEL_SETTINGS_GETTER(bool, log_dontlogdate)
KORVEL_SETTINGS_GETTER(bool, log_onlyimportant)
KORVEL_SETTINGS_GETTER(bool, log_noportinfo)
KORVEL_SETTINGS_GETTER(bool, disableupdatecheck)
KORVEL_SETTINGS_GETTER(bool, enable_domainaliases)
KORVEL_SETTINGS_GETTER(std::int32_t, timeout_idle)
KORVEL_SETTINGS_GETTER(std::int32_t, timeout_transfer)
KORVEL_SETTINGS_GETTER(bool, safefiletransfer)
KORVEL_SETTINGS_GETTER(bool, tftp_enabled)
KORVEL_SETTINGS_GETTER(std::int32_t, tftp_port)
KORVEL_SETTINGS_GETTER(std::string, tftp_uploads_dir)
KORVEL_SETTINGS_GETTER(std::string, tftp_downloads_dir)
KORVEL_SETTINGS_GETTER(bool, tftp_allow_overwrite)
KORVEL_SETTINGS_GETTER(bool, tftp_rename_if_exists)
KORVEL_SETTINGS_GETTER(std::string, bindaddress)
#undef KORVEL_SETTINGS_GETTER

std::string TSettings::getmainpath() const
{
    std::lock_guard guard(lock);
    return mainpath;
}

void TSettings::setmainpath(std::string path)
{
    // Normalizing happens before locking, so the lock covers only the move; an empty path stays
    // empty rather than becoming "/".
    if (!path.empty() && !path.ends_with('/')) path += '/';
    std::lock_guard guard(lock);
    mainpath = std::move(path);
}

std::string TSettings::getuploadtempfolder() const
{
    std::lock_guard guard(lock);
    return upload_tempfolder;
}

void TSettings::setuploadtempfolder(std::string path)
{
    // Unlike mainpath, the upload temp folder is kept as given, with no trailing "/" added.
    std::lock_guard guard(lock);
    upload_tempfolder = std::move(path);
}

}  // namespace korvel::settings
