/*
 * Tracks which upload targets are claimed across the process in one set guarded by a mutex: take()
 * inserts the file's key and fails if it is already present, and destroying or move-assigning over
 * a claim erases its key.
 */
#include "ftp/engine/upload_claims.hpp"

#include <filesystem>
#include <mutex>
#include <set>

namespace korvel::ftp::engine {
namespace {

std::mutex claims_lock;
std::set<std::string>& claimed()
{
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

std::optional<UploadClaim> UploadClaim::take(const std::string& path)
{
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    // When canonicalising fails or gives nothing, the path's own text is the key, so such paths
    // clash only when spelled alike.
    if (ec || key.empty()) key = path;
    std::lock_guard guard(claims_lock);
    if (!claimed().insert(key).second) return std::nullopt;
    return UploadClaim(std::move(key));
}

UploadClaim::UploadClaim(UploadClaim&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

UploadClaim& UploadClaim::operator=(UploadClaim&& other) noexcept
{
    if (this != &other) {
        release();
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

UploadClaim::~UploadClaim() { release(); }

void UploadClaim::release()
{
    if (key_.empty()) return;
    std::lock_guard guard(claims_lock);
    claimed().erase(key_);
    key_.clear();
}

}  // namespace korvel::ftp::engine
