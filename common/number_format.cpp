/*
 * Produces and reads number text with "," as the decimal separator. Formatting goes through
 * snprintf or to_chars and then turns "." into ",". Parsing accepts "," or ".", rewrites it into a
 * "." form and hands that to from_chars. formatsize, formatduration and formathms build display
 * texts on top of format_decimal.
 */
#include "common/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace korvel::common {

std::string format_decimal(double value, int decimals)
{
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    if (length < 0) return {};
    // A result longer than the buffer is cut to the 63 characters that fit.
    std::string text(buffer, static_cast<std::size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

std::string format_roundtrip(double value)
{
    if (!std::isfinite(value)) return "0";
    char buffer[400];  // the longest fixed form of a double is about 330 characters
    // The fixed format with no precision gives the shortest digits that read back as the same
    // double, never an exponent; a value too long for the buffer fails and gives "0".
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc{}) return "0";
    std::string text(buffer, end);
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

std::optional<double> parse_decimal(std::string_view text)
{
    // Sign, digits with at most one "," or ".", optional exponent; nothing else (no "inf", "nan").
    std::string plain;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    bool digits = false;
    bool separator = false;
    // A sign is kept, and the first "," or "." becomes "." because from_chars knows no other
    // separator; a second separator ends the scan.
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') { digits = true; plain += c; }
        else if ((c == ',' || c == '.') && !separator) { separator = true; plain += '.'; }
        else break;
    }
    // A sign or separator on its own, such as "-" or ",", is not a number.
    if (!digits) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        plain += text[i++];
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) plain += text[i++];
        bool exponent_digits = false;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) { exponent_digits = true; plain += text[i]; }
        // Texts such as "2e" or "2e+" are rejected.
        if (!exponent_digits) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    // from_chars takes no leading "+", so it is skipped here; plain cannot be empty at this point
    // because it holds a digit. Example: "-2,5e3" becomes "-2.5e3" and gives -2500.
    const char* first = plain.data() + (plain[0] == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(first, plain.data() + plain.size(), value);
    // An out-of-range value such as "1e400" makes from_chars fail.
    if (error != std::errc{} || end != plain.data() + plain.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_integer(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // "0x" on its own stays decimal and then fails on the "x"; "-0x10" gives -16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // A second sign, as in "+-5" or "0x-5", is refused.
    if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one step further: 9223372036854775808 with "-" gives the
        // int64 minimum, which cannot be made by negating a positive int64.
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::string formatsize(std::int64_t bytes)
{
    // The unit follows the integer quotient; negative counts fall through to bytes.
    constexpr std::int64_t kUnits[] = {1073741824, 1048576, 1024};
    constexpr const char* kNames[] = {" GB", " MB", " KB"};
    for (int k = 0; k < 3; ++k) {
        // Example: 1536 / 1024 is 1, so 1536 shows as "1,50 KB", while 1023 stays "1023 Byte(s)".
        if (bytes / kUnits[k] > 0)
            return format_decimal(static_cast<double>(bytes) / static_cast<double>(kUnits[k]), 2) + kNames[k];
    }
    return std::to_string(bytes) + " Byte(s)";
}

std::string formatduration(std::int64_t seconds)
{
    // The tests are strictly above: 3600 s shows as "60,0 min", 121 s as "2,0 min" and 120 s as
    // "120 s".
    if (seconds > 3600) return format_decimal(static_cast<double>(seconds) / 3600.0, 1) + " h";
    if (seconds > 120) return format_decimal(static_cast<double>(seconds) / 60.0, 1) + " min";
    return std::to_string(seconds) + " s";
}

std::string formathms(double span_days)
{
    if (!std::isfinite(span_days)) span_days = 0;
    // Milliseconds first, so that 1 day + 30 s held as 1.000347222... is not cut to 29 s.
    const double milliseconds = std::round(std::fabs(span_days) * 86400000.0);
    const auto seconds = static_cast<std::uint64_t>(
        std::min(milliseconds, 9.0e18) / 1000.0);
    char buffer[48];
    // The sign shows only when a nonzero value is left, so -0.0000001 days gives "0:00:00". Hours
    // do not wrap at 24: 1 day and 30 s gives "24:00:30".
    std::snprintf(buffer, sizeof buffer, "%s%llu:%02u:%02u", span_days < 0 && seconds > 0 ? "-" : "",
                  static_cast<unsigned long long>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                  static_cast<unsigned>(seconds % 60));
    return buffer;
}

}  // namespace korvel::common
