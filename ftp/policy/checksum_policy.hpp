#pragma once
// The program's answers to the engine's checksum hooks: MD5, XMD5 and XCRC are answered from the
// checksum cache while the file is unchanged (same size and modification time), and every
// checksum the engine computes, voids (an empty sum: the file changed or went) or carries to a
// new name (RNTO) updates the cache. Only checksums of whole files are cached.
//
// Log lines (always added): "<host>> <key>, <user>> MD5 from cache <path>" (CRC: "CRC from
// cache"), "... Added <path> to MD5 cache", "... Updated <path> in MD5 cache", "... Removed <path>
// from MD5 cache", "... Remamed <source> in MD5 cache" (the system's own spelling).
//
// Threads: the hooks run on the session's loop; each holds the cache lock for its whole step.

#include <string>

#include "ftp/engine/ftp_server.hpp"
#include "ftp/policy/shared_lists.hpp"

namespace korvel::ftp::policy {

class ChecksumPolicy {
public:
    explicit ChecksumPolicy(SharedLists lists);
    ChecksumPolicy(const ChecksumPolicy&) = delete;
    ChecksumPolicy& operator=(const ChecksumPolicy&) = delete;

    void assign(engine::TFtpServer& server);  // the engine must not be running

    void OnCalculateMd5(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        std::string& md5_sum, bool& allowed);
    void OnCalculateCrc(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, std::string& file_path,
                        std::string& crc, bool& allowed);
    void OnMd5Calculated(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& file_path,
                         const std::string& md5_sum);
    void OnCrcCalculated(engine::TFtpServer& sender, engine::TFtpCtrlSocket& client, const std::string& file_path,
                         const std::string& crc);

private:
    void lookup(engine::TFtpCtrlSocket& client, const std::string& path, std::string& sum, bool md5);
    void update(engine::TFtpCtrlSocket& client, const std::string& path, const std::string& sum, bool md5);

    SharedLists lists_;
};

// True when the range of a checksum command (the session's HashStartPos and HashEndPos, as the
// engine normalises them against the file's size) covers the whole file.
bool checksum_covers_whole_file(std::int64_t start, std::int64_t end, std::int64_t size);

}  // namespace korvel::ftp::policy
