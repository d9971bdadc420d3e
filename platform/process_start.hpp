#pragma once
// Starting another program for the server (SITE EXEC): never through a shell.

#include <string>
#include <vector>

namespace korvel::platform {

// Starts the program `arguments[0]` (looked up in PATH when it has no "/") with the whole
// vector as its arguments, and does not wait for it. It runs in the server's account, working
// folder and environment, in a session of its own, with its standard streams on /dev/null and
// none of the server's other descriptors; it is reaped when it ends. False when it could not be
// started (empty vector, not found, not executable).
bool start_program(const std::vector<std::string>& arguments);

}  // namespace korvel::platform
