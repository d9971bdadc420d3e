#pragma once
// The system log and the communication log: two fixed-capacity buffers of 32 lines each that any
// thread may add to. Adding only buffers the line; the controller's 500 ms log drain takes the
// system-log lines out, shows them and writes the log file; the communication window takes the
// communication-log lines. A full buffer drops its oldest line, so it keeps the 32 newest.
//
// Every operation holds the buffer's own lock for a constant number of steps: the line is copied
// and time-stamped before the lock is taken, and a dropped line is freed after it is released.

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "common/datetime.hpp"

namespace korvel::logging {

// One buffered line: the moment it was added and the text exactly as the caller passed it.
struct Tftplogdata {
    common::TDateTime time = 0;
    std::string text;
};

class Tftploglist {
public:
    static constexpr std::size_t kCapacity = 32;  // maxcount of both buffers

    void add(std::string_view text);                        // time stamped now
    void add(std::string_view text, common::TDateTime time);
    bool take(std::string& text, common::TDateTime& time);  // oldest first; false when empty
    void clear();
    std::size_t count() const;

private:
    mutable std::mutex lock_;
    std::array<Tftplogdata, kCapacity> data_;  // ring: oldest at first_
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// The two process-wide buffers.
Tftploglist& systemlog();
Tftploglist& commlog();

void addsystemlog(std::string_view text);
void addcommlog(std::string_view text);
bool takesystemlog(std::string& text, common::TDateTime& time);
bool takecommlog(std::string& text, common::TDateTime& time);

}  // namespace korvel::logging
