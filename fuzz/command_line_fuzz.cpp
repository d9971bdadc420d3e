// One control-connection line as the session reads it: Telnet bytes out, UTF-8 detection, keyword
// and parameters, then the parameter readings that OPTS, the checksum commands and the listing
// commands apply to what the client sent.

#include "fuzz/fuzz_check.hpp"

#include "ftp/engine/checksum.hpp"
#include "ftp/engine/command_parsing.hpp"
#include "ftp/engine/dir_listing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel::ftp::engine;

namespace {

bool is_keyword_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void check_keyword(const std::string& keyword)
{
    // "SITE" takes its sub-keyword after one blank; every other keyword is one word.
    const std::string_view word = keyword.starts_with("SITE ") ? std::string_view(keyword).substr(5) : keyword;
    FUZZ_CHECK(std::all_of(word.begin(), word.end(), is_keyword_char));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);

    const std::string line = strip_telnet(raw);
    FUZZ_CHECK(line.size() <= raw.size());
    // A data byte 255 is left only where the client doubled it.
    const auto iac = [](const std::string& s) { return std::count(s.begin(), s.end(), '\xFF'); };
    FUZZ_CHECK(2 * iac(line) <= iac(raw));
    if (raw.find('\xFF') == std::string::npos) FUZZ_CHECK(line == raw);

    (void)is_wellformed_utf8_multibyte(line);

    std::string keyword, params;
    split_command(line, keyword, params);
    check_keyword(keyword);
    FUZZ_CHECK(line.ends_with(params));
    FUZZ_CHECK(params.empty() || (params.front() != ' ' && params.front() != '\t'));

    std::size_t word_bytes = 0;
    for (const std::string& word : split_quoted_words(params)) word_bytes += word.size();
    FUZZ_CHECK(word_bytes <= params.size());

    // XMD5/XCRC "file start end": the range hashed lies inside the file whatever the numbers.
    const ChecksumParams checksum = parse_checksum_params(params, false);
    FUZZ_CHECK(checksum.start >= 0 && checksum.end >= 0);
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1000}, checksum.start, checksum.end}) {
        const auto [first, last] = effective_range(size, checksum.start, checksum.end);
        FUZZ_CHECK(0 <= first && first <= last && last <= size);
    }

    for (const auto command : {ListingCommand::List, ListingCommand::Nlst, ListingCommand::Mlsd,
                               ListingCommand::SiteCmlsd, ListingCommand::SiteIndex}) {
        const ListingParams listing = parse_listing_params(params, command);
        FUZZ_CHECK(listing.path.size() <= params.size());
        FUZZ_CHECK(listing.path.find('\\') == std::string::npos);
        if (command == ListingCommand::SiteIndex) FUZZ_CHECK(listing.subdirs);
    }
    return 0;
}
