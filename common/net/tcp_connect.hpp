#pragma once
// Connects a TCP client with one time-out (0 = none) over the name look-up and the connection
// attempts (every address the name resolves to, in order). An address needs no look-up; a name is
// looked up on a thread of its own that nobody waits for, never on the loop, so a silent name
// server holds up neither the loop nor its end.
//
//     connect_tcp(loop, "updates.example.net", "8123", 10s,
//                 [](boost::system::error_code ec, tcp::socket socket) { ... });
//
// `done` runs once, on `loop`, with the connected socket, or with an error and a closed socket:
// error::timed_out when the time ran out, the resolver's or the last connect's error otherwise.
// The caller keeps whatever `done` uses alive (capture a shared_ptr). Include only in .cpp files.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace korvel::common::net {

using ConnectHandler = std::function<void(const boost::system::error_code&, boost::asio::ip::tcp::socket)>;

void connect_tcp(boost::asio::io_context& loop, std::string host, std::string port, std::chrono::milliseconds timeout,
                 ConnectHandler done);

}  // namespace korvel::common::net
