#include "ftp/engine/ftp_ctrl_socket.hpp"

namespace korvel::ftp::engine {

TFtpCtrlSocket::TFtpCtrlSocket() = default;
TFtpCtrlSocket::~TFtpCtrlSocket() = default;

}  // namespace korvel::ftp::engine
