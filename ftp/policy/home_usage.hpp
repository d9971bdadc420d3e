#pragma once
// The disk quota's measure of a home tree.

#include <atomic>
#include <cstdint>
#include <string>

namespace korvel::ftp::policy {

// The size in bytes of every regular file in `home` and, recursively, its subfolders, leaving out
// folders whose name begins with "." and never following a symbolic link (a link neither counts
// nor leads anywhere). Folders that cannot be read count as empty; the walk stops at a depth of
// kHomeUsageDepth folders. Blocks for the whole walk (one stat per entry): run it off the network
// loops. `cancel`, when given and set, ends the walk early with what was counted so far.
inline constexpr int kHomeUsageDepth = 256;
std::int64_t homeusage(const std::string& home, const std::atomic<bool>* cancel = nullptr);

}  // namespace korvel::ftp::policy
