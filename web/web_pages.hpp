#pragma once
// The pages of the web interface, each one HTML document built on the server: no files, images,
// scripts or style sheets. Every value put into a page is HTML-escaped, quotes included, so that
// it may stand inside an attribute. Pure functions; any thread.
//
// The forms that change accounts (add, modify, delete) carry the session's form token in the
// hidden field kTokenField; the handler changes nothing without it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_data.hpp"

namespace korvel::web {

inline constexpr std::string_view kTokenField = "formtoken";

// "&", "<", ">", '"' and "'" as character references.
std::string html_escape(std::string_view text);

// The run counters shown on the main page.
struct RunFigures {
    std::int64_t connections = 0;
    std::int64_t sessions = 0;
    std::int64_t downloaded = 0;  // bytes
    std::int64_t uploaded = 0;    // bytes
};

std::string login_page(std::string_view title);
std::string session_error_page(std::string_view title);
// `rows`: the lines of the members list, fields each followed by "||" (name, password column,
// home, last address, last access, virtual directories, file control).
std::string main_page(std::string_view title, const RunFigures& figures, const std::vector<std::string>& rows,
                      std::string_view token);
// The member's data in the modify form; `account` null: the member was not found.
std::string view_page(std::string_view title, std::string_view name, const accounts::TFtpUserData* account,
                      std::string_view token);
// A result message in the success or failure colour (and a note on a line of its own below it),
// then the link back to the main page.
std::string message_page(std::string_view title, std::string_view message, bool success, std::string_view note = {});

}  // namespace korvel::web
