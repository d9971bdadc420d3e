#pragma once
// One FTP account, and one entry of the active-client list (the same record type).

#include <cstdint>
#include <string>

#include "common/datetime.hpp"

namespace korvel::accounts {

// Rights of one area (home tree or virtual directories). The access checks read `download`
// through `deletedirectory`; `hidefiles` and `belowhome` are only carried and stored.
struct TFtpAllos {
    bool hidefiles = false;
    bool download = false;
    bool upload = false;
    bool rename = false;
    bool changedirectory = false;
    bool makedirectory = false;
    bool deletefile = false;
    bool deletedirectory = false;
    bool belowhome = false;

    bool operator==(const TFtpAllos&) const = default;
};

// Fields in their stored order. `pass` holds the STORED form of the password (an argon2id hash,
// a legacy plain value read from an old file, or empty for "no password") — except in a record
// handed to `addaccount`/`modifyaccount`, where a value that is not the stored text is a new
// plain password. In active-client entries `pass` is a keyed digest, never the password.
// `host`, `curr`, `action` and `started` are run-time only.
struct TFtpUserData {
    std::string user;
    std::string pass;
    bool enabled = true;
    std::string host;
    std::string home;
    std::string addr;                 // client key "ip:port" of the last session
    std::string curr;
    std::string action;
    TFtpAllos HomeAllos;
    TFtpAllos VirtualAllos;
    std::string virtualdir;           // list text of "name=path;" entries
    std::string filecontrol;          // list text of refused upload extensions (".exe;")
    bool filecontrol_allow = false;   // stored and edited; no decision reads it
    std::int32_t uploadspeed = 0;     // bytes per second, 0 = unlimited
    std::int32_t downloadspeed = 0;
    common::TDateTime started = 0;
    common::TDateTime lastaccess = 0; // 0 = never
    std::int64_t foldersize = 0;      // quota in bytes, 0 = none
    bool allowsiteexec = false;
    std::string directorycontrol;     // list text of "path||flags||;" entries
    bool directorycontrol_enabled = false;
};

inline constexpr const char* kAnonymousUser = "Anonymous";

// The Anonymous account as created when the list has none: disabled, no password, download and
// change-directory rights in both areas.
TFtpUserData default_anonymous_account();

}  // namespace korvel::accounts
