// List texts (";"-ended entries, "name=value" pairs) and the directory-control entries read from
// them: splitting loses nothing that a ";" ends, joining gives the same text back, a pair splits at
// its first "=", and the directory-control answer is one entry's flag text.

#include "fuzz/fuzz_check.hpp"

#include "accounts/directory_access.hpp"
#include "common/list_text.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const std::string path = input.ConsumeRandomLengthString(256);
    const std::string text = input.ConsumeRemainingBytesAsString();

    const auto entries = common::split_list(text);
    const std::size_t last = text.rfind(';');
    FUZZ_CHECK(common::join_list(entries) == (last == std::string::npos ? "" : text.substr(0, last + 1)));
    for (const std::string& entry : entries) {
        FUZZ_CHECK(entry.find(';') == std::string::npos);
        const auto [name, value] = common::split_pair(entry);
        FUZZ_CHECK(name.find('=') == std::string::npos);
        FUZZ_CHECK(entry == (entry.find('=') == std::string::npos ? name : name + "=" + value));
    }

    // The answer is the 14 "-" of no entry, or the flag text of one entry ("dir||flags||...").
    const std::string access = accounts::directoryaccess(text, path);
    if (access != accounts::kNoDirectoryAccess) {
        bool from_an_entry = access.empty();
        for (const std::string& entry : entries) from_an_entry = from_an_entry || entry.find("||" + access + "||") != std::string::npos;
        FUZZ_CHECK(from_an_entry);
    }
    return 0;
}
