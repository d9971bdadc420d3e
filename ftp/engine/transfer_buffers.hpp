#pragma once
// Internal to the engine: the buffers a transfer copies through when it does not send a file
// directly (uploads, protected or paced downloads, MODE Z). Each network thread keeps a few that
// transfers have finished with, for the next ones, instead of allocating, zero-filling and freeing
// one per transfer. A buffer is uninitialised: a transfer reads into it before it sends from it.
//
// A buffer goes back to its thread's pool only when its last holder lets it go. Every read or
// write on a data socket holds the buffer it uses, so a read that was cancelled and has not yet
// completed keeps its buffer out of the pool: a new transfer never gets memory the system may
// still fill.
//
// Threads: take_transfer_buffer() uses the calling thread's pool. A buffer may be let go on any
// thread: it goes back to the pool it came from, or is freed once that thread has ended.

#include <cstddef>
#include <memory>

namespace korvel::ftp::engine {

class TransferBuffer {
public:
    explicit TransferBuffer(std::size_t size) : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
    char* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

// A buffer of `size` bytes: one the calling thread's pool keeps, else a new one.
std::shared_ptr<TransferBuffer> take_transfer_buffer(std::size_t size);

// Frees the buffers every thread's pool keeps (the engine is quiet: their memory goes back to the
// system). Buffers in use are not touched.
void release_kept_transfer_buffers();

// How many buffers a thread's pool keeps at most.
inline constexpr std::size_t kKeptTransferBuffers = 4;

}  // namespace korvel::ftp::engine
