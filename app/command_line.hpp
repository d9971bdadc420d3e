#pragma once
// The program's own options, checked before anything else runs: --help and --version print and
// end without touching a data folder or the single-instance lock; a command line the program
// cannot use ends with a message instead of silently falling back to the default data folder.
// The data-folder and "-minimized" rules themselves are parse_arguments() (start_arguments.hpp).

#include <string>
#include <vector>

namespace korvel::app {

struct CommandLineCheck {
    enum class Action {
        run,      // start the program with these arguments
        help,     // print usage_text() to standard output, exit 0
        version,  // print version_text() to standard output, exit 0
        misuse,   // print `message` and usage_text() to standard error, exit kMisuseStatus
    };
    Action action = Action::run;
    std::string message;  // for misuse: what is wrong, one line
};

inline constexpr int kMisuseStatus = 2;

// arguments: argv without the program name. "--help"/"-h" or "--version" anywhere win (the first
// one found). Otherwise at most one argument: an existing folder, or "-minimized" in any case.
CommandLineCheck check_command_line(const std::vector<std::string>& arguments);

// The usage: arguments, the default data folder of this user (computed, nothing is created), the
// environment variables the program reads. Keep the list in step with the getenv() calls.
std::string usage_text();
// "Korvel Ftp Server r1.0.0 (build 1)".
std::string version_text();

}  // namespace korvel::app
