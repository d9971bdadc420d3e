// Parameters of a web request (a query or a form body): decoding never fails on its own output,
// every name and value it hands out is well-formed UTF-8, a refused text appends nothing, and the
// pairs come back unchanged when they are escaped and decoded again. The form content type is
// recognised whatever parameters follow it.

#include "fuzz/fuzz_check.hpp"

#include "common/utf8.hpp"
#include "web/http/form_params.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace korvel;

namespace {

std::string escape(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    web::http::is_form_content_type(text);
    FUZZ_CHECK(web::http::is_form_content_type("Application/X-WWW-Form-Urlencoded ;" + text));
    web::http::Params params{{"before", "x"}};
    const bool readable = web::http::decode_form_text(text, params);
    if (!readable) {
        FUZZ_CHECK(params.size() == 1);
        return 0;
    }
    params.erase(params.begin());
    std::string again;
    for (const auto& [name, value] : params) {
        FUZZ_CHECK(common::is_wellformed_utf8(name) && common::is_wellformed_utf8(value));
        if (!again.empty()) again += '&';
        again += escape(name) + "=" + escape(value);
    }
    web::http::Params decoded;
    FUZZ_CHECK(web::http::decode_form_text(again, decoded));
    if (!params.empty()) FUZZ_CHECK(decoded == params);
    if (!params.empty()) FUZZ_CHECK(web::http::param_value(params, params.front().first) == params.front().second);
    return 0;
}
