#pragma once
// The command table: up to 65 slots, each a verb, its login rule and its handler. A command's
// position is the `CurCmdType` the dispatcher stores before running it. The engine fills the table
// once, at construction (fill_command_table, commands.hpp): positions 0..54, then EPSV and EPRT
// (55, 56; their handlers store kinds of their own); a TLS engine adds AUTH, PROT, PBSZ and CCC
// after them.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::ftp::engine {

class SessionServices;

enum class LoginRule : unsigned char {
    none,    // allowed in every state
    login,   // "530 Please login with USER and PASS." unless logged in
    own,     // the handler checks the state itself (PASS, HOST)
};

// A handler receives the session's services, the keyword ("SITE INDEX" for SITE commands), the
// parameters and an empty answer it fills. Throwing std::exception answers "501 <message>".
// A handler that replies later sets Client().AnswerDelayed.
using CommandHandler = std::function<void(SessionServices& session, std::string& Keyword,
                                          std::string& Params, std::string& Answer)>;

struct CommandEntry {
    std::string verb;
    LoginRule login = LoginRule::login;
    CommandHandler handler;
};

class CommandTable {
public:
    static constexpr std::size_t kMaxCommands = 65;

    // Appends a command; returns its position. Throws std::runtime_error("Too many command").
    std::size_t add(std::string verb, LoginRule login, CommandHandler handler);
    // Replaces the handler of an existing verb; false when the verb is not in the table.
    bool set_handler(std::string_view verb, CommandHandler handler);
    // The entry with exactly this verb and its position, or nullptr.
    const CommandEntry* find(std::string_view verb, std::size_t* position = nullptr) const;
    std::size_t size() const { return count_; }
    const CommandEntry& at(std::size_t position) const { return entries_.at(position); }

private:
    std::array<CommandEntry, kMaxCommands> entries_{};
    std::size_t count_ = 0;
};

}  // namespace korvel::ftp::engine
