#pragma once
// For tests: a fresh folder under the system's temporary folder, removed (with everything in it,
// read-only subfolders included) when the object goes, with helpers to lay out a file tree in it.
// Header only; link nothing.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace korvel::common::test_support {

class TempFolder {
public:
    explicit TempFolder(std::string_view name = "korvel")
    {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                (std::string(name) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code error;
        // Every folder opened up first (a test may have closed the root itself), so that all goes.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, error);
        for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory(error)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, error);
        std::filesystem::remove_all(path_, error);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    std::string str() const { return path_.string() + "/"; }  // with the separator, like a data folder
    // The text of a path inside: at("pub/") == str() + "pub/".
    std::string at(std::string_view relative) const { return str() + std::string(relative); }

    // A file tree for a test. Creates the file (and its parent folders) with this content.
    void write(std::string_view relative, std::string_view content = {}) const
    {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    }
    void make_dir(std::string_view relative) const { std::filesystem::create_directories(path_ / relative); }
    // The modification (and access) time in seconds since the epoch.
    void set_mtime(std::string_view relative, std::time_t when) const
    {
        const timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, (path_ / relative).c_str(), times, 0);
    }
    void set_mode(std::string_view relative, mode_t mode) const { ::chmod((path_ / relative).c_str(), mode); }

private:
    std::filesystem::path path_;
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

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvel::common::test_support
