#pragma once
// The narrow interface through which every command handler (the *_commands.cpp files) drives a
// session: replies, the control and data channels, transfers, worker jobs, path resolution and
// the security-context hooks. Everything here is called on the session's loop unless a function
// says otherwise. No Asio in this header: the two channels are engine-internal classes
// (control_channel.hpp, data_channel.hpp) that only the handlers needing them include.

#include <exception>
#include <functional>
#include <string>

#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/engine/hooks.hpp"

namespace korvel::ftp::engine {

class TFtpServer;
class ControlChannel;
class DataChannel;

class SessionServices {
public:
    virtual ~SessionServices() = default;

    virtual TFtpServer& Server() = 0;
    virtual TFtpCtrlSocket& Client() = 0;

    // A reply on the control connection (CR LF added; OnAnswerToClient applies; LastTick renewed).
    virtual void SendAnswer(const std::string& answer) = 0;
    // Closes the session once what was queued has left (a refusal still reaches the client).
    virtual void Close() = 0;
    // Closes the session once the reply of the command being handled has left; no further
    // command line is read. `drop_input`: what the client sent beyond it is dropped unread.
    virtual void CloseAfterReply(bool drop_input) = 0;

    // The session's two channels.
    virtual ControlChannel& Control() = 0;
    virtual DataChannel& Data() = 0;
    // Passive mode (PASV, EPSV): leaving it drops the old listener and any transfer still waiting
    // for its connection; ListenPassive opens a new listener on the control connection's address
    // ("" or a short reason); AcceptPassive then takes the client's connection for the next
    // transfer; DropPassiveListener closes a listener that will not be announced and gives its
    // port back.
    virtual void LeavePassiveMode() = 0;
    virtual std::string ListenPassive() = 0;
    virtual void AcceptPassive() = 0;
    virtual void DropPassiveListener() = 0;
    // Ends the transfer under way now (its closed handler gives the final reply).
    virtual void AbortTransfer() = 0;
    // An upload's target: ClaimUploadTarget takes the file for this session's upload (false,
    // with `answer` set, while another upload writes it); PrepareReceive then readies the data
    // connection for `Client().FilePath`.
    virtual bool ClaimUploadTarget(const std::string& path, std::string& answer) = 0;
    virtual void PrepareReceive() = 0;

    // Sending `Client().DataStream` over the data connection: `answer` holds the "150" reply;
    // on failure it is replaced by the failure reply (e.g. "501 Cannot RETR. ..."). When the
    // answer still starts with "15" the engine sends it before the first data byte and replies
    // "226 File sent ok" (or the failure) when the stream has been sent. The stream becomes the
    // engine's. Mirrors `DoStartSendData`.
    virtual void DoStartSendData(std::string& answer) = 0;
    // After a transfer command failed in passive mode with `answer` (not starting with "15"):
    // accept and ignore the client's passive connection. `upload` picks the handlers.
    virtual void ArmFailedTransfer(const std::string& answer, bool upload) = 0;

    // Runs `work` on the worker pool (the session's one job: false when one is already running,
    // or when the session is closing). `done` then runs on the session's loop, only if the
    // session is still open; `LastTick` is renewed before it. `work` may call OnEnter/Leave
    // security context and must check `Terminated()` in long loops.
    virtual bool StartJob(const std::string& keyword, std::function<void()> work, std::function<void()> done) = 0;
    virtual bool JobRunning() const = 0;
    // True while a data transfer runs or waits for its connection, or a job or task that owns
    // the session's data streams (compression, a listing) runs, or any job runs in MODE Z (the
    // transfer would need the job's place): a new transfer command must be refused then,
    // leaving the running one alone.
    virtual bool TransferBusy() const = 0;
    // Runs `work` on the worker pool beside the session's job (a listing while a checksum job
    // runs); `done` then runs on the session's loop, only if the session is still open. False
    // when the session is closing. The work must not touch what the running job uses.
    virtual bool RunTask(std::function<void()> work, std::function<void()> done) = 0;
    // Releases the session's data streams (the compressed copy and its temporary file too).
    virtual void CloseFileStreams() = 0;
    // True once the session's connection has closed (safe from the worker thread).
    virtual bool Terminated() const = 0;
    // Posts `fn` to the session's loop (dropped when the session has closed).
    virtual void Post(std::function<void()> fn) = 0;

    // Holding a command while something slow happens elsewhere (hook_deferral.hpp). While it is
    // held the command sends no reply and the session reads no further command line; other
    // sessions go on; a session that closes meanwhile drops the rest of the command.
    //
    // AskHook calls a hook that may defer: `call` runs it with the outcome as its out-parameters
    // (preset as given); `then` carries the command on with the outcome and the hook's exception
    // (null when none) and fills the answer — at once (into `answer`) when the hook answered, or
    // later on the loop when it deferred. A `then` that throws answers "501 <message>".
    using HookCall = std::function<void(HookOutcome&)>;
    using HookThen = std::function<void(HookOutcome&, std::exception_ptr, std::string& answer)>;
    virtual void AskHook(const HookCall& call, HookOutcome preset, HookThen then, std::string& answer) = 0;
    // The engine's own slow step of a command: `work` on the worker pool (it must not touch the
    // session record: capture copies), then `then` fills the answer on the loop. The command's
    // answer is sent once `then` has run.
    virtual void AwaitWork(std::function<void()> work, std::function<void(std::string& answer)> then,
                           std::string& answer) = 0;

    // Paths (POSIX): the client's argument resolved against a directory (OnBuildFilePath first),
    // the home test (OnBuildFilePath with "?"), and the path as shown in replies.
    virtual std::string ResolveClientPath(const std::string& directory, const std::string& argument) = 0;
    virtual bool PathInsideHome(const std::string& path) = 0;
    virtual std::string ClientVisiblePath(const std::string& path) = 0;

    // Diagnostics through OnDisplay.
    virtual void Display(const std::string& msg) = 0;
};

// RAII bracket around file-system access: the security-context hooks, with the session's record
// on its loop, or with a snapshot of the record (TFtpCtrlSocket::Snapshot) on a worker.
class SecurityContext {
public:
    explicit SecurityContext(SessionServices& s) : SecurityContext(s.Server(), s.Client()) {}
    SecurityContext(TFtpServer& server, const TFtpCtrlSocket& client);
    ~SecurityContext();
    SecurityContext(const SecurityContext&) = delete;
    SecurityContext& operator=(const SecurityContext&) = delete;

private:
    TFtpServer& server_;
    const TFtpCtrlSocket& client_;
};

}  // namespace korvel::ftp::engine
