#pragma once
// The FTP engine: one listening socket and every session accepted on it. It speaks the protocol
// and asks the host for every decision through its hooks (the On... members); an unassigned
// hook keeps the answer the engine presets.
//
// Threads: Start() runs NetworkThreads loops (a common::net::IoPool: one io_context and thread
// each) and listens with a common::net::AcceptLoop; a session is pinned to one loop for its life,
// so its hooks never overlap. Hooks of different sessions may run at once.
// Properties are written by the host before Start(); changing them while running is not
// supported except where a setter says so. No loop ever waits for another loop.
//
// Nothing on a loop may wait. Work that can runs on the worker pool and posts its result back
// to the session: the engine's own (MODE Z, checksums, long listings, SIZE of a mask, STOU's name
// search, the release of upload streams) and the hooks' (a hook marked "may defer" below hands
// its slow part to the session's deferral, hook_deferral.hpp: waits for a file, folder scans,
// file copies, password hashes). Worker code sees the session only as a snapshot of its record
// (TFtpCtrlSocket::Snapshot) and through its atomics (LastTick, AbortingTransfer, closed).
//
// File reads and writes, the rule: on a loop, system calls on one path or one open file whose
// cost does not grow with the data (stat, open, rename, unlink, mkdir, rmdir, the close of a file
// that was read), and page-cache reads and writes of a bounded size per handler: a transfer's
// chunk (TransferChunkSize) or a small file's checksum (at most 1 MiB). A full disk fails such a
// write rather than blocking it. On the worker pool: anything whose cost grows with a folder or a
// file (scans, wildcard matches, recursive sizes, copies, large checksums, compression), anything
// that may wait for a lock held across slow work or for another thread (password hashes), the
// completion of written files (their close, the safe-upload rename), fsync, statvfs, creating a
// work folder's path, and every name look-up.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ftp/engine/ftp_ctrl_socket.hpp"
#include "ftp/engine/hooks.hpp"

namespace korvel::ftp::engine {

class CommandTable;

class TFtpServer {
public:
    TFtpServer();
    virtual ~TFtpServer();
    TFtpServer(const TFtpServer&) = delete;
    TFtpServer& operator=(const TFtpServer&) = delete;

    // ---- properties ----
    std::string Name = "FtpServer1";
    std::string Addr = "0.0.0.0";    // numeric only; "" or "::": every address of IPv4 and IPv6
    std::string Port = "ftp";        // number or service name
    int ListenBackLog = 5;           // kept as a property; the socket listens with at least SOMAXCONN
    std::string Banner = "220 FTP Server ready.";
    int UserData = 0;
    int MaxClients = 0;              // 0 = no limit
    std::string PasvIpAddr;
    TFtpsOptions Options{ftpsCwdCheck, ftpsCdupHome, ftpsSiteXmlsd, ftpsThreadRecurDirs};
    int MD5UseThreadFileSize = 0;
    int TimeoutSecsLogin = 60;
    int TimeoutSecsIdle = 300;
    int TimeoutSecsXfer = 60;
    int ZlibMinLevel = 1;
    int ZlibMaxLevel = 9;
    std::string ZlibNoCompExt = ".zip;.rar;.7z;.cab;.lzh;.gz;.avi;.wmv;.mpg;.mp3;.jpg;.png;";
    int AlloExtraSpace = 1000000;
    std::int64_t ZlibMinSpace = 50000000;
    std::int64_t ZlibMaxSize = 500000000;
    std::uint32_t CodePage = 0;
    std::string Language = "EN*";
    int MaxAttempts = 12;
    std::uint32_t BandwidthLimit = 0;      // bytes per second per session socket; 0 = unlimited
    std::uint32_t BandwidthSampling = 1000;
    std::string ZlibWorkDir;               // default: <system temp>/korvel-ftp-zlib/
    std::uint16_t SrvFileModeRead = 64;
    std::uint16_t SrvFileModeWrite = 34;
    // Socket buffer sizes of data connections; applied only when set to something else than
    // the default 16384 (a fixed size switches off the kernel's auto-tuning).
    int SndBufSize = 16384;
    int RcvBufSize = 16384;

    // Engine settings of this implementation.
    int NetworkThreads = 0;                // 0 = number of cores, at least 2
    int WorkerThreads = 0;                 // 0 = number of cores, at least 2
    int EventTimerInterval = 5000;         // ms; tests shorten it
    std::size_t TransferChunkSize = 256 * 1024;  // bytes per socket read/write of a transfer

    // Passive port range; setters throw std::out_of_range / std::logic_error with the texts
    // "Invalid PasvPortRangeStart <n>.", "Unable to change PasvPortRangeStart when port is in use."...
    int PasvPortRangeStart() const;
    int PasvPortRangeSize() const;
    void SetPasvPortRangeStart(int value);
    void SetPasvPortRangeSize(int value);

