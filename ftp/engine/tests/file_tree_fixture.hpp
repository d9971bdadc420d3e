#pragma once
// A small file tree for the listing and checksum tests, removed when the fixture ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvel::ftp::engine::test {

class TempTree {
public:
    TempTree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "file_tree_XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root_ = pattern + "/";
    }
    ~TempTree()
    {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        for (auto& entry : std::filesystem::recursive_directory_iterator(
                 root_, std::filesystem::directory_options::skip_permission_denied, ec))
            if (entry.is_directory(ec)) std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The root, ending with "/".
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + relative; }

    // Creates the file (and its parent folders) with this content.
    void file(const std::string& relative, const std::string& content = "")
    {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream out(path(relative), std::ios::binary);
        out << content;
    }
    void dir(const std::string& relative) { std::filesystem::create_directories(path(relative)); }
    // Sets the modification (and access) time in seconds since the epoch.
    void mtime(const std::string& relative, std::time_t when)
    {
        const timespec times[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, path(relative).c_str(), times, 0);
    }
    void mode(const std::string& relative, mode_t mode) { chmod(path(relative).c_str(), mode); }

private:
    std::string root_;
};

// Seconds since the epoch of a local date and time.
inline std::time_t local_time(int year, int month, int day, int hour, int minute)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace korvel::ftp::engine::test
