#include "tftp/server/options.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace korvel::tftp::server {

namespace {

// A decimal number without sign; a number too large for 64 bits reads as the largest value (a
// client asking for a huge block size gets the largest one instead of nothing).
std::optional<std::uint64_t> read_number(const std::string& text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

Negotiated negotiate(const Request& request, const OptionLimits& limits, std::optional<std::uint64_t> read_size)
{
    Negotiated result;
    const std::size_t max_block = std::clamp(limits.max_block_size, kMinBlockSize, kMaxBlockSize);
    for (const auto& [name, text] : request.options) {
        const auto value = read_number(text);
        if (!value) continue;
        if (name == "blksize") {
            if (*value < kMinBlockSize) continue;
            result.block_size = static_cast<std::size_t>(std::min<std::uint64_t>(*value, max_block));
            result.oack.emplace_back(name, std::to_string(result.block_size));
        } else if (name == "timeout") {
            if (*value < 1 || *value > 255) continue;
            result.timeout = std::chrono::seconds(*value);
            result.oack.emplace_back(name, std::to_string(*value));
        } else if (name == "tsize") {
            if (request.write) {
                result.announced_size = *value;
                result.oack.emplace_back(name, std::to_string(*value));
            } else if (read_size) {
                result.oack.emplace_back(name, std::to_string(*read_size));
            }
        } else if (name == "windowsize") {
            if (*value < 1) continue;
            result.window = static_cast<unsigned>(std::min<std::uint64_t>(*value, std::max(1u, limits.max_window)));
            result.oack.emplace_back(name, std::to_string(result.window));
        }
    }
    // The window is bounded by the memory it holds; blksize is settled first (options come in any order).
    const std::size_t by_bytes = std::max<std::size_t>(1, limits.max_window_bytes / result.block_size);
    if (result.window > by_bytes) {
        result.window = static_cast<unsigned>(by_bytes);
        for (auto& [name, value] : result.oack)
            if (name == "windowsize") value = std::to_string(result.window);
    }
    return result;
}

}  // namespace korvel::tftp::server
