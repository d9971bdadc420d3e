#include "logging/log_colouring.hpp"

#include <algorithm>

namespace korvel::logging {

namespace {

void add_piece(std::vector<ColouredPiece>& pieces, std::string_view text, LogColour colour)
{
    if (!text.empty()) pieces.push_back({std::string(text), colour});
}

// The address field of a client line is the rest up to its first "," (", user>" follows once
// logged in) or ">". The port is what follows the field's last ":", so an IPv6 address keeps its
// own colons, and a "," or ":" in the message after the field never swallows message text.
// Removes the port from `rest` and returns the length of the field's teal piece (the field and
// its terminator), or 0 when the field has no port: that piece is then empty.
std::size_t drop_port(std::string& rest)
{
    const std::size_t gt = rest.find('>');
    const std::size_t end = std::min(rest.find(','), gt);  // gt is known to exist
    const std::size_t colon = rest.rfind(':', end == 0 ? 0 : end - 1);
    if (end == 0 || colon == std::string::npos) return 0;
    rest.erase(colon, end - colon);
    return colon + 1;  // up to and including the terminator now standing at the colon
}

}  // namespace

std::vector<ColouredPiece> colour_log_line(std::string_view stamp, std::string_view text,
                                           bool log_noportinfo)
{
    std::vector<ColouredPiece> pieces;
    pieces.push_back({std::string(stamp) + " ", LogColour::blue});
    std::string rest(text);

    // The host the client announced (or "HTTP", "- ..." has none) and its ">".
    if (const std::size_t gt = rest.find('>'); gt != std::string::npos) {
        add_piece(pieces, std::string_view(rest).substr(0, gt + 1), LogColour::teal);
        rest.erase(0, gt + 1);
    }
    // The client key, with or without its port.
    if (rest.find('>') != std::string::npos) {
        const std::size_t length = log_noportinfo ? drop_port(rest) : rest.find('>') + 1;
        add_piece(pieces, std::string_view(rest).substr(0, length), LogColour::teal);
        rest.erase(0, length);
    }
    // The user name; anonymous sessions stand out.
    if (const std::size_t gt = rest.find('>'); gt != std::string::npos && gt > 0) {
        const bool anonymous = rest.find("Anonymous") != std::string::npos;
        add_piece(pieces, std::string_view(rest).substr(0, gt),
                  anonymous ? LogColour::red : LogColour::green);
        rest.erase(0, gt);
    }
    if (rest.find("Site message:") != std::string::npos) {
        const std::size_t colon = rest.find(':');
        add_piece(pieces, std::string_view(rest).substr(0, colon + 1), LogColour::red);
        rest.erase(0, colon + 1);
    }
    add_piece(pieces, rest, LogColour::normal);
    return pieces;
}

}  // namespace korvel::logging
