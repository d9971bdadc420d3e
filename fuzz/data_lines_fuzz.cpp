// Lines of the data files that are not profile files, as a hand edit or a damaged disk may leave
// them: a domain-alias line reads into an alias that writes out and reads back as itself, and a
// data-file time that reads writes out as the same time.

#include "fuzz/fuzz_check.hpp"

#include "common/datetime.hpp"
#include "protection/domain_aliases.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel;

namespace {

bool same_alias(const protection::tdomainaliasdata& a, const protection::tdomainaliasdata& b)
{
    return a.host == b.host && a.root == b.root && a.statreset == b.statreset && a.connections == b.connections &&
           a.sessions == b.sessions && a.bytesread == b.bytesread && a.byteswritten == b.byteswritten;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);

    if (const auto when = common::parse_data_datetime(line)) {
        const std::string written = common::format_data_datetime(*when);
        const auto again = common::parse_data_datetime(written);
        FUZZ_CHECK(again && common::format_data_datetime(*again) == written);
    }

    const common::TDateTime now = 46000.5;  // a fixed "now" for lines without their own time
    const auto alias = protection::parse_domainalias_line(line, now);
    FUZZ_CHECK(alias.host.find(';') == std::string::npos && alias.root.find(';') == std::string::npos);
    const auto again = protection::parse_domainalias_line(protection::format_domainalias_line(alias), now);
    FUZZ_CHECK(same_alias(again, alias));
    return 0;
}
