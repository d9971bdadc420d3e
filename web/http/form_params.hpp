#pragma once
// The parameters of a request: the query of its target and a body of type
// application/x-www-form-urlencoded, decoded alike ("+" is a blank, "%XX" a byte), in the order
// they came, repeated names kept.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::web::http {

using Params = std::vector<std::pair<std::string, std::string>>;

// Appends the pairs of `text` (a query without its "?", or a form body) to `params`. Pairs are
// separated by "&"; a pair without "=" has an empty value. Characters that a URL may not carry
// as they are (blanks, quotes, bytes above 127, ...) are taken as themselves. False, and nothing
// appended, when an escape is malformed ("%zz", a "%" near the end) or a name or value does not
// decode to well-formed UTF-8.
bool decode_form_text(std::string_view text, Params& params);

// The first value of `name`; empty when the request has none.
std::string_view param_value(const Params& params, std::string_view name);

// True for a Content-Type of application/x-www-form-urlencoded (with or without parameters such
// as "; charset=UTF-8"), compared ignoring case.
bool is_form_content_type(std::string_view content_type);

}  // namespace korvel::web::http
