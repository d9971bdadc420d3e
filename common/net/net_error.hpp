#pragma once
// Errors of the network runtime that the operating system has no code for. They travel in
// boost::system::error_code like every other I/O error:
//     if (ec == korvel::common::net::error::line_too_long) ...

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace korvel::common::net {

enum class error {
    line_too_long = 1,  // a line passed the reader's max_line (LineReader)
    timed_out = 2,      // a read or a connect did not finish within its time-out
};

const boost::system::error_category& net_category() noexcept;

inline boost::system::error_code make_error_code(error e) noexcept
{
    return {static_cast<int>(e), net_category()};
}

}  // namespace korvel::common::net

template <>
struct boost::system::is_error_code_enum<korvel::common::net::error> : std::true_type {};
