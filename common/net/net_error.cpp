#include "common/net/net_error.hpp"

#include <string>

namespace korvel::common::net {

namespace {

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

}  // namespace

const boost::system::error_category& net_category() noexcept
{
    static const NetCategory category;
    return category;
}

}  // namespace korvel::common::net
