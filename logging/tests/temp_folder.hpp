/*
 * Creates a uniquely named folder under the system temporary folder on construction and deletes it
 * with all its contents on destruction, for tests that need real files. The free functions read
 * and write whole files in binary mode, so line endings pass through unchanged.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace korvel::logging::testing {

class TempFolder {
public:
    TempFolder()
    {
        std::random_device random;
        // The name joins two random_device draws, so two folders created at once are unlikely to
        // get the same name.
        path_ = std::filesystem::temp_directory_path() /
                ("korvel-logging-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ec;
        // Uses the error_code overload so that a failed removal is ignored and the destructor
        // never throws.
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder path plus a trailing "/", so a file name can be appended directly.
    std::string str() const { return path_.string() + "/"; }  // with the separator, like mainpath

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file into one string; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream truncates or creates the file and closes it at the end of this
    // statement.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace korvel::logging::testing
