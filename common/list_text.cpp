/*
 * Splits list text at each ";" and joins entries back with a ";" after every one. Splits a pair at
 * its first "=". split_list and join_list round-trip any entries that contain no ";".
 */
#include "common/list_text.hpp"

namespace korvel::common {

std::vector<std::string> split_list(std::string_view text)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Each pass takes the text from start up to the next ";". Example: "a;;b;" yields "a", then ""
    // between the two semicolons, then "b".
    for (std::size_t end = text.find(';'); end != std::string_view::npos; end = text.find(';', start)) {
        entries.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;  // text after the last ";" is not an entry
}

std::string join_list(const std::vector<std::string>& entries)
{
    std::string text;
    for (const std::string& entry : entries) {
        text += entry;
        text += ';';
    }
    return text;
}

std::pair<std::string, std::string> split_pair(std::string_view entry)
{
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return {std::string(entry), std::string()};
    return {std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1))};
}

}  // namespace korvel::common
