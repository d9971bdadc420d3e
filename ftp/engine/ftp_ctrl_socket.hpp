#pragma once
// One FTP session as the hooks see it: the per-session record of the control connection, its
// data connection and its transfer. The engine owns it; a hook receives it by reference and may
// read and write its fields while the hook runs (on the session's loop). Paths are POSIX paths;
// a home or current directory always ends with "/".

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ftp/engine/hook_deferral.hpp"
#include "ftp/engine/hooks.hpp"

namespace korvel::ftp::engine {

// The live connection behind a session record (implemented by the engine).
class SessionLink {
public:
    virtual ~SessionLink() = default;
    virtual void SendAnswer(const std::string& answer) = 0;  // adds CR LF, goes through OnAnswerToClient
    virtual void SendStr(const std::string& text) = 0;       // raw bytes on the control connection
    virtual void Close() = 0;                                // closes the session (idempotent)
    virtual HookDeferral Defer() = 0;                        // see TFtpCtrlSocket::Defer
};

// 32-bit millisecond tick; all bits set means "never".
inline constexpr std::uint32_t kTickNever = 0xFFFFFFFFu;
std::uint32_t tick_now();  // steady clock in ms, wrapping at 2^32, never kTickNever

class TFtpCtrlSocket {
public:
    TFtpCtrlSocket();
    TFtpCtrlSocket(const TFtpCtrlSocket&) = delete;
    TFtpCtrlSocket& operator=(const TFtpCtrlSocket&) = delete;
    ~TFtpCtrlSocket();

    // ---- operations the hooks use ----
    const std::string& UserName() const { return FUserName; }
    const std::string& PassWord() const { return FPassWord; }
    const std::string& HomeDir() const { return FHomeDir; }
    void SetHomeDir(const std::string& value);            // appends "/" when missing
    const std::string& Directory() const { return FDirectory; }
    // Applies the change-directory rules; throws HookRefusal with the rule's text on failure.
    void SetDirectory(const std::string& value);
    const std::string& Host() const { return FHost; }
    const std::string& Lang() const { return FLang; }
    std::uint32_t CurrentCodePage() const { return FCurrentCodePage; }
    const TFtpOptions& Options() const { return FOptions; }
    void SetOptions(TFtpOptions value);                   // also sets the current code page
    const std::string& PeerAddr() const { return FPeerAddr; }
    std::uint16_t PeerPort() const { return FPeerPort; }
    const std::string& LocalAddr() const { return FLocalAddr; }
    std::uint16_t LocalPort() const { return FLocalPort; }
    TFtpCtrlState FtpState() const { return FFtpState; }
    bool AbortingTransfer() const { return FAbortingTransfer.load(); }
    void SetAbortingTransfer(bool value) { FAbortingTransfer.store(value); }
    int CliId() const { return FCliId; }
    // The client key: "<address>:<port>".
    std::string ClientKey() const { return FPeerAddr + ":" + std::to_string(FPeerPort); }

    void SendAnswer(const std::string& answer);  // no-op once the connection is gone
    void SendStr(const std::string& text);
    void Close();
    // Inside a hook that may defer: the command waits for the returned deferral (hook_deferral.hpp).
    // Throws std::logic_error outside such a hook, and on a snapshot.
    HookDeferral Defer();
    // A copy of this record's fields as they are now, for work off the session's loop: no streams
    // (DataStream, ZFileStream) and no live connection (SendAnswer, SendStr and Close do nothing,
    // Defer throws). Call it on the session's loop.
    std::shared_ptr<const TFtpCtrlSocket> Snapshot() const;

    // ---- fields (the names hooks and the listing/checksum code use) ----
    int FCliId = 0;
    bool FBusy = false;
    double FConnectedSince = 0;    // TDateTime
    double FLastCommand = 0;       // TDateTime
    int FCommandCount = 0;
    std::string FBanner;
    std::string FUserName;
    std::string FPassWord;
    bool FCloseRequest = false;
    std::string FHomeDir = "/tmp/";
    std::string FDirectory = "/tmp/";
    TFtpCtrlState FFtpState = TFtpCtrlState::ftpcInvalid;
    std::atomic<bool> FAbortingTransfer{false};
    int FUserData = 0;
    std::string FPeerAddr;
    std::uint16_t FPeerPort = 0;
    std::string FLocalAddr;
    std::uint16_t FLocalPort = 0;
    std::string FHost;
    std::string FLang;
    TFtpOptions FOptions;
    std::uint32_t FCodePage = 0;
    std::uint32_t FCurrentCodePage = 0;
    int FSndBufSize = 16384;
    int FRcvBufSize = 16384;
    TFtpServer* FtpServer = nullptr;

    bool BinaryMode = false;
    std::string DataAddr;
    std::string DataPort = "ftp-data";
    std::string FileName;
    std::string FilePath;
    bool DataSessionActive = false;
    TStreamPtr DataStream;
    bool HasOpenedFile = false;
    std::string TransferError;
    bool DataSent = false;
    std::uint8_t CurCmdType = 0;
    std::string MD5Digest;
    bool MD5OnTheFlyFlag = false;
    bool AnswerDelayed = false;
    std::int64_t ByteCount = 0;
    std::int64_t RestartPos = 0;
    std::int64_t HashStartPos = 0;
    std::int64_t HashEndPos = 0;
    std::string FromFileName;
    std::string ToFileName;
    bool PassiveMode = false;
    bool PassiveStart = false;
    bool PassiveConnected = false;
    TOtpMethod OtpMethod = TOtpMethod::OtpKeyNone;
    int OtpSequence = -1;
    std::string OtpSeed;
    std::atomic<std::uint32_t> LastTick{0};
    std::string ClntStr;
    std::string DirListPath;
    bool DirListSubDir = false;
    bool DirListHidden = false;
    TListType DirListType = TListType::ListTypeName;
    TFtpTransMode CurrTransMode = TFtpTransMode::ftpTransModeStream;
    TZStreamState ZStreamState = TZStreamState::ftpZStateNone;
    int ZReqLevel = 1;
    int ZCurLevel = 0;
    std::string ZCompFileName;
    TStreamPtr ZFileStream;
    std::string ZCompInfo;
    bool ZCompFileDelete = false;
    std::uint32_t SessStartTick = 0;
    std::uint32_t ReqStartTick = 0;
    std::uint32_t XferStartTick = 0;
    std::uint32_t ReqDurMilliSecs = 0;
    std::atomic<std::int64_t> TotGetBytes{0};
    std::atomic<std::int64_t> TotPutBytes{0};
    std::string SessIdInfo;
    std::uint16_t FileModeRead = 64;
    std::uint16_t FileModeWrite = 34;
    std::string AccountIniName;
    std::string AccountPassword;
    bool AccountReadOnly = false;
    int FailedAttempts = 0;
    std::uint32_t DelayAnswerTick = kTickNever;
    std::uint32_t CBandwidthLimit = 0;
    std::uint32_t CBandwidthSampling = 1000;
    // TLS state (filled by the TLS engine).
    bool ProtP = false;
    bool AuthFlag = false;
    bool CccFlag = false;
    std::uint8_t CurFtpSslType = 0;

    // Set by the engine while the connection is alive.
    SessionLink* Link = nullptr;
};

}  // namespace korvel::ftp::engine
