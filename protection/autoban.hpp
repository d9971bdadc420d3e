#pragma once
// The auto-ban records: three time-ordered lists of (address, stamp) events — failed logins,
// refused or missing downloads, refused directory operations — that the session handlers count
// to decide a ban. One object for the program; every operation takes `lock` for its whole run.
// Times are TDateTime; each operation takes "now" so tests can fake the clock.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"

namespace korvel::protection {

struct TLoginRecord {
    std::string addr;  // IP address without port
    common::TDateTime stamp = 0;
};
struct TGetRecord {
    std::string addr;
    common::TDateTime stamp = 0;
};
struct TMkDirRecord {
    std::string addr;
    common::TDateTime stamp = 0;
};

class TAutoBanRecord {
public:
    void addloginrecord(std::string_view address, common::TDateTime now = common::now_tdatetime());
    void addgetrecord(std::string_view address, common::TDateTime now = common::now_tdatetime());
    void adddirrecord(std::string_view address, common::TDateTime now = common::now_tdatetime());

    // Records of the address (compared exactly) younger than `minutes`; all of them for 0.
    int countloginrecords(std::string_view address, int minutes, common::TDateTime now = common::now_tdatetime());
    int countgetrecords(std::string_view address, int minutes, common::TDateTime now = common::now_tdatetime());
    int countdirrecords(std::string_view address, int minutes, common::TDateTime now = common::now_tdatetime());

    // Removes the oldest directory record of the address; true when there was one.
    bool removedirrecord(std::string_view address);
    // Removes from all three lists every record more than `minutes` old.
    void purgerecords(int minutes, common::TDateTime now = common::now_tdatetime());
    void clearrecords();

private:
    std::mutex lock;
    std::vector<TLoginRecord> login;
    std::vector<TGetRecord> get;
    std::vector<TMkDirRecord> mkdir;
};

}  // namespace korvel::protection
