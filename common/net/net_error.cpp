#include "common/net/net_error.hpp"

#include <string>

namespace korvel::common::net {

namespace {

// Boost's categories are statics that nobody deletes through a base pointer: its base keeps a
// protected non-virtual destructor on purpose, which -Wnon-virtual-dtor cannot tell apart.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class NetCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "korvel.net"; }
    std::string message(int value) const override
    {
        switch (static_cast<error>(value)) {
        case error::line_too_long: return "line too long";
        case error::timed_out: return "timed out";
        }
        return "unknown network error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& net_category() noexcept
{
    static const NetCategory category;
    return category;
}

}  // namespace korvel::common::net
