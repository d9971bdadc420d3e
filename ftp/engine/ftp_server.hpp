#pragma once
// The FTP engine: one listening socket and every session accepted on it. It speaks the protocol
// and asks the host for every decision through its hooks (the On... members); an unassigned
// hook keeps the answer the engine presets.
//
// Threads: Start() runs NetworkThreads loops (one io_context each); a session is pinned to one
// loop for its life, so its hooks never overlap. Hooks of different sessions may run at once.
// Properties are written by the host before Start(); changing them while running is not
// supported except where a setter says so. Blocking work (MODE Z, checksums, long listings, the
// release of upload streams) runs on a worker pool and posts its result back to the session.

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
    std::string Addr = "0.0.0.0";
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
    // Listen; errors throw std::system_error / std::runtime_error. Called from the host's own
    // thread (it waits for the listener's loop), not from a hook.
    void Start();
    void Stop();                  // close the listener; sessions stay (callable from a hook too)
    bool Active() const;
    void SetActive(bool value) { value ? Start() : Stop(); }
    int ClientCount() const;
    std::uint16_t ListenPort() const;    // the bound port (0 when not listening)
    void DisconnectAll();
    // Closes the session with that client number; throws "Disconnect: Not one of our clients".
    void Disconnect(int cli_id);
    bool IsClient(int cli_id) const;
    // Runs `fn` on the session's loop with its record (a snapshot of its fields for display);
    // returns false when there is no such session.
    bool WithClient(int cli_id, std::function<void(TFtpCtrlSocket&)> fn);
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
    // Runs on a worker thread (it may verify a password hash); the session reads no further
    // command until it returns. It may set the session's home (SetHomeDir) and account fields,
    // but must not send on the session (SendAnswer/SendStr/Close belong to the session's loop).
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvOtpMethodEvent OnOtpMethod;
    TFtpSrvOtpGetPasswordEvent OnOtpGetPassword;
    TFtpSrvTimeoutEvent OnTimeout;
    TFtpSrvHostEvent OnHost;
    TFtpSrvReinEvent OnRein;
    TFtpSrvLangEvent OnLang;
    TFtpSrvParamsAnswerEvent OnClntStr;
    TFtpSrvClientEvent OnEnterSecurityContext, OnLeaveSecurityContext;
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
    TFtpSrvDirectoryAllowedEvent OnChangeDirectory, OnMakeDirectory;
    TFtpSrvValidateEvent OnValidatePut, OnValidateGet, OnValidateDele, OnValidateRmd, OnValidateRnFr,
        OnValidateRnTo, OnValidateSize, OnValidateMfmt;
    TFtpSrvUniqueFileNameEvent OnGetUniqueFileName;

    // Listings, checksums and SITE commands.
    TFtpSrvBuildDirectoryEvent OnBuildDirectory, OnAlterDirectory;
    TFtpSrvAddVirtFilesEvent OnAddVirtFiles;
    TFtpSrvFactsRightsEvent OnGetFactsRights;  // the "perm" fact; without it everything is offered
    TFtpSrvCalculateChecksumEvent OnCalculateMd5, OnCalculateCrc;
    TFtpSrvMd5CalculatedEvent OnCrcCalculated;
    TFtpSrvParamsAnswerEvent OnValidateAllo, OnSitePaswd, OnSiteExec, OnSiteMsg, OnCombine;

    // Internal: the implementation (sockets, loops, tables).
    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::ftp::engine
