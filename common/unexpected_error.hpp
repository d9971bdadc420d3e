#pragma once
// The one way to report an exception nobody expected: a handler that threw on a network loop, a
// worker job, a destructor or a stop that must not throw, a callback whose failure has no reply
// to carry it. Such a failure is never dropped in silence: it goes to the process's sink, which
// the program points at its system log (standard error until then).
//
// Threads: any thread; the sink is called on the thread that reports, one report at a time.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::common {

// Receives "Unexpected error in <where>: <what>". Must not throw.
using UnexpectedErrorSink = std::function<void(const std::string& text)>;

// Replaces the sink; an empty one restores standard error. Returns the previous sink.
UnexpectedErrorSink set_unexpected_error_sink(UnexpectedErrorSink sink);

// Reports `error` (the current exception when called inside a catch block without one). `where`
// names what failed: "FTP loop", "TFTP stop", "command interface action". Never throws.
void report_unexpected_error(std::string_view where, std::exception_ptr error = std::current_exception()) noexcept;

// The text of an exception: what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& error);

}  // namespace korvel::common
