/*
 * Converts between TDateTime doubles and the system clock or text. The path runs through day
 * counts: days_from_civil and civil_from_days map civil dates to day numbers on the 1899-12-30
 * origin. decode splits a TDateTime into a Civil date and time rounded to the millisecond, and
 * encode builds one back. Clock conversions use local time through localtime_r and mktime. All
 * formatters share decode, and parse_data_datetime accepts only the fixed data-file form.
 */
#include "common/datetime.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace korvel::common {
namespace {

// Milliseconds per day; the fraction of a TDateTime times this gives the time of day in ms.
constexpr std::int64_t kMsPerDay = 86400000;

// Days from 1899-12-30 to a civil date (proleptic Gregorian), after H. Hinnant's days_from_civil.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February count as the last months of the previous year, so the leap day falls at
    // the end of the shifted year.
    y -= m <= 2;
    // Floor division for negative years gives the 400-year era of 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of year counted from March 1: for 1 March, m=3 gives (153*0+2)/5 + 0 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    constexpr std::int64_t kUnixToOle = 25569;  // 1970-01-01 is day 25569
    // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0, so the
    // result is 25569.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + kUnixToOle;
}

struct Civil { std::int64_t year; unsigned month, day, hour, minute, second, millisecond; };

Civil civil_from_days(std::int64_t days_ole, std::int64_t ms_of_day)
{
    // Undoes the origin shift: day 25569 becomes z = 719468, the same origin days_from_civil uses.
    const std::int64_t z = days_ole - 25569 + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Adds a year back for January and February, which the shifted calendar counts in the previous
    // year.
    Civil c{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d, 0, 0, 0, 0};
    c.hour = static_cast<unsigned>(ms_of_day / 3600000);
    c.minute = static_cast<unsigned>(ms_of_day / 60000 % 60);
    c.second = static_cast<unsigned>(ms_of_day / 1000 % 60);
    c.millisecond = static_cast<unsigned>(ms_of_day % 1000);
    return c;
}

// A TDateTime counts whole days with the sign and the time of day as the unsigned fraction
// (-1.25 is 1899-12-29 06:00). Rounded to the millisecond, as the date and time are read back.
Civil decode(TDateTime value)
{
    // Non-finite or huge values decode as 0, that is 1899-12-30 00:00, instead of overflowing the
    // day count.
    if (!std::isfinite(value) || std::fabs(value) > 1.0e7) value = 0;  // beyond year 29000: not a date
    double whole = std::trunc(value);
    // The fraction is measured from zero, so -1.25 gives whole -1 and 0.25 of a day, which is
    // 06:00.
    auto ms = static_cast<std::int64_t>(std::llround(std::fabs(value - whole) * kMsPerDay));
    // Example: 0.9999999999 rounds to 86400000 ms, which becomes 0 ms of day 1.
    if (ms >= kMsPerDay) {  // rounded up to the next day
        ms -= kMsPerDay;
        whole += value < 0 ? -1 : 1;
    }
    return civil_from_days(static_cast<std::int64_t>(whole), ms);
}

TDateTime encode(std::int64_t days, std::int64_t ms_of_day)
{
    const double fraction = static_cast<double>(ms_of_day) / kMsPerDay;
    // Negative days subtract the fraction, to match decode, which reads it as a positive time of
    // day: -1 with 06:00 gives -1.25.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

bool read_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out)
{
    out = 0;
    // Callers check the text length first, so at+count stays inside text.
    for (std::size_t k = at; k < at + count; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[k] - '0');
    }
    return true;
}

}  // namespace

TDateTime to_tdatetime(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto ms_total = duration_cast<milliseconds>(when.time_since_epoch()).count();
    std::int64_t seconds = ms_total / 1000;
    std::int64_t ms = ms_total % 1000;
    // Before 1970 the remainder is negative; borrowing one second keeps ms in 0..999.
    if (ms < 0) { ms += 1000; --seconds; }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    const std::int64_t days = days_from_civil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                                              static_cast<unsigned>(local.tm_mday));
    const std::int64_t ms_of_day = (local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec) * 1000 + ms;
    return encode(days, ms_of_day);
}

std::chrono::system_clock::time_point from_tdatetime(TDateTime value)
{
    const Civil c = decode(value);
    std::tm local{};
    local.tm_year = static_cast<int>(c.year - 1900);
    local.tm_mon = static_cast<int>(c.month) - 1;
    local.tm_mday = static_cast<int>(c.day);
    local.tm_hour = static_cast<int>(c.hour);
    local.tm_min = static_cast<int>(c.minute);
    local.tm_sec = static_cast<int>(c.second);
    // A tm_isdst of -1 lets mktime decide whether daylight saving applies at that local time.
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    // Milliseconds are added after mktime, which works only in whole seconds.
    return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(c.millisecond);
}

TDateTime now_tdatetime() { return to_tdatetime(std::chrono::system_clock::now()); }

std::string format_data_datetime(TDateTime value)
{
    const Civil c = decode(value);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    return buffer;
}

std::optional<TDateTime> parse_data_datetime(std::string_view text)
{
    // "yyyy-mm-dd hh:nn:ss", nothing more, nothing less.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    unsigned year, month, day, hour, minute, second;
    if (!read_digits(text, 0, 4, year) || !read_digits(text, 5, 2, month) || !read_digits(text, 8, 2, day) ||
        !read_digits(text, 11, 2, hour) || !read_digits(text, 14, 2, minute) || !read_digits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, day);
    // Round-trip check: 31 April maps to 1 May, whose day 1 differs from 31, so the date is
    // rejected.
    if (civil_from_days(days, 0).day != day) return std::nullopt;  // 31 April, 29 February of a common year
    return encode(days, (hour * 3600LL + minute * 60LL + second) * 1000);
}

std::string format_display_datetime(TDateTime value)
{
    const Civil c = decode(value);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04lld %02u:%02u:%02u", c.day, c.month,
                  static_cast<long long>(c.year), c.hour, c.minute, c.second);
    return buffer;
}

std::string format_display_date(TDateTime value)
{
    const Civil c = decode(value);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02u.%02u.%04lld", c.day, c.month, static_cast<long long>(c.year));
    return buffer;
}

std::string format_display_time(TDateTime value)
{
    const Civil c = decode(value);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", c.hour, c.minute, c.second);
    return buffer;
}

std::string format_yymmdd(TDateTime value)
{
    const Civil c = decode(value);
    char buffer[32];
    // The double modulo keeps two digits for negative years too: -1 gives (-1+100)%100 = 99.
    std::snprintf(buffer, sizeof buffer, "%02u%02u%02u", static_cast<unsigned>(((c.year % 100) + 100) % 100), c.month, c.day);
    return buffer;
}

}  // namespace korvel::common
