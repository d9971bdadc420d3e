#pragma once
// File monitoring: the download counts of the files the administrator names (the "File
// Monitoring" tab), kept in "FtpSpecialFiles.LST" in the data folder.
//
// One TSpecialFile for the program, created empty at start, loaded once and saved once (at
// shutdown). Every operation takes `Lock` for its whole run and takes no other lock; callable from
// any thread (the transfer streams count on the network threads, the window draws from copies).
// Times are TDateTime (local time); operations that stamp or compare times take "now" so tests can
// fake the clock. File names are names without folder, compared ignoring case (`sametext`).
//
// File "FtpSpecialFiles.LST" (profile format): section "specialfiles" with `countall`,
// `addmissingfiles` and `specialfiles` (the count); per item i a section "specialfile<i>" with
// `filename`, `count`, `lasttime`, `lastip`, `starttime`, `avgperday`, `today`, `counttoday`.
// Times and averages are decimal fractions with "," (written so that they read back exactly).
// Sections of items beyond the count, left by an earlier longer list, stay in the file unread.
// A save first copies the file to "FtpSpecialFiles.LST.bak"; a load finds that backup (".bak" or
// ".BAK") when the main file is missing.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.hpp"

namespace korvel::logging {

struct TSpecialfiledata {
    std::string filename;                 // without folder
    std::int32_t count = 0;               // downloads counted
    common::TDateTime lasttime = 0;       // of the last counted download; 0 = none
    std::string lastip;                   // client key of the last counted download
    common::TDateTime starttime = 0;      // when counting began
    common::TDateTime today = 0;          // the whole day `counttoday` refers to
    std::int32_t counttoday = 0;
    double avgperday = 0;
    bool operator==(const TSpecialfiledata&) const = default;
};

// Columns of `specialfiles_sort`, in the order of the tab's headers.
enum class SpecialFileColumn : int { filename = 0, count = 1, lasttime = 2, lastip = 3 };

class TSpecialFile {
public:
    static constexpr const char* kFileName = "FtpSpecialFiles.LST";
    // Downloads of one file by the same client within this time count once (days).
    static constexpr double kRepeatWindow = 1.0 / 24.0;

    TSpecialFile();  // empty, both switches off, marked updated (the tab draws once at start)

    // One download of `filename` by `client` (its client key). A name not in the list is added
    // first when `addmissing` is set. False when not counted: not listed, or the same client
    // within an hour while `CountAll` is off.
    bool specialfiles_count(std::string_view filename, std::string_view client, bool addmissing,
                            common::TDateTime now = common::now_tdatetime());
    // False when the name is already listed (or empty).
    bool specialfiles_add(std::string_view filename, common::TDateTime now = common::now_tdatetime());
    bool specialfiles_remove(std::string_view filename);
    // Clears count, last time, client and today's count; the start time and average stay.
    bool specialfiles_reset(std::string_view filename, common::TDateTime now = common::now_tdatetime());
    // Name and client ascending, count and last time descending; equal items keep their order.
    void specialfiles_sort(SpecialFileColumn column);
    // One row per item, columns joined by "||" and a final "||":
    // filename||count||last time or "-"||client or "-"||"0,00 (<start date>)"||today's count||
    void specialfiles_rows(std::vector<std::string>& rows);
    // True when the list changed since the last call (which clears the mark).
    bool specialfiles_takeupdated();

    void setcountall(bool value);
    bool getcountall();
    void setaddmissingfiles(bool value);
    bool getaddmissingfiles();

    // folder + "FtpSpecialFiles.LST" replaces the list; a missing file (and no backup) is an empty
    // list with both switches off. False when the file exists but cannot be read: the list keeps
    // what it had, and specialfiles_save will not write over that file.
    bool specialfiles_load(const std::filesystem::path& folder);
    // Backup, then the file updated in place; false when it cannot be written.
    bool specialfiles_save(const std::filesystem::path& folder);

    std::vector<TSpecialfiledata> items();  // a copy, for views and tests
    int count();

private:
    int find(std::string_view filename) const;  // -1 when not listed
    void add_locked(std::string_view filename, common::TDateTime now);

    std::recursive_mutex Lock;
    std::vector<TSpecialfiledata> Item;
    bool Updated = true;
    bool CountAll = false;
    bool AddMissingFiles = false;
    bool load_failed_ = false;  // the file could not be read: never save over it
};

}  // namespace korvel::logging