    // ---- operations ----
    // Listen; errors throw std::system_error / std::runtime_error (an Addr that is not a numeric
    // address among them). Called from the host's own thread (the first Start starts the loops),
    // not from a hook.
    virtual void Start();
    // Closes the listener; sessions stay. Once it has returned no new client is taken in; it
    // waits for no loop, so a hook may call it too.
    void Stop();
    bool Active() const;
    void SetActive(bool value) { value ? Start() : Stop(); }
    int ClientCount() const;
    std::uint16_t ListenPort() const;    // the bound port (0 when not listening)
    void DisconnectAll();
    // Closes the session with that client number; throws "Disconnect: Not one of our clients".
    void Disconnect(int cli_id);
    bool IsClient(int cli_id) const;
    // Runs `fn` later on the session's loop with its record (dropped if the session closes
    // first); false when there is no such session. Never waits: to get something back, post the
    // answer from `fn` to where it is wanted.
    bool PostToClient(int cli_id, std::function<void(TFtpCtrlSocket&)> fn);
    std::vector<int> ClientIds() const;
    // Starts a download that OnGetProcessing deferred (DelayedSend): the session opens its file
    // and sends it; a failure is answered on the control connection. False: no such session.
    bool DoStartSendData(int cli_id);
    virtual bool IsSslServer() const { return false; }
    // FEAT lines a TLS engine adds before "211 END" (empty here).
    virtual std::string SslFeatures() const { return {}; }

    CommandTable& Commands();

    // ---- hooks ----
    TFtpSrvNotifyEvent OnStart, OnStop;
    TFtpSrvClientConnectEvent OnClientConnect, OnClientDisconnect;
    TFtpSrvClientCommandEvent OnClientCommand;
    TFtpSrvAnswerToClientEvent OnAnswerToClient;
    // May defer (a password hash is verified on the worker pool; the session reads no further
    // command meanwhile). It, or its deferral's finish, may set the session's home (SetHomeDir)
    // and account fields.
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvOtpMethodEvent OnOtpMethod;
    TFtpSrvOtpGetPasswordEvent OnOtpGetPassword;
    TFtpSrvTimeoutEvent OnTimeout;
    TFtpSrvHostEvent OnHost;
    TFtpSrvReinEvent OnRein;
    TFtpSrvLangEvent OnLang;
    TFtpSrvParamsAnswerEvent OnClntStr;
    TFtpSrvSecurityContextEvent OnEnterSecurityContext, OnLeaveSecurityContext;
    TFtpSrvDisplayEvent OnDisplay;

    TFtpSrvGetStreamEvent OnGetGetStream, OnGetPutStream, OnGetAppendStream;
    TFtpSrvDataSessionEvent OnStorSessionConnected, OnStorSessionClosed;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvDataSessionEvent OnRetrSessionConnected, OnRetrDataSent, OnRetrSessionClosed;
    TFtpSrvGetProcessingEvent OnGetProcessing;
    TFtpSrvPasvIpAddrEvent OnPasvIpAddr;
    TFtpSrvMd5CalculatedEvent OnMd5Calculated;
    TFtpSrvCompressFileEvent OnUpCompressFile, OnDownCompressFile;
    TFtpSrvClientEvent OnUpCompressedFile;

    // Maps a client's path: a non-empty NewFileName is the file-system path. The home test asks it
    // with the file name "?" (the directory being the resolved path); when assigned, its answer is
    // final there: empty means outside the home.
    TFtpSrvBuildFilePathEvent OnBuildFilePath;
    // OnChangeDirectory may defer (CWD, CDUP).
    TFtpSrvDirectoryAllowedEvent OnChangeDirectory, OnMakeDirectory;
    // OnValidatePut (STOR, APPE, STOU), OnValidateGet (RETR) and OnValidateDele (DELE) may defer.
    TFtpSrvValidateEvent OnValidatePut, OnValidateGet, OnValidateDele, OnValidateRmd, OnValidateRnFr,
        OnValidateRnTo, OnValidateSize, OnValidateMfmt;
    TFtpSrvUniqueFileNameEvent OnGetUniqueFileName;

    // Listings, checksums and SITE commands.
    TFtpSrvBuildDirectoryEvent OnBuildDirectory, OnAlterDirectory;
    TFtpSrvAddVirtFilesEvent OnAddVirtFiles;
    TFtpSrvFactsRightsEvent OnGetFactsRights;  // the "perm" fact; without it everything is offered
    TFtpSrvCalculateChecksumEvent OnCalculateMd5, OnCalculateCrc;
    TFtpSrvMd5CalculatedEvent OnCrcCalculated;
    // All five may defer (their outcome is the answer).
    TFtpSrvParamsAnswerEvent OnValidateAllo, OnSitePaswd, OnSiteExec, OnSiteMsg, OnCombine;

    // Internal: the implementation (sockets, loops, tables).
    struct Impl;
    Impl& impl() { return *impl_; }

protected:
    // Closes the listener, ends every session and stops the loops; a second call does nothing. A
    // derived engine calls it from its own destructor, so that no session outlives its parts.
    void shut_down();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::ftp::engine
