#pragma once
// Streams the engine opens itself: a buffered file stream (64 KiB buffer, taken uninitialised at
// the first small read or write, so a file sent with sendfile or moved in large pieces never has
// one; reads and writes of a buffer's size or more go straight to the file) and an in-memory
// stream for listings.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ftp/engine/hooks.hpp"

namespace korvel::ftp::engine {

class TBufferedFileStream final : public TStream {
public:
    static constexpr std::size_t kBufferSize = 64 * 1024;
    // fmCreate creates or truncates; fmOpenRead reads; fmOpenReadWrite opens an existing file for
    // reading and writing. Throws std::runtime_error with the system's text when it cannot open.
    TBufferedFileStream(const std::string& path, TFileMode mode);
    ~TBufferedFileStream() override;
    std::size_t Read(char* buffer, std::size_t count) override;
    void Write(const char* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t position) override;
    std::int64_t Position() const override { return position_; }
    std::int64_t Size() const override;
    int NativeHandle() const override { return wr_len_ == 0 ? fd_ : -1; }
    void Close() override;  // writes what is buffered and closes the file; throws when either fails
    void Flush();

private:
    void flush_writes();
    char* buffer();  // the buffer, taken at its first use
    int fd_ = -1;
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buf_pos_ = 0, buf_len_ = 0;  // read buffer window
    std::size_t wr_len_ = 0;                 // pending write bytes
    std::int64_t position_ = 0;              // logical position
};

class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string data) : data_(std::move(data)) {}
    std::size_t Read(char* buffer, std::size_t count) override;
    void Write(const char* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t position) override;
    std::int64_t Position() const override { return static_cast<std::int64_t>(pos_); }
    std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
    const std::string& data() const { return data_; }

private:
    std::string data_;
    std::size_t pos_ = 0;
};

// `OpenFileStream`: the engine's own file stream.
TStreamPtr OpenFileStream(const std::string& path, TFileMode mode);

}  // namespace korvel::ftp::engine
