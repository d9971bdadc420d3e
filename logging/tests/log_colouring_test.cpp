/*
 * Tests colour_log_line, which breaks a log line into coloured pieces: the time stamp in blue,
 * then the ">"-ended fields before the message, then the message. Each table row gives a line, the
 * noportinfo switch, and the pieces expected after the stamp. The rows cover server lines with no
 * fields, port numbers dropped or kept, user names in green or red, the site message prefix, lines
 * with one field, and colons and commas in addresses and messages.
 */
#include "logging/log_colouring.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace korvel::logging {

// GoogleTest calls this to print a failing piece as its colour name and quoted text. The names are
// indexed by the enum's value, so their order must follow LogColour's enumerators.
void PrintTo(const ColouredPiece& piece, std::ostream* out)
{
    static const char* const kNames[] = {"blue", "teal", "green", "red", "normal"};
    *out << kNames[static_cast<int>(piece.colour)] << " \"" << piece.text << "\"";
}

namespace {

using C = LogColour;
using Pieces = std::vector<ColouredPiece>;

// One table row; `name` is streamed with a failing expectation so the failing case can be
// identified.
struct Case {
    const char* name;
    const char* text;
    bool noportinfo;
    Pieces expected;  // after the stamp piece
};

TEST(LogColouring, PiecesFollowTheFieldsOfTheLine)
{
    const Case cases[] = {
        {"server line has no fields", "- Server started (Port 21)", true,
         {{"- Server started (Port 21)", C::normal}}},
        {"port dropped before login", "user> 1.2.3.4:5555> Disconnected", true,
         {{"user>", C::teal}, {" 1.2.3.4>", C::teal}, {" Disconnected", C::normal}}},
        {"port kept when asked", "user> 1.2.3.4:5555> Disconnected", false,
         {{"user>", C::teal}, {" 1.2.3.4:5555>", C::teal}, {" Disconnected", C::normal}}},
        {"logged-in user green, port dropped up to the comma",
         "> 10.0.0.2:40001, bob> Downloaded /a.txt", true,
         {{">", C::teal}, {" 10.0.0.2,", C::teal}, {" bob", C::green}, {"> Downloaded /a.txt", C::normal}}},
        {"logged-in user with port", "host> 10.0.0.2:40001, bob> QUIT", false,
         {{"host>", C::teal}, {" 10.0.0.2:40001, bob>", C::teal}, {" QUIT", C::normal}}},
        {"anonymous user red", "> 10.0.0.2:40001, Anonymous> Logged in", true,
         {{">", C::teal}, {" 10.0.0.2,", C::teal}, {" Anonymous", C::red}, {"> Logged in", C::normal}}},
        {"site message prefix red", "> 10.0.0.2:40001, bob> Site message: hello", true,
         {{">", C::teal}, {" 10.0.0.2,", C::teal}, {" bob", C::green},
          {"> Site message:", C::red}, {" hello", C::normal}}},
        {"one field only", "HTTP> admin logged in", true,
         {{"HTTP>", C::teal}, {" admin logged in", C::normal}}},
        {"no colon: empty address piece", "TFTP> 10.0.0.2> Upload x", true,
         {{"TFTP>", C::teal}, {" 10.0.0.2", C::green}, {"> Upload x", C::normal}}},
        {"a comma in the message keeps the message", "> 1.2.3.4:5555> Logged out, bye", true,
         {{">", C::teal}, {" 1.2.3.4>", C::teal}, {" Logged out, bye", C::normal}}},
        {"IPv6 address keeps its colons", "> ::1:5555> Connected", true,
         {{">", C::teal}, {" ::1>", C::teal}, {" Connected", C::normal}}},
    };
    // EXPECT_EQ does not stop the test, so every failing case is reported by its name in the same
    // run.
    for (const Case& c : cases) {
        // Every expected list begins with the stamp in blue followed by a space, built from the
        // "12:00:00" passed below; the row's own pieces are appended after it.
        Pieces expected{{"12:00:00 ", C::blue}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(colour_log_line("12:00:00", c.text, c.noportinfo), expected) << c.name;
    }
}

}  // namespace
}  // namespace korvel::logging
