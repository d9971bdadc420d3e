/*
 * Gives the control session two services: handing out a deferral through its live link, and
 * producing a detached, read-only copy of its state. Snapshot builds a fresh object field by
 * field, reading each atomic with its own load, so the copy's values are not all taken at one
 * instant. The copy carries no link and is returned as a shared pointer to const, so it can be
 * kept and read after the live session changes.
 */
#include "ftp/engine/ftp_ctrl_socket.hpp"

#include <stdexcept>

namespace korvel::ftp::engine {

TFtpCtrlSocket::TFtpCtrlSocket() = default;
TFtpCtrlSocket::~TFtpCtrlSocket() = default;

HookDeferral TFtpCtrlSocket::Defer()
{
    // Deferral goes through Link, so a session without one throws std::logic_error instead of
    // returning a deferral.
    if (!Link) throw std::logic_error("Defer: the session is not live");
    return Link->Defer();
}

std::shared_ptr<const TFtpCtrlSocket> TFtpCtrlSocket::Snapshot() const
{
    // Starts from a default-constructed object, so any field not assigned below keeps its default
    // value.
    auto s = std::make_shared<TFtpCtrlSocket>();
    // Every field but the streams and the link; atomics give their current value.
    s->FCliId = FCliId;
    s->FBusy = FBusy;
    s->FConnectedSince = FConnectedSince;
    s->FLastCommand = FLastCommand;
    s->FCommandCount = FCommandCount;
    s->FBanner = FBanner;
    s->FUserName = FUserName;
    // Credentials are copied as well (FPassWord here, AccountPassword below), so any holder of a
    // snapshot holds them too.
    s->FPassWord = FPassWord;
    s->FCloseRequest = FCloseRequest;
    s->FHomeDir = FHomeDir;
    s->FDirectory = FDirectory;
    s->FFtpState = FFtpState;
    // Each atomic is read with a separate load, and plain fields are read without any lock here.
    s->FAbortingTransfer = FAbortingTransfer.load();
    s->FUserData = FUserData;
    s->FPeerAddr = FPeerAddr;
    s->FPeerPort = FPeerPort;
    s->FLocalAddr = FLocalAddr;
    s->FLocalPort = FLocalPort;
    s->FHost = FHost;
    s->FLang = FLang;
    s->FOptions = FOptions;
    s->FCodePage = FCodePage;
    s->FCurrentCodePage = FCurrentCodePage;
    s->FSndBufSize = FSndBufSize;
    s->FRcvBufSize = FRcvBufSize;
    s->FtpServer = FtpServer;
    s->BinaryMode = BinaryMode;
    s->DataAddr = DataAddr;
    s->DataPort = DataPort;
    s->FileName = FileName;
    s->FilePath = FilePath;
    s->DataSessionActive = DataSessionActive;
    s->HasOpenedFile = HasOpenedFile;
    s->TransferError = TransferError;
    s->DataSent = DataSent;
    s->CurCmdType = CurCmdType;
    s->MD5Digest = MD5Digest;
    s->MD5OnTheFlyFlag = MD5OnTheFlyFlag;
    s->AnswerDelayed = AnswerDelayed;
    s->ByteCount = ByteCount;
    s->RestartPos = RestartPos;
    s->HashStartPos = HashStartPos;
    s->HashEndPos = HashEndPos;
    s->FromFileName = FromFileName;
    s->ToFileName = ToFileName;
    s->PassiveMode = PassiveMode;
    s->PassiveStart = PassiveStart;
    s->PassiveConnected = PassiveConnected;
    s->OtpMethod = OtpMethod;
    s->OtpSequence = OtpSequence;
    s->OtpSeed = OtpSeed;
    s->LastTick = LastTick.load();
    s->ClntStr = ClntStr;
    s->DirListPath = DirListPath;
    s->DirListSubDir = DirListSubDir;
    s->DirListHidden = DirListHidden;
    s->DirListType = DirListType;
    s->CurrTransMode = CurrTransMode;
    s->ZStreamState = ZStreamState;
    s->ZReqLevel = ZReqLevel;
    s->ZCurLevel = ZCurLevel;
    s->ZCompFileName = ZCompFileName;
    s->ZCompInfo = ZCompInfo;
    s->ZCompFileDelete = ZCompFileDelete;
    s->SessStartTick = SessStartTick;
    s->ReqStartTick = ReqStartTick;
    s->XferStartTick = XferStartTick;
    s->ReqDurMilliSecs = ReqDurMilliSecs;
    // TotGetBytes and TotPutBytes are loaded separately, so during a transfer the pair can reflect
    // different moments.
    s->TotGetBytes = TotGetBytes.load();
    s->TotPutBytes = TotPutBytes.load();
    s->SessIdInfo = SessIdInfo;
    s->FileModeRead = FileModeRead;
    s->FileModeWrite = FileModeWrite;
    s->AccountIniName = AccountIniName;
    s->AccountPassword = AccountPassword;
    s->AccountReadOnly = AccountReadOnly;
    s->FailedAttempts = FailedAttempts;
    s->DelayAnswerTick = DelayAnswerTick;
    s->CBandwidthLimit = CBandwidthLimit;
    s->CBandwidthSampling = CBandwidthSampling;
    s->ProtP = ProtP;
    s->AuthFlag = AuthFlag;
    s->CccFlag = CccFlag;
    s->CurFtpSslType = CurFtpSslType;
    return s;
}

}  // namespace korvel::ftp::engine
