/*
 * Starts child programs with posix_spawnp and never through a shell. spawn prepares the child:
 * /dev/null for its standard streams, no other inherited descriptors, an optional working folder,
 * a new session, and an empty signal mask with default handlers. start_program returns at once and
 * hands the child to a detached reaping thread. start_and_await_verdict polls the child until it
 * exits or the patience runs out; a child still running at that point is handed to the same
 * reaper.
 */
#include "platform/process_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <thread>

// The server's environment, passed unchanged to each child.
extern char** environ;

namespace korvel::platform {
namespace {

std::optional<pid_t> spawn(const std::vector<std::string>& arguments, const std::string& working_folder)
{
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    std::vector<char*> argv;
    // The pointers refer into `arguments`, which outlives the spawn call; the vector ends with the
    // required null pointer.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Standard input opens read-only and standard output and error open write-only, all on
    // /dev/null.
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // The server's sockets and files (many are not close-on-exec) stay with the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // If the folder cannot be entered, posix_spawnp fails and spawn returns nullopt.
    if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
    // Its own session, no signal mask or handlers inherited from the server's threads.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // posix_spawnp searches PATH when argv[0] has no "/".
    const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::nullopt;
    return pid;
}

// Nobody waits for the program any more; a thread takes its exit status so no zombie stays.
void reap_when_it_ends(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        // Repeats only when interrupted by a signal; any other result ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

}  // namespace

bool start_program(const std::vector<std::string>& arguments)
{
    const auto pid = spawn(arguments, {});
    if (!pid) return false;
    reap_when_it_ends(*pid);
    return true;
}

bool start_and_await_verdict(const std::vector<std::string>& arguments, const std::string& working_folder,
                             std::chrono::milliseconds patience)
{
    const auto pid = spawn(arguments, working_folder);
    if (!pid) return false;
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(*pid, &status, WNOHANG);
        // Only a normal exit with status 0 counts as success; a death by signal is false.
        if (ended == *pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A result of 0 means the child is still running; any error other than EINTR is treated as
        // failure.
        if (ended < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= give_up) break;
        // Checks every 20 ms, so the verdict arrives at most about 20 ms after the child exits.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still running after `patience`: counted as success, and the exit status is collected later.
    reap_when_it_ends(*pid);
    return true;
}

}  // namespace korvel::platform
