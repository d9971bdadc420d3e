// Per-thread pools of transfer buffers.

#include "ftp/engine/transfer_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvel::ftp::engine {

namespace {

// The buffers one thread keeps. Its own transfers take from it; buffers come back from whichever
// thread drops their last holder, and the quiet-time release empties it from a worker: hence
// the mutex (taken once per transfer, never contended in the usual case).
class Pool {
public:
    std::unique_ptr<TransferBuffer> take(std::size_t size)
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(kept_.begin(), kept_.end(), [size](const auto& b) { return b->size() == size; });
        if (it == kept_.end()) return nullptr;
        auto buffer = std::move(*it);
        kept_.erase(it);
        return buffer;
    }

    void give_back(std::unique_ptr<TransferBuffer> buffer)
    {
        std::lock_guard lock(mutex_);
        if (kept_.size() < kKeptTransferBuffers) kept_.push_back(std::move(buffer));
        // else freed on return, after the lock
    }

    void clear()
    {
        std::vector<std::unique_ptr<TransferBuffer>> gone;
        std::lock_guard lock(mutex_);
        gone.swap(kept_);
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<TransferBuffer>> kept_;
};

// Every thread's pool, for the quiet-time release. Never destroyed: threads may end after the
// program's static objects have gone.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Pool>> pools;
};

Registry& registry()
{
    static Registry* const all = new Registry;
    return *all;
}

const std::shared_ptr<Pool>& this_thread_pool()
{
    thread_local const std::shared_ptr<Pool> pool = [] {
        auto made = std::make_shared<Pool>();
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.pools, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
        r.pools.push_back(made);
        return made;
    }();
    return pool;
}

}  // namespace

std::shared_ptr<TransferBuffer> take_transfer_buffer(std::size_t size)
{
    const auto& pool = this_thread_pool();
    std::unique_ptr<TransferBuffer> buffer = pool->take(size);
    if (!buffer) buffer = std::make_unique<TransferBuffer>(size);
    return std::shared_ptr<TransferBuffer>(buffer.release(), [home = std::weak_ptr<Pool>(pool)](TransferBuffer* b) {
        std::unique_ptr<TransferBuffer> owned(b);
        if (auto p = home.lock()) p->give_back(std::move(owned));
    });
}

void release_kept_transfer_buffers()
{
    std::vector<std::shared_ptr<Pool>> pools;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const auto& p : r.pools)
            if (auto live = p.lock()) pools.push_back(std::move(live));
    }
    for (const auto& p : pools) p->clear();
}

}  // namespace korvel::ftp::engine
