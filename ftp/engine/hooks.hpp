#pragma once
// Types shared by the engine and the code that answers its hooks: refusals, option sets, login
// states, command kinds, the stream interface through which files and listings move, and the
// hook signatures. No Asio here: this header is included widely.
//
// Threads: every hook of a session runs on that session's network loop (or, where a hook says
// so, on the worker that runs the session's job, with a snapshot of the session's record). Hooks
// of different sessions may run at the same time. A hook must return quickly and never block; a
// hook that must wait, and that ftp_server.hpp marks "may defer", hands the wait to the session's
// deferral (hook_deferral.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct x509_st;  // OpenSSL's certificate

namespace korvel::ftp::engine {

class TFtpServer;
class TFtpCtrlSocket;

// A hook refuses by throwing; the message becomes the command's failure reply ("501 <message>"
// unless the command has its own exception reply). Any std::exception works the same way.
struct HookRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Engine option set (bit = ordinal position).
enum TFtpsOption : std::uint16_t {
    ftpsCwdCheck = 0,
    ftpsCdupHome = 1,
    ftpsCalcMD5OnTheFly = 2,
    ftpsCalcCRCOnTheFly = 3,
    ftpsNoPasvIpAddrInLan = 4,
    ftpsNoPasvIpAddrSameSubnet = 5,
    ftpsHidePhysicalPath = 6,
    ftpsModeZCompress = 7,
    ftpsSiteXmlsd = 8,
    ftpsThreadRecurDirs = 9,
    ftpsThreadAllDirs = 10,
    ftpsModeZNoResume = 11,
    ftpsEnableUtf8 = 12,
    ftpsDefaultUtf8On = 13,
    ftpsAutoDetectCodePage = 14,
};

// Session option set (bit = ordinal position).
enum TFtpOption : std::uint8_t {
    ftpcUNC = 0,
    ftpCwdCheck = 1,
    ftpCdupHome = 2,
    ftpHidePhysicalPath = 3,
    ftpModeZCompress = 4,
    ftpUtf8On = 5,
    ftpAutoDetectCodePage = 6,
};

// A small bit set over one of the option enumerations above.
template <typename Enum, typename Bits>
class OptionSet {
public:
    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Bits bits) : bits_(bits) {}
    constexpr OptionSet(std::initializer_list<Enum> members)
    {
        for (Enum m : members) bits_ = static_cast<Bits>(bits_ | (Bits{1} << m));
    }
    constexpr bool has(Enum m) const { return (bits_ >> m) & 1U; }
    constexpr void add(Enum m) { bits_ = static_cast<Bits>(bits_ | (Bits{1} << m)); }
    constexpr void remove(Enum m) { bits_ = static_cast<Bits>(bits_ & ~(Bits{1} << m)); }
    constexpr Bits value() const { return bits_; }
    constexpr bool operator==(const OptionSet&) const = default;

private:
    Bits bits_ = 0;
};
using TFtpsOptions = OptionSet<TFtpsOption, std::uint16_t>;
using TFtpOptions = OptionSet<TFtpOption, std::uint8_t>;

// Login state of a session.
enum class TFtpCtrlState : std::uint8_t {
    ftpcInvalid = 0,
    ftpcWaitingUserCode = 1,
    ftpcWaitingPassword = 2,
    ftpcReady = 3,
    ftpcWaitingAnswer = 4,
    ftpcFailedAuth = 5,
};

// One-time-password methods (never active in the program; kept for hosts that choose one).
enum class TOtpMethod : std::uint8_t { OtpKeyNone = 0, OtpKeyMd4, OtpKeyMd5, OtpKeySha1 };

// Kind of the command being handled (`CurCmdType`). Commands without a kind of their own keep
// their command-table position.
namespace cmd {
inline constexpr std::uint8_t PORT = 0, STOR = 1, RETR = 2, CWD = 3, XPWD = 4, PWD = 5, USER = 6,
    PASS = 7, LIST = 8, NLST = 9, TYPE = 10, SYST = 11, QUIT = 12, DELE = 13, SIZE = 14, REST = 15,
    RNFR = 16, RNTO = 17, MKD = 18, RMD = 19, NOOP = 22, CDUP = 23, APPE = 24, STRU = 25,
    MDTM = 28, OVER = 31, STOU = 32, FEAT = 33, MLST = 34, MLSD = 35, MFMT = 36, MD5 = 37,
    XCRC = 38, XMD5 = 39, ALLO = 40, CLNT = 41, SITE_PSWD = 43, SITE_EXEC = 44, SITE_INDEX = 45,
    SITE_ZONE = 46, SITE_MSG = 47, SITE_CMLSD = 48, SITE_DMLSD = 49, COMB = 50, XCMLSD = 51,
    XDMLSD = 52, HOST = 53, REIN = 54, LANG = 55, AUTH = 56, CCC = 57, PBSZ = 58, PROT = 59,
    EPSV = 60, EPRT = 61;
}  // namespace cmd

