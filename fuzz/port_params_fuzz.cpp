// The PORT parameter "h1,h2,h3,h4,p1,p2" and the EPRT parameter "|af|address|port|": any text
// is read safely; what reads lies in its ranges (the session checks family and address), and
// written back in the plain form it reads back the same.

#include "fuzz/fuzz_check.hpp"

#include "ftp/engine/command_parsing.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel::ftp::engine;

namespace {

// The four numbers of "h1.h2.h3.h4"; false when the text is not of that shape.
bool read_dotted(const std::string& addr, long (&parts)[4])
{
    std::size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        const std::size_t end = k < 3 ? addr.find('.', at) : addr.size();
        if (end == std::string::npos || end == at || end - at > 5) return false;
        parts[k] = 0;
        for (std::size_t i = at; i < end; ++i) {
            if (addr[i] < '0' || addr[i] > '9') return false;
            parts[k] = parts[k] * 10 + (addr[i] - '0');
        }
        at = end + 1;
    }
    return true;
}

}  // namespace

// EPRT: what was read lies in its ranges, holds no delimiter, and reads back the same.
void check_eprt(const std::string& params)
{
    int family = -1, port = -1;
    std::string addr;
    if (!parse_eprt_params(params, family, addr, port)) return;
    FUZZ_CHECK(family >= 0 && family <= 99999);
    FUZZ_CHECK(port >= 0 && port <= 65535);
    FUZZ_CHECK(!addr.empty() && addr.find(params.front()) == std::string::npos);
    const char d = params.front();
    const std::string plain = d + std::to_string(family) + d + addr + d + std::to_string(port) + d;
    int again_family = -1, again_port = -1;
    std::string again_addr;
    FUZZ_CHECK(parse_eprt_params(plain, again_family, again_addr, again_port));
    FUZZ_CHECK(again_family == family && again_addr == addr && again_port == port);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string params(reinterpret_cast<const char*>(data), size);
    check_eprt(params);
    std::string addr;
    int port = -1;
    if (!parse_port_params(params, addr, port)) return 0;

    long parts[4];
    FUZZ_CHECK(read_dotted(addr, parts));
    for (const long part : parts) FUZZ_CHECK(part <= 65535);
    FUZZ_CHECK(port >= 0 && port <= 65535 * 256 + 65535);

    // What was read reads back the same when written in the plain form (p1 = port / 256 fits
    // the limit of a number unless p2 carried more than a byte).
    if (port / 256 > 65535) return 0;
    const std::string plain = std::to_string(parts[0]) + "," + std::to_string(parts[1]) + "," +
                              std::to_string(parts[2]) + "," + std::to_string(parts[3]) + "," +
                              std::to_string(port / 256) + "," + std::to_string(port % 256);
    std::string again_addr;
    int again_port = -1;
    FUZZ_CHECK(parse_port_params(plain, again_addr, again_port));
    FUZZ_CHECK(again_addr == addr && again_port == port);
    return 0;
}
