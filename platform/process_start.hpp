#pragma once
// Starting another program for the server (SITE EXEC, the desktop's open action): never through
// a shell.

#include <chrono>
#include <string>
#include <vector>

namespace korvel::platform {

// Starts the program `arguments[0]` (looked up in PATH when it has no "/") with the whole
// vector as its arguments, and does not wait for it. It runs in the server's account, working
// folder and environment, in a session of its own, with its standard streams on /dev/null and
// none of the server's other descriptors; it is reaped when it ends. False when it could not be
// started (empty vector, not found, not executable).
bool start_program(const std::vector<std::string>& arguments);

// Starts it the same way, in `working_folder` (empty: the server's own), and waits at most
// `patience` for its verdict: true when it ends with status 0 or is still running then (an opener
// that stays with what it opened has handed it over); false when it cannot be started or ends
// with another status or a signal.
bool start_and_await_verdict(const std::vector<std::string>& arguments, const std::string& working_folder,
                             std::chrono::milliseconds patience);

}  // namespace korvel::platform
