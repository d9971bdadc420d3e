// The banned list: any list text and any address can be tested; patterns of four number ranges
// match exactly the addresses inside them; adding an address bans it and keeps every entry there was.

#include "fuzz/fuzz_check.hpp"

#include "common/list_text.hpp"
#include "settings/address_pattern.hpp"
#include "settings/settings.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace korvel;

namespace {

std::string dotted(const std::uint8_t (&parts)[4])
{
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    std::uint8_t ip[4];
    std::uint8_t low[4];
    std::uint8_t high[4];
    for (int k = 0; k < 4; ++k) {
        ip[k] = input.ConsumeIntegral<std::uint8_t>();
        low[k] = input.ConsumeIntegral<std::uint8_t>();
        high[k] = input.ConsumeIntegral<std::uint8_t>();
    }
    const std::string address = dotted(ip);
    const std::string any_text = input.ConsumeRandomLengthString(64);
    const std::string reason = input.ConsumeRandomLengthString(64);
    const std::string list = input.ConsumeRemainingBytesAsString();

    // Texts of any shape, either way round.
    (void)settings::address_matches(any_text, list);
    (void)settings::address_matches(list, any_text);
    (void)settings::address_matches(address, any_text);

    // A pattern of ranges covers exactly the addresses inside them.
    std::string pattern;
    bool inside = true;
    for (int k = 0; k < 4; ++k) {
        pattern += (k ? "." : "") + std::to_string(low[k]) + "-" + std::to_string(high[k]);
        inside = inside && low[k] <= ip[k] && ip[k] <= high[k];
    }
    FUZZ_CHECK(settings::address_matches(address, pattern) == inside);
    FUZZ_CHECK(settings::address_matches(address, address));

    settings::TSettings store;
    store.bannedlist = list;
    (void)store.isbanned(any_text);
    const bool was_banned = store.isbanned(address);
    const auto entries_before = common::split_list(store.bannedlist);

    store.addbanned(address, reason);
    FUZZ_CHECK(store.isbanned(address));
    auto entries_after = common::split_list(store.bannedlist);
    // Every entry stays, in order; at most the new one joins, at the end.
    FUZZ_CHECK(entries_after.size() == entries_before.size() || entries_after.size() == entries_before.size() + 1);
    if (entries_after.size() > entries_before.size()) {
        FUZZ_CHECK(common::split_pair(entries_after.back()).first == address);
        entries_after.pop_back();
    } else {
        FUZZ_CHECK(was_banned);
    }
    FUZZ_CHECK(entries_after == entries_before);
    return 0;
}
