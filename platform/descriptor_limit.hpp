#pragma once
// How many files and sockets the process may hold open at once.

#include <cstdint>

namespace korvel::platform {

// Raises the soft limit on open descriptors to the hard limit (the common soft default of 1024
// is far below what a server with many idle clients needs; the hard limit is what the
// administrator allows). Returns the soft limit in force afterwards, 0 when it cannot be read.
std::uint64_t raise_descriptor_limit();

}  // namespace korvel::platform