// Transfer mode and MODE Z state of a session.
enum class TFtpTransMode : std::uint8_t { ftpTransModeStream = 0, ftpTransModeZDeflate = 1 };
enum class TZStreamState : std::uint8_t { ftpZStateNone = 0, ftpZStateSaveDecom = 1, ftpZStateSaveComp = 2 };

// Listing kind (filled by the listing commands).
enum class TListType : std::uint8_t { ListTypeName = 0, ListTypeUnix = 1, ListTypeFacts = 2 };

// File open modes handed to the stream hooks.
enum class TFileMode : std::uint16_t {
    fmCreate = 0xFF00,      // create or truncate, write
    fmOpenRead = 64,        // read (the engine default for downloads)
    fmOpenReadWrite = 34,   // read and write (appends and resumed uploads)
};

// The source or target of a transfer: a file or an in-memory listing. Streams are used from one
// thread at a time (the session's loop, or the worker running the session's job). Errors throw
// std::exception (the message reaches the client in the transfer's failure reply).
class TStream {
public:
    virtual ~TStream() = default;
    virtual std::size_t Read(char* buffer, std::size_t count) = 0;  // 0 at the end
    virtual void Write(const char* buffer, std::size_t count) = 0;   // all or throw
    virtual std::int64_t Seek(std::int64_t position) = 0;            // from the start; new position
    virtual std::int64_t Position() const = 0;
    virtual std::int64_t Size() const = 0;
    // Pacing for speed limits: how long the engine waits before the next Read or Write after
    // `count` bytes just moved on the data connection. The engine waits on a timer, so a limited
    // stream never sleeps. Asked after every chunk of the transfer, in MODE Z too (then `count`
    // counts the compressed bytes on the wire).
    virtual std::chrono::milliseconds PaceAfter(std::size_t count) { (void)count; return {}; }
    // The most bytes a paced stream wants moved between two PaceAfter calls, so that its pace
    // stays even; 0 (the default): the engine's own chunk size.
    virtual std::size_t PaceChunk() const { return 0; }
    // A stream over a plain file may give its descriptor: a download then goes from the file to
    // the socket without a copy (sendfile), Read is not called and the engine reports every piece
    // sent so with SentDirect. -1 (the default): always Read.
    virtual int NativeHandle() const { return -1; }
    // `count` bytes went from NativeHandle to the socket: the position moves on by that much.
    virtual void SentDirect(std::size_t count) { Seek(Position() + static_cast<std::int64_t>(count)); }
    // Completes the stream when the engine is done with it: what is buffered is written and the
    // file closed. Throws std::exception when that fails, so that an upload whose last bytes never
    // reached the file ends with a failure reply. The engine releases the stream right after.
    virtual void Close() {}
};
using TStreamPtr = std::unique_ptr<TStream>;

// What the data-connection hooks see of the data socket.
struct TDataSocketInfo {
    std::string PeerAddr;
    std::uint16_t PeerPort = 0;
    std::string LocalAddr;
    std::uint16_t LocalPort = 0;
};

// Listing entries (defined by the listing code).
struct TWyxFileRecs;

// What the session's account may do in a listed directory, as the "perm" fact of MLSD and MLST
// tells clients (RFC 3659 letters: a file's "a", "w" upload, "r" download, "f" rename, "d" delete;
// a directory's "c" upload, "m" make directory, "e" change to it, "l" list it, "f" rename, "d"
// delete it, "p" delete files in it). Everything starts allowed: the engine itself knows no rights.
struct FactsRights {
    bool download = true;
    bool upload = true;
    bool rename = true;
    bool delete_file = true;
    bool delete_directory = true;
    bool make_directory = true;
    bool change_directory = true;
};

// Hook signatures. `Sender` is the engine, `Client` the session; reference parameters are the
// ones a handler may change.
// The connection a TLS hook reports on: the session's control connection or its data connection,
// with what its handshake negotiated ("" before or after a failed one).
struct TSslSocketInfo {
    bool DataConnection = false;
    std::string PeerAddr;
    std::uint16_t PeerPort = 0;
    std::string Cipher;    // "TLS_AES_256_GCM_SHA384"
    std::string Protocol;  // "TLSv1.3"
    bool Resumed = false;  // the handshake resumed an earlier session
};

