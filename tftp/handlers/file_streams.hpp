#pragma once
// The files behind TFTP transfers: a download reads a regular file; an upload writes a temporary
// file beside its target and puts it in place only when the last block has arrived, so a failed
// or interrupted upload leaves nothing behind and never harms a file it would have replaced.
//
// Threads: used by one transfer at a time, on its network loop (page-cache file I/O only).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tftp/server/stream.hpp"

namespace korvel::tftp::handlers {

class DownloadFile final : public server::TftpStream {
public:
    // Opens a regular file for reading; nullptr when it cannot (missing, a folder, a FIFO, rights).
    static std::unique_ptr<DownloadFile> open(const std::filesystem::path& path);
    ~DownloadFile() override;

    std::optional<std::size_t> read(std::span<char> data) override;
    bool write(std::span<const char>) override { return false; }
    std::optional<std::uint64_t> size() const override { return size_; }

private:
    DownloadFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

// How an upload takes its place when it is complete.
enum class Placement {
    replace,         // an existing file of that name is replaced whole
    keep_existing,   // the upload fails when a file of that name appeared meanwhile
    number_if_taken  // it then goes to the next free name + ".0", ".1", ...
};

class UploadFile final : public server::TftpStream {
public:
    // Creates the temporary file in the target's folder; nullptr when it cannot. With
    // number_if_taken, `unnumbered` is the name the numbers are added to (the requested one).
    static std::unique_ptr<UploadFile> create(const std::filesystem::path& target, Placement placement,
                                              const std::filesystem::path& unnumbered = {});
    ~UploadFile() override;  // not finished: the temporary file is removed

    std::optional<std::size_t> read(std::span<char>) override { return std::nullopt; }
    bool write(std::span<const char> data) override;
    bool finish() override;  // closes and moves the file into place
    std::optional<std::uint64_t> size() const override { return written_; }
    const std::filesystem::path& target() const { return target_; }  // where it went

private:
    UploadFile(int fd, std::filesystem::path temporary, std::filesystem::path target, Placement placement,
               std::filesystem::path unnumbered)
        : fd_(fd), temporary_(std::move(temporary)), target_(std::move(target)), unnumbered_(std::move(unnumbered)),
          placement_(placement) {}
    bool move_into_place();

    int fd_;
    std::filesystem::path temporary_, target_, unnumbered_;
    Placement placement_;
    std::uint64_t written_ = 0;
    bool placed_ = false;
};

// The first of path + ".0", path + ".1", ... that does not exist.
std::filesystem::path first_free_numbered(const std::filesystem::path& path);

}  // namespace korvel::tftp::handlers
