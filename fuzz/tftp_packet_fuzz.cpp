// TFTP as a peer sends it: any datagram is read safely as a request (file name, mode, options) or
// a DATA/ACK header; the negotiated options stay inside their limits and read back from the OACK
// built of them; and netascii turns any file into blocks and back into the same file, whatever
// the block size, and any received block into file bytes.

#include "fuzz/fuzz_check.hpp"

#include "tftp/server/block_io.hpp"
#include "tftp/server/options.hpp"
#include "tftp/server/packet.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace korvel::tftp::server;

namespace {

// A stream in memory: reads `input`, collects what is written in `output`.
class MemoryStream final : public TftpStream {
public:
    explicit MemoryStream(std::string input = {}) : input_(std::move(input)) {}
    std::optional<std::size_t> read(std::span<char> data) override
    {
        const std::size_t n = std::min(data.size(), input_.size() - at_);
        std::copy_n(input_.data() + at_, n, data.data());
        at_ += n;
        return n;
    }
    bool write(std::span<const char> data) override
    {
        output.append(data.data(), data.size());
        return true;
    }
    std::optional<std::uint64_t> size() const override { return input_.size(); }
    std::string output;

private:
    std::string input_;
    std::size_t at_ = 0;
};

void check_request(std::span<const char> packet, std::uint64_t read_size, const OptionLimits& limits)
{
    (void)packet_block(packet);
    const ParsedRequest parsed = parse_request(packet);
    if (parsed.fault != RequestFault::none) {
        FUZZ_CHECK(!fault_text(parsed.fault).empty());
        return;
    }
    FUZZ_CHECK(packet.size() <= kMaxRequestSize);
    const Request& request = parsed.request;
    FUZZ_CHECK(request.filename.find('\0') == std::string::npos);
    std::set<std::string> names;
    for (const auto& [name, value] : request.options) {
        FUZZ_CHECK(!name.empty() && names.insert(name).second);
        FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }

    const Negotiated agreed = negotiate(request, limits, read_size);
    const std::size_t max_block = std::clamp(limits.max_block_size, kMinBlockSize, kMaxBlockSize);
    // The block size is the protocol's 512 unless a usable blksize was agreed, within the limits.
    const bool sized = std::any_of(agreed.oack.begin(), agreed.oack.end(), [](const auto& o) { return o.first == "blksize"; });
    if (sized) FUZZ_CHECK(agreed.block_size >= kMinBlockSize && agreed.block_size <= max_block);
    else FUZZ_CHECK(agreed.block_size == kDefaultBlockSize);
    FUZZ_CHECK(agreed.window >= 1);
    FUZZ_CHECK(agreed.window == 1 || agreed.window * agreed.block_size <= limits.max_window_bytes);
    if (agreed.timeout) FUZZ_CHECK(agreed.timeout->count() >= 1 && agreed.timeout->count() <= 255);

    // The OACK reads back as the options it was built of (a request carries them the same way).
    const std::vector<char> oack = make_oack(agreed.oack);
    FUZZ_CHECK(packet_opcode(oack) == Opcode::oack);
    std::vector<char> as_request{'\0', '\2', 'f', '\0', 'o', 'c', 't', 'e', 't', '\0'};
    as_request.insert(as_request.end(), oack.begin() + 2, oack.end());
    if (as_request.size() <= kMaxRequestSize) {
        const ParsedRequest again = parse_request(as_request);
        FUZZ_CHECK(again.fault == RequestFault::none && again.request.options == agreed.oack);
    }
}

void check_netascii(const std::string& file, std::size_t block_size)
{
    MemoryStream source(file);
    MemoryStream target;
    BlockReader reader(source, TransferMode::netascii);
    BlockWriter writer(target, TransferMode::netascii);
    std::vector<char> block(block_size);
    std::size_t wire = 0;
    for (;;) {
        const auto n = reader.fill(block);
        FUZZ_CHECK(n && *n <= block.size());
        wire += *n;
        FUZZ_CHECK(writer.write(std::span<const char>(block.data(), *n)));
        if (*n < block.size()) break;
        FUZZ_CHECK(wire <= 2 * file.size() + block_size);  // a full block always makes progress
    }
    FUZZ_CHECK(writer.finish());
    FUZZ_CHECK(target.output == file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    OptionLimits limits;
    limits.max_block_size = input.ConsumeIntegralInRange<std::size_t>(0, 70000);
    limits.max_window = input.ConsumeIntegralInRange<unsigned>(0, 100);
    limits.max_window_bytes = input.ConsumeIntegralInRange<std::size_t>(1, 4 * 1024 * 1024);
    const auto read_size = input.ConsumeIntegral<std::uint64_t>();
    const std::size_t block_size = input.ConsumeIntegralInRange<std::size_t>(1, 600);
    const std::string bytes = input.ConsumeRemainingBytesAsString();

    check_request(std::span<const char>(bytes.data(), bytes.size()), read_size, limits);

    check_netascii(bytes, block_size);
    // Blocks as a peer may send them (a bare CR, CR at a block's end): never more bytes than sent.
    MemoryStream target;
    BlockWriter writer(target, TransferMode::netascii);
    for (std::size_t at = 0; at < bytes.size(); at += block_size)
        FUZZ_CHECK(writer.write(std::span<const char>(bytes.data() + at, std::min(block_size, bytes.size() - at))));
    FUZZ_CHECK(writer.finish());
    FUZZ_CHECK(target.output.size() <= bytes.size());
    return 0;
}