using TFtpSrvNotifyEvent = std::function<void(TFtpServer& Sender)>;
using TFtpSrvClientConnectEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, int AError)>;
using TFtpSrvClientCommandEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                     std::string& Keyword, std::string& Params, std::string& Answer)>;
using TFtpSrvAnswerToClientEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, std::string& Answer)>;
using TFtpSrvAuthenticateEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                    const std::string& UserName, const std::string& Password,
                                                    bool& Authenticated)>;
using TFtpSrvOtpMethodEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                 const std::string& UserName, TOtpMethod& OtpMethod)>;
using TFtpSrvOtpGetPasswordEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                      const std::string& UserName, std::string& UserPassword)>;
using TFtpSrvTimeoutEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                               std::uint32_t Duration, bool& Abort)>;
using TFtpSrvHostEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                            const std::string& Host, bool& Allowed)>;
using TFtpSrvReinEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, bool& Allowed)>;
using TFtpSrvLangEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                            const std::string& Lang, bool& Allowed)>;
using TFtpSrvParamsAnswerEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                    std::string& Params, std::string& Answer)>;
using TFtpSrvClientEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client)>;
// The security-context hooks: on a worker, `Client` is a snapshot of the session's record.
using TFtpSrvSecurityContextEvent = std::function<void(TFtpServer& Sender, const TFtpCtrlSocket& Client)>;
using TFtpSrvDisplayEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, const std::string& Msg)>;

using TFtpSrvGetStreamEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                 const std::string& Filepath, TFileMode FileMode,
                                                 TStreamPtr& Stream)>;
using TFtpSrvDataSessionEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                   const TDataSocketInfo& Data, int AError)>;
using TFtpSrvDataAvailableEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                     const TDataSocketInfo& Data, const char* Buf,
                                                     std::size_t Len, int AError)>;
using TFtpSrvGetProcessingEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, bool& DelayedSend)>;
using TFtpSrvPasvIpAddrEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                  std::string& APasvIpAddr, bool& SetPasvIpAddr)>;
using TFtpSrvMd5CalculatedEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                     const std::string& FilePath, const std::string& Md5Sum)>;
using TFtpSrvCompressFileEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, bool& Done)>;

using TFtpSrvBuildFilePathEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                     const std::string& Directory, const std::string& FileName,
                                                     std::string& NewFileName)>;
using TFtpSrvDirectoryAllowedEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                        const std::string& Directory, bool& Allowed)>;
using TFtpSrvValidateEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                std::string& FilePath, bool& Allowed)>;
using TFtpSrvUniqueFileNameEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client, std::string& FileName)>;

// Listing and checksum hooks (answered for the listing and checksum commands).
using TFtpSrvBuildDirectoryEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                      std::string& Directory, bool Detailed)>;
// `Client` is a snapshot of the session's record taken when the listing began (it runs on a worker).
using TFtpSrvAddVirtFilesEvent = std::function<void(TFtpServer& Sender, const TFtpCtrlSocket& Client,
                                                    TWyxFileRecs& LocFiles, int& TotalFiles,
                                                    const std::function<bool()>& ProgressCallback)>;
// Asked once per facts listing (MLSD, SITE CMLSD/DMLSD, MLST) with the listed directory (a
// file-system path ending with "/"); the answer applies to every entry of that listing.
using TFtpSrvFactsRightsEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                   const std::string& Directory, FactsRights& Rights)>;
using TFtpSrvCalculateChecksumEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                         std::string& FilePath, std::string& Md5Sum, bool& Allowed)>;
// TLS hooks of a TLS engine (ssl_ftp_server.hpp). After every handshake: ErrCode 0 on success;
// Disconnect starts true after a failure and false after a success, and a control connection
// whose hook leaves it true is dropped. While judging a client certificate (only when the context
// asks clients for one): Ok comes in as 1 when the library accepted it and goes out as the verdict.
using TFtpSrvSslHandshakeDoneEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                        const TSslSocketInfo& Socket, std::uint16_t ErrCode,
                                                        x509_st* PeerCert, bool& Disconnect)>;
using TFtpSrvSslVerifyPeerEvent = std::function<void(TFtpServer& Sender, TFtpCtrlSocket& Client,
                                                     const TSslSocketInfo& Socket, int& Ok, x509_st* Cert)>;

}  // namespace korvel::ftp::engine
