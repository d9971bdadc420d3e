#pragma once
// The system log and the communication log: two fixed-capacity buffers of 32 lines each that any
// thread may add to. Adding only buffers the line; the controller's 500 ms log drain takes them
// out, shows them and writes the log file. A full buffer drops its oldest line.

#include <cstddef>
#include <deque>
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
    static constexpr std::size_t kCapacity = 32;
    void add(std::string_view text);
    bool take(std::string& text, common::TDateTime& time);  // oldest first; false when empty
    void clear();
    std::size_t count() const;
private:
    mutable std::mutex lock_;
    std::deque<Tftplogdata> data_;
};

// The two process-wide buffers.
Tftploglist& systemlog();
Tftploglist& commlog();

void addsystemlog(std::string_view text);
void addcommlog(std::string_view text);
bool takesystemlog(std::string& text, common::TDateTime& time);
bool takecommlog(std::string& text, common::TDateTime& time);

}  // namespace korvel::logging
