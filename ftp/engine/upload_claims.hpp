#pragma once
// The files that uploads are writing right now, for the whole process (the plain and the TLS
// engine serve the same folders): an upload claims its target before it starts, and a second
// upload to a file that one is writing is refused, so a file is never the mix of two uploads.

#include <optional>
#include <string>

namespace korvel::ftp::engine {

class UploadClaim {
public:
    // Claims the file at `path` (named by its canonical path: links and "." or ".." resolved as
    // far as the path exists); nullopt when another upload holds it. Thread-safe.
    static std::optional<UploadClaim> take(const std::string& path);

    UploadClaim(UploadClaim&& other) noexcept;
    UploadClaim& operator=(UploadClaim&& other) noexcept;
    UploadClaim(const UploadClaim&) = delete;
    UploadClaim& operator=(const UploadClaim&) = delete;
    ~UploadClaim();  // the file is free again

private:
    explicit UploadClaim(std::string key) : key_(std::move(key)) {}
    void release();
    std::string key_;  // empty once moved from
};

}  // namespace korvel::ftp::engine
