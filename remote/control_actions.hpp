#pragma once
// What the command interface asks of the program. The command interface (CommandInterface) declares
// it; the program's controller implements it.
//
// Threads: every call comes from the command interface's own action thread, one call at a time, in
// the order the connections asked for them — never from a network thread, so a call may block
// (hand the work to the controller or GUI thread and wait for it) without stalling the other
// connections. While a call blocks, later requests of any connection wait their turn.
//
// Shutdown: CommandInterface::stop() waits up to 2 s for a call in progress and then leaves it to
// finish on its own, so a call that waits for the very thread that runs stop() cannot hang the
// shutdown. Such a call must end by itself later (for example when the controller's queue is
// destroyed and the future it waits on breaks) and must not use anything of the command interface.
//
// Logging: the command interface adds no log lines of its own. The program logs
// "- TCP command interface started (60997)." or "- Failed to start TCP command interface (60997)."
// around CommandInterface::start(), and whatever its start and stop sequence logs.

namespace korvel::remote {

class ControlActions {
public:
    virtual ~ControlActions() = default;

    // The server counts as running when the plain FTP engine is active.
    virtual bool is_running() = 0;
    // Runs the start sequence and returns once it has finished. Throws (any std::exception) when an
    // engine cannot start: the requesting connection is then closed without a reply.
    virtual void startftpserver() = 0;
    // Runs the stop sequence and returns once it has finished.
    virtual void stopftpserver() = 0;
    // Minimise / restore the application window; headless they just return.
    virtual void minimize() = 0;
    virtual void restore() = 0;
    // Sets the flag that the controller's 2-second tick reads to end the program (stop sequence,
    // everything saved, no exit question). Called only after the "+Exiting.." reply has been sent.
    virtual void request_exit() = 0;
    // `tftp_enabled` of the settings, read and written under the settings lock. A change takes
    // effect at the next start sequence and is saved with the settings at exit.
    virtual bool get_tftp_enabled() = 0;
    virtual void set_tftp_enabled(bool enabled) = 0;
};

}  // namespace korvel::remote
