#include "logging/log_buffer.hpp"

#include <utility>

namespace korvel::logging {

void Tftploglist::add(std::string_view text)
{
    add(text, common::now_tdatetime());
}

void Tftploglist::add(std::string_view text, common::TDateTime time)
{
    Tftplogdata entry{time, std::string(text)};  // the copy is made outside the lock
    {
        std::lock_guard guard(lock_);
        if (count_ < kCapacity) {
            std::swap(data_[(first_ + count_) % kCapacity], entry);
            ++count_;
        } else {
            // Full: the oldest place becomes the newest one.
            std::swap(data_[first_], entry);
            first_ = (first_ + 1) % kCapacity;
        }
    }
    // `entry` now holds the dropped line (or an empty one) and is freed here, unlocked.
}

bool Tftploglist::take(std::string& text, common::TDateTime& time)
{
    Tftplogdata entry;
    {
        std::lock_guard guard(lock_);
        if (count_ == 0) return false;
        std::swap(entry, data_[first_]);
        first_ = (first_ + 1) % kCapacity;
        --count_;
    }
    text = std::move(entry.text);
    time = entry.time;
    return true;
}

void Tftploglist::clear()
{
    std::array<Tftplogdata, kCapacity> dropped;
    {
        std::lock_guard guard(lock_);
        std::swap(dropped, data_);
        first_ = 0;
        count_ = 0;
    }
}

std::size_t Tftploglist::count() const
{
    std::lock_guard guard(lock_);
    return count_;
}

// Never destroyed: a thread that logs while the process exits must not find a freed buffer.
Tftploglist& systemlog()
{
    static Tftploglist* const list = new Tftploglist;
    return *list;
}

Tftploglist& commlog()
{
    static Tftploglist* const list = new Tftploglist;
    return *list;
}

void addsystemlog(std::string_view text) { systemlog().add(text); }
void addcommlog(std::string_view text) { commlog().add(text); }
bool takesystemlog(std::string& text, common::TDateTime& time) { return systemlog().take(text, time); }
bool takecommlog(std::string& text, common::TDateTime& time) { return commlog().take(text, time); }

}  // namespace korvel::logging
