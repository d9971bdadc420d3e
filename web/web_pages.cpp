/*
 * Builds the interface's HTML pages as strings: the login page, the session error page, the main
 * page with counters, member list and add form, the view page with its modify form, and the
 * message page. Small helpers compose table rows, inputs and checkboxes. Account values and the
 * server title pass through html_escape, while labels and field names are fixed text inserted as
 * is. Each form that changes an account embeds the session's token as a hidden kTokenField input
 * for the handler to compare; the view buttons carry none. The member list is built from
 * "||"-joined lines.
 */
#include "web/web_pages.hpp"

#include "common/number_format.hpp"

namespace korvel::web {

namespace {

// Starts the pages that show account data, with a no-cache hint. The login and error pages start
// with a bare html tag instead.
constexpr std::string_view kHead = "<html><head><meta HTTP-EQUIV=\"CACHE-CONTROL\" CONTENT=\"NO-CACHE\"></head>\r\n";
constexpr std::string_view kEnd = "</body></html>";
constexpr std::string_view kSeparator = "||";

// The body's start: the server name in bold, a line break and a rule.
std::string body_start(std::string_view title)
{
    return "<body bgcolor=\"#ffffff\"><b>" + html_escape(title) + "</b><br><hr>\r\n";
}

std::string heading(std::string_view text)
{
    // The text is not escaped; every caller in this file passes a fixed literal.
    return "<font color=\"#0000ff\">" + std::string(text) + "</font><br>\r\n";
}

std::string label(std::string_view text)
{
    return "<font size=\"2\" color=\"#000000\">" + std::string(text) + "</font>";
}

// A form row: the label cell (20%) and the value cell, both on #dddddd.
std::string form_row(std::string_view label_text, std::string_view value_html)
{
    return "<tr><td width=\"20%\" bgcolor=\"#dddddd\">" + label(label_text) + "</td><td bgcolor=\"#dddddd\">" +
           std::string(value_html) + "</td></tr>\r\n";
}

// The value attribute is left out when empty, and no caller passes one for a password input, so
// stored passwords never reach the page.
std::string text_input(std::string_view type, std::string_view name, std::string_view value = {})
{
    std::string html = "<input type=\"" + std::string(type) + "\" name=\"" + std::string(name) + "\" size=\"40\"";
    if (!value.empty()) html += " value=\"" + html_escape(value) + "\"";
    return html + ">";
}

std::string checkbox(std::string_view name, std::string_view text, bool checked)
{
    return "<input type=\"checkbox\" name=\"" + std::string(name) + "\"" + (checked ? " checked" : "") + "> " +
           label(text);
}

std::string token_input(std::string_view token)
{
    return "<input type=\"hidden\" name=\"" + std::string(kTokenField) + "\" value=\"" + html_escape(token) + "\">";
}

std::string submit_row(std::string_view caption)
{
    return "<tr><td colspan=\"2\" bgcolor=\"#dddddd\"><input type=\"submit\" value=\"" + std::string(caption) +
           "\"></td></tr>\r\n";
}

struct RightBox {
    std::string_view field, text;
    // A pointer to member, so one table drives the checkbox names and the rights they reflect.
    bool accounts::TFtpAllos::*right;
};

// The seven rights of the add and modify forms, in their order on the page.
constexpr RightBox kRightBoxes[] = {
    {"allowdownload", "Allow download", &accounts::TFtpAllos::download},
    {"allowupload", "Allow upload", &accounts::TFtpAllos::upload},
    {"allowrename", "Allow rename", &accounts::TFtpAllos::rename},
    {"allowdeletefile", "Allow delete files", &accounts::TFtpAllos::deletefile},
    {"allowchangedir", "Allow change directories", &accounts::TFtpAllos::changedirectory},
    {"allowcreatedir", "Allow create directories", &accounts::TFtpAllos::makedirectory},
    {"allowdeletedir", "Allow delete directories", &accounts::TFtpAllos::deletedirectory},
};

// A null rights pointer ticks all seven boxes, the add form's default; otherwise the boxes mirror
// the account. Only the first row carries the "Options" label.
std::string right_rows(const accounts::TFtpAllos* rights)
{
    std::string html;
    bool first = true;
    for (const auto& box : kRightBoxes) {
        html += form_row(first ? "Options" : "", checkbox(box.field, box.text, !rights || rights->*box.right));
        first = false;
    }
    return html;
}

std::string statistics_row(std::string_view name, const std::string& value)
{
    return "<tr><td width=\"25%\">" + label(name) + "</td><td bgcolor=\"#dddddd\"><font size=\"2\" color=\"#0000ff\">" +
           html_escape(value) + "</font></td></tr>\r\n";
}

// One row of the members list from one line of the account rows.
std::string member_row(std::string_view line, std::string_view token)
{
    // Each of the seven fields is the text up to the next separator. A field with no separator
    // after it becomes "-", so the last field only gets text if the line ends with "||". For
    // example, "a||b" gives "a" and then six "-", because "b" has no separator after it. Anything
    // past seven fields is ignored.
    std::string fields[7];
    for (auto& field : fields) {
        const auto end = line.find(kSeparator);
        if (end == std::string_view::npos) {
            field = "-";
            continue;
        }
        field = line.substr(0, end);
        line.remove_prefix(end + kSeparator.size());
    }
    std::string html = "<tr>";
    for (std::size_t i = 0; i < std::size(fields); ++i)
        html += std::string("<td bgcolor=\"#dddddd\"><font size=\"2\" color=\"") + (i == 1 ? "#dddddd" : "#000000") +
                "\">" + html_escape(fields[i]) + "</font></td>";
    const std::string& name = fields[0];
    // A row with an empty name gets an empty cell instead of the View and Delete buttons.
    if (name.empty()) {
        html += "<td bgcolor=\"#dddddd\"></td>";
    } else {
        // The view form carries no token, because the handler requires one only for changes. The
        // delete form below does carry one.
        html += "<td width=\"4%\"><form name=\"viewmemberform\" method=\"post\"><input type=\"hidden\" name=\"viewmember\" "
                "value=\"" + html_escape(name) + "\"><input type=\"submit\" value=\"View\"></form></td>";
        html += "<td width=\"4%\"><form name=\"deletememberform\" method=\"post\"><input type=\"hidden\" "
                "name=\"deletemember\" value=\"" + html_escape(name) + "\">" + token_input(token) +
                "<input type=\"submit\" value=\"Delete\"></form></td>";
    }
    return html + "</tr>\r\n";
}

}  // namespace

// Escapes the five characters that matter in element text and in double- or single-quoted
// attributes. All other bytes pass unchanged, so UTF-8 text keeps its form. The reserve is only a
// lower bound.
std::string html_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string login_page(std::string_view title)
{
    std::string html = "<html>" + body_start(title);
    html += heading("Login");
    html += "<form name=\"ftpserverloginform\" method=\"post\">\r\n<table width=\"100%\">\r\n";
    html += form_row("Username", text_input("text", "username"));
    html += form_row("Password", text_input("password", "password"));
    html += submit_row("Try to login");
    html += "</table></form>\r\n";
    html += kEnd;
    return html;
}

std::string session_error_page(std::string_view title)
{
    // Shown only when the request has no session. It has no form, since there is nowhere to keep a
    // login.
    return "<html><body><b>" + html_escape(title) + "</b><br>Error: Failed to create session" + std::string(kEnd);
}

std::string main_page(std::string_view title, const RunFigures& figures, const std::vector<std::string>& rows,
                      std::string_view token)
{
    std::size_t row_bytes = 0;
    for (const auto& line : rows) row_bytes += line.size();
    std::string html;
    // For example, 10 rows of 100 bytes and a 32-character token reserve 8192 + 2000 + 10 × 1064 =
    // 20832 bytes. If the page is longer, the string still grows as needed.
    html.reserve(8192 + 2 * row_bytes + rows.size() * (1000 + 2 * token.size()));  // one allocation
    html += kHead;
    html += body_start(title);

    html += heading("Server Statistics:");
    html += "<table width=\"100%\">\r\n";
    html += statistics_row("Connections", std::to_string(figures.connections));
    html += statistics_row("Sessions", std::to_string(figures.sessions));
    // The byte counters are shown through common::formatsize, not as raw numbers.
    html += statistics_row("Downloaded", common::formatsize(figures.downloaded));
    html += statistics_row("Uploaded", common::formatsize(figures.uploaded));
    html += "</table><hr>\r\n";

    html += heading("Members list:");
    html += "<table width=\"100%\">\r\n";
    for (const auto& line : rows) html += member_row(line, token);
    html += "</table><hr>\r\n";

    html += heading("Add new member:");
    html += "<form name=\"addnewclientform\" method=\"post\">" + token_input(token) + "\r\n<table width=\"100%\">\r\n";
    html += form_row("Username", text_input("text", "addnewmember"));
    html += form_row("Password", text_input("password", "pass"));
    html += form_row("Home Directory", text_input("text", "home"));
    // Null rights, so all seven boxes start ticked.
    html += right_rows(nullptr);
    // Not offered: the row stays in a comment, so browsers neither show nor send it.
    html += "<!--" + form_row("", checkbox("allowbelowhome", "Allow go below home", true)) + "-->\r\n";
    html += form_row("Virtual Directories", text_input("text", "virtualdir"));
    html += form_row("File Control", text_input("text", "filecontrol"));
    html += submit_row("Add new member");
    html += "</table></form>\r\n";
    html += kEnd;
    return html;
}

std::string view_page(std::string_view title, std::string_view name, const accounts::TFtpUserData* account,
                      std::string_view token)
{
    std::string html(kHead);
    html += body_start(title);
    html += heading("Member data:");
    if (!account) {
        html += "<font size=\"2\" color=\"#ff0000\">Failed to locate member " + html_escape(name) + ".</font><br>\r\n";
    } else {
        html += "<form name=\"modifyclientform\" method=\"post\">" + token_input(token) + "\r\n<table width=\"1005\">\r\n";
        // The stored name fills the modifymember box. Whatever that box holds when the form is
        // sent is the name the handler looks up to modify.
        html += form_row("Username", text_input("text", "modifymember", account->user));
        // Always shown empty, so submitting without typing sends an empty password.
        html += form_row("Password", text_input("password", "pass"));
        html += form_row("Home Directory", text_input("text", "home", account->home));
        html += right_rows(&account->HomeAllos);
        html += form_row("Virtual Directories", text_input("text", "virtualdir", account->virtualdir));
        html += form_row("File Control", text_input("text", "filecontrol", account->filecontrol));
        html += submit_row("Modify member");
        html += "</table></form>\r\n";
    }
    // The handler ignores the path, so this link fetches the main page: a request with no action
    // parameters.
    html += "<a href=\"/\">Back</a>\r\n";
    html += kEnd;
    return html;
}

std::string message_page(std::string_view title, std::string_view message, bool success, std::string_view note)
{
    std::string html(kHead);
    html += body_start(title);
    // Blue for success, red for failure; the note uses the same colour as the message.
    const std::string font = std::string("<font size=\"2\" color=\"") + (success ? "#0000ff" : "#ff0000") + "\">";
    html += font + html_escape(message) + "</font><br>\r\n";
    // Shown only when non-empty; add_member passes kAddedDisabledNote.
    if (!note.empty()) html += font + html_escape(note) + "</font><br>\r\n";
    html += "<a href=\"/\">Back</a>\r\n";
    html += kEnd;
    return html;
}

}  // namespace korvel::web
