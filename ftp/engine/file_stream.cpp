/*
 * Implements a file stream that keeps one lazily taken buffer for both reading and writing, plus a
 * string-backed stream. The file stream tracks a logical position. Buffered reads hold a window of
 * bytes starting at that position, and buffered writes hold the bytes just before it. So every
 * read, seek and close first flushes pending writes, and every write first drops the read window.
 * All file I/O uses pread and pwrite at explicit offsets, so the descriptor's own offset is never
 * relied on, and failures surface as std::runtime_error carrying the system's error text.
 */
#include "ftp/engine/file_stream.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unexpected_error.hpp"

namespace korvel::ftp::engine {
namespace {
[[noreturn]] void fail(const std::string& what, int err)
{
    throw std::runtime_error(what + ": " + std::strerror(err));
}
}  // namespace

TBufferedFileStream::TBufferedFileStream(const std::string& path, TFileMode mode) : path_(path)
{
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    int flags = O_CLOEXEC;
    switch (mode) {
    case TFileMode::fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case TFileMode::fmOpenRead: flags |= O_RDONLY; break;
    // fmOpenReadWrite and any other mode open without O_CREAT, so the file must already exist; the
    // 0644 mode below matters only when fmCreate creates the file.
    default: flags |= O_RDWR; break;
    }
    // O_NONBLOCK: opening a named pipe must not wait for its other end (it is refused below;
    // the flag means nothing for a regular file).
    fd_ = ::open(path.c_str(), flags | O_NONBLOCK, 0644);
    if (fd_ < 0) fail("Cannot open file \"" + path + "\"", errno);
    struct stat st {};
    // Only regular files are kept; if fstat itself fails, st stays zeroed, so the message reads
    // "Not a regular file".
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool dir = S_ISDIR(st.st_mode);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot open file \"" + path + "\": " + (dir ? "Is a directory" : "Not a regular file"));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

char* TBufferedFileStream::buffer()
{
    // Allocated once, without zeroing, at first need; a stream whose reads and writes are all
    // kBufferSize or larger never allocates it.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    return buffer_.get();
}

TBufferedFileStream::~TBufferedFileStream()
{
    if (fd_ < 0) return;
    try {
        // A destructor must not throw, so a flush failure is only reported.
        flush_writes();
    } catch (...) {
        // Released without Close: the bytes that were still buffered are lost.
        common::report_unexpected_error("the release of \"" + path_ + "\"");
    }
    ::close(fd_);
}

// Pending bytes are the wr_len_ bytes just before position_, so each pwrite targets position_
// minus what is still unwritten: with position_ 100 and wr_len_ 30, the first write goes at offset
// 70, and after 10 bytes land the rest goes at 80. It loops because pwrite may write fewer bytes
// than asked.
void TBufferedFileStream::flush_writes()
{
    std::size_t done = 0;
    while (done < wr_len_) {
        const ssize_t n = ::pwrite(fd_, buffer_.get() + done, wr_len_ - done,
                                   position_ - static_cast<std::int64_t>(wr_len_ - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Drops the pending bytes before throwing, so a later flush from Close or the
            // destructor does not retry them.
            wr_len_ = 0;
            fail("Write error", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    wr_len_ = 0;
}

void TBufferedFileStream::Flush() { flush_writes(); }

void TBufferedFileStream::Close()
{
    if (fd_ < 0) return;
    std::string failure;
    try {
        flush_writes();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // fd_ is cleared before close, so the destructor never closes the descriptor again, even when
    // close fails.
    const int fd = fd_;
    fd_ = -1;
    // A flush error takes priority over a close error; the descriptor is closed either way.
    if (::close(fd) != 0 && failure.empty()) failure = std::string("Close error: ") + std::strerror(errno);
    if (!failure.empty()) throw std::runtime_error(failure);
}

std::size_t TBufferedFileStream::Read(char* buffer, std::size_t count)
{
    // Pending writes must reach the file first, because pread reads the file at position_ and the
    // shared buffer is about to become a read window.
    flush_writes();
    std::size_t total = 0;
    while (count > 0) {
        if (buf_pos_ < buf_len_) {
            const std::size_t n = std::min(count, buf_len_ - buf_pos_);
            std::memcpy(buffer, buffer_.get() + buf_pos_, n);
            buf_pos_ += n;
            buffer += n;
            count -= n;
            total += n;
            position_ += static_cast<std::int64_t>(n);
            continue;
        }
        // Large reads go straight into the caller's buffer.
        char* target = count >= kBufferSize ? buffer : this->buffer();
        const std::size_t want = count >= kBufferSize ? count : kBufferSize;
        const ssize_t n = ::pread(fd_, target, want, position_);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Read error", errno);
        }
        // End of file: returns what was gathered so far, possibly 0.
        if (n == 0) break;
        if (target == buffer) {
            buffer += n;
            count -= static_cast<std::size_t>(n);
            total += static_cast<std::size_t>(n);
            position_ += n;
            buf_pos_ = buf_len_ = 0;
            // A short direct read is returned as is rather than followed by a second pread.
            if (total > 0) break;  // one system call per large read
        } else {
            buf_pos_ = 0;
            buf_len_ = static_cast<std::size_t>(n);
        }
    }
    return total;
}

void TBufferedFileStream::Write(const char* buffer, std::size_t count)
{
    // The window is discarded because this write may change the bytes it mirrors, and the same
    // buffer now collects written bytes.
    buf_pos_ = buf_len_ = 0;
    // With 60 KiB pending, an 8 KiB write exceeds 64 KiB, so the 60 KiB go out first and the 8 KiB
    // start a fresh buffer. This also puts pending bytes in the file before any direct write
    // below, keeping file order.
    if (wr_len_ + count > kBufferSize) flush_writes();
    if (count >= kBufferSize) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pwrite(fd_, buffer + done, count - done, position_);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("Write error", errno);
            }
            done += static_cast<std::size_t>(n);
            position_ += n;
        }
        return;
    }
    std::memcpy(this->buffer() + wr_len_, buffer, count);
    wr_len_ += count;
    position_ += static_cast<std::int64_t>(count);
}

std::int64_t TBufferedFileStream::Seek(std::int64_t position)
{
    flush_writes();
    buf_pos_ = buf_len_ = 0;
    // Negative positions clamp to 0; positions past the end are allowed.
    if (position < 0) position = 0;
    position_ = position;
    return position_;
}

std::int64_t TBufferedFileStream::Size() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    // Returns the larger of the file size and position_, since buffered bytes past the end are not
    // yet counted in st_size; returns -1 when fstat fails.
    return std::max<std::int64_t>(st.st_size, position_);
}

std::size_t TMemoryStream::Read(char* buffer, std::size_t count)
{
    // Reading at or past the end yields 0 bytes.
    const std::size_t n = pos_ < data_.size() ? std::min(count, data_.size() - pos_) : 0;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

void TMemoryStream::Write(const char* buffer, std::size_t count)
{
    // Writing past the end first pads the gap with zero bytes.
    if (pos_ > data_.size()) data_.resize(pos_);
    // Overwrites what already lies at pos_ and appends the rest: with data "abcdef", pos_ 4 and 3
    // bytes written, "ef" is replaced and one byte is added, for 7 in all.
    const std::size_t overlap = std::min(count, data_.size() - pos_);
    data_.replace(pos_, overlap, buffer, count);
    pos_ += count;
}

std::int64_t TMemoryStream::Seek(std::int64_t position)
{
    // A position past the end is kept, and the next Write pads up to it.
    pos_ = position < 0 ? 0 : static_cast<std::size_t>(position);
    return static_cast<std::int64_t>(pos_);
}

TStreamPtr OpenFileStream(const std::string& path, TFileMode mode)
{
    return std::make_unique<TBufferedFileStream>(path, mode);
}

}  // namespace korvel::ftp::engine
