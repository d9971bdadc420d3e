#include "ftp/engine/command_table.hpp"

#include <stdexcept>

namespace korvel::ftp::engine {

std::size_t CommandTable::add(std::string verb, LoginRule login, CommandHandler handler)
{
    if (count_ >= kMaxCommands) throw std::runtime_error("Too many command");
    entries_[count_] = CommandEntry{std::move(verb), login, std::move(handler)};
    return count_++;
}

bool CommandTable::set_handler(std::string_view verb, CommandHandler handler)
{
    std::size_t pos = 0;
    if (!find(verb, &pos)) return false;
    entries_[pos].handler = std::move(handler);
    return true;
}

const CommandEntry* CommandTable::find(std::string_view verb, std::size_t* position) const
{
    // 65 slots at most: a linear search in table order, as the positions are the command kinds.
    for (std::size_t i = 0; i < count_; ++i) {
        if (entries_[i].verb == verb) {
            if (position) *position = i;
            return &entries_[i];
        }
    }
    return nullptr;
}

}  // namespace korvel::ftp::engine
