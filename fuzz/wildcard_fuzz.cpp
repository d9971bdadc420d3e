// The wildcard matcher on any two texts, either case rule: it agrees with the rule written as
// stated on texts short enough for that (exponential) form, and a text always matches itself.
// Long hostile patterns must finish: libFuzzer's time limit reports one that does not.

#include "fuzz/fuzz_check.hpp"

#include "common/test_support/wildcard_reference.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel::common;

namespace {

constexpr std::size_t kReferenceLength = 9;  // characters per side the recursive form may take

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool ignorecase = input.ConsumeBool();
    const std::string a = input.ConsumeRandomLengthString();
    const std::string b = input.ConsumeRemainingBytesAsString();

    const bool matched = wildcardmatch(a, b, ignorecase);
    FUZZ_CHECK(wildcardmatch(a, a, ignorecase));
    FUZZ_CHECK(wildcardmatch(b, b, ignorecase));

    // The rule works on characters, after upper-casing both texts when case does not count.
    const std::u32string chars_a = decode_utf8(ignorecase ? uppertext(a) : a);
    const std::u32string chars_b = decode_utf8(ignorecase ? uppertext(b) : b);
    if (chars_a.size() <= kReferenceLength && chars_b.size() <= kReferenceLength)
        FUZZ_CHECK(matched == test_support::reference_wildcard_match(chars_a, chars_b));
    return 0;
}
