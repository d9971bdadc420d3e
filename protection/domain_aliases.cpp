/*
 * Keeps the domain-alias list in TDomainRecord's vector and reads and writes it as a file of
 * ";"-terminated lines, with each public operation holding the recursive lock for its whole run. A
 * line is split into host, root, reset stamp and four counters. When the stamp or a counter does
 * not read, the line keeps its host and root and gets the load time and zero counters. Lookups all
 * go through domainalias_find, which wildcard-matches names and IPv4 text but compares parsed
 * addresses for IPv6 hosts. Edits stamp Changed through touch, and domainalias_saveifdue writes
 * the file once that stamp is older than kSaveDelayDays; a successful load or save clears it.
 */
#include "protection/domain_aliases.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "common/file_replace.hpp"
#include "common/ini_file.hpp"
#include "common/number_format.hpp"
#include "common/text.hpp"

namespace korvel::protection {

namespace {

// An IPv6 address as a host: bare or in brackets, as HOST announces one ("[2001:db8::1]").
std::optional<in6_addr> ipv6_host(std::string_view host)
{
    // One pair of brackets is stripped, so "[::1]" and "::1" parse alike. Text without a colon
    // never reaches inet_pton, so host names and IPv4 text give nullopt; inet_pton must return
    // exactly 1 for an address. The std::string copy supplies the terminating NUL that c_str
    // needs.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::nullopt;
    return address;
}

// Cuts the next ";"-terminated field off `rest`; nullopt when no ";" follows.
std::optional<std::string_view> next_field(std::string_view& rest)
{
    // For "a;b" the first call returns "a" and leaves "b"; the second finds no ";" and returns
    // nullopt, so a last field without its terminator is never read.
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    const auto field = rest.substr(0, semicolon);
    rest.remove_prefix(semicolon + 1);
    return field;
}

std::optional<common::TDateTime> parse_stamp(std::string_view text)
{
    // When the full form fails, " 00:00:00" is appended and the text is tried again, so
    // "yyyy-mm-dd" alone reads as that day's midnight.
    if (auto full = common::parse_data_datetime(text)) return full;
    // A stamp written without its time (midnight) by other tools.
    return common::parse_data_datetime(std::string(text) + " 00:00:00");
}

std::optional<std::int64_t> parse_counter(std::string_view text)
{
    // An optional leading '-' followed by digits only; "" and "-" alone fail. Before each step,
    // value must be at most (max - digit) / 10, so twenty nines fail instead of wrapping. The
    // magnitude is built as a positive number, so the accepted range is -max to max.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    std::size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const int digit = text[i] - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return text[0] == '-' ? -value : value;
}

// A quotient truncated to an integer, saturating instead of overflowing.
std::int64_t truncated(double value)
{
    // Any non-finite quotient, or one at or above 9.2e18, gives max; 9.2e18 lies below the int64
    // limit, so the cast below cannot overflow.
    if (!std::isfinite(value) || value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

tdomainaliasdata parse_domainalias_line(std::string_view line, common::TDateTime now)
{
    tdomainaliasdata alias;
    // statreset starts as now so that every early return leaves a usable reset moment.
    alias.statreset = now;
    std::string_view rest = line;
    const auto host = next_field(rest);
    if (!host) return alias;
    alias.host = *host;
    const auto root = next_field(rest);
    if (!root) return alias;  // a root without its closing ";" is not read
    alias.root = *root;
    const auto date = next_field(rest);
    if (!date) return alias;
    const auto stamp = parse_stamp(*date);
    // A stamp that reads as 0 (the zero point of TDateTime) counts as absent.
    if (!stamp || *stamp == 0) return alias;
    // All four counters must read before anything is stored, so a bad counter also discards a good
    // stamp and leaves statreset at now with zero counters.
    std::int64_t counters[4];
    for (auto& counter : counters) {
        const auto field = next_field(rest);
        const auto value = field ? parse_counter(*field) : std::nullopt;
        if (!value) return alias;  // unreadable counters: as a line without date and counters
        counter = *value;
    }
    alias.statreset = *stamp;
    alias.connections = counters[0];
    alias.sessions = counters[1];
    alias.bytesread = counters[2];
    alias.byteswritten = counters[3];
    return alias;
}

std::string format_domainalias_line(const tdomainaliasdata& alias)
{
    // Fields go out in the order parse_domainalias_line reads them, each ended by ";", with the
    // values written as they are.
    return alias.host + ";" + alias.root + ";" + common::format_data_datetime(alias.statreset) + ";" +
           std::to_string(alias.connections) + ";" + std::to_string(alias.sessions) + ";" +
           std::to_string(alias.bytesread) + ";" + std::to_string(alias.byteswritten) + ";";
}

void TDomainRecord::touch(common::TDateTime now)
{
    // Only the first unsaved change sets the stamp, so the save delay runs from the oldest unsaved
    // change: an add at kT0 followed by a session at +4 minutes keeps kT0.
    if (Changed == 0) Changed = now;
}

bool TDomainRecord::domainalias_load(const std::filesystem::path& folder, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    // The file is read into a local vector first, so a read error (bad()) leaves Item as it was. A
    // trailing CR is dropped so both CR LF and LF endings load, empty lines are skipped, and every
    // other line adds an entry, even an unreadable one.
    std::ifstream in(folder / kFileName, std::ios::binary);
    if (!in) return false;
    std::vector<tdomainaliasdata> loaded;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        loaded.push_back(parse_domainalias_line(line, now));
    }
    if (in.bad()) return false;
    Item.insert(Item.end(), loaded.begin(), loaded.end());
    // The unsaved mark is cleared even when the loaded lines were appended to aliases already in
    // the list.
    Changed = 0;
    return true;
}

bool TDomainRecord::domainalias_save(const std::filesystem::path& folder)
{
    std::lock_guard guard(Lock);
    const auto path = folder / kFileName;
    // The previous file is copied to ".bak" before it is replaced; the result of this copy does
    // not affect the return value.
    common::backup_file(path, ".bak");
    std::string text;
    for (const auto& alias : Item) text += format_domainalias_line(alias) + "\r\n";
    if (!common::write_file_replacing(path, text)) return false;
    // Changed is cleared only after a successful write, so a failed save is retried by the next
    // domainalias_saveifdue.
    Changed = 0;
    return true;
}

bool TDomainRecord::domainalias_saveifdue(const std::filesystem::path& folder, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    // Changed <= 0 means nothing is unsaved. A save is due only when strictly more than
    // kSaveDelayDays (ten minutes, as a fraction of a day) have passed: +9 minutes gives false,
    // +10.1 gives true. domainalias_save takes Lock again, which the recursive mutex allows.
    if (Changed <= 0 || now - Changed <= kSaveDelayDays) return false;
    return domainalias_save(folder);
}

int TDomainRecord::domainalias_find(std::string_view host)
{
    std::lock_guard guard(Lock);
    // An IPv6 address matches only an alias that is the same address, however written; patterns
    // are for host names and IPv4 addresses.
    const auto v6 = ipv6_host(host);
    // A linear scan in list order, so the first matching entry wins.
    for (std::size_t i = 0; i < Item.size(); ++i) {
        if (!v6) {
            // Letter case is ignored here (the tests match "Files2" against "FILES*").
            if (common::wildcardmatch(Item[i].host, host, true)) return static_cast<int>(i);
        } else if (const auto entry = ipv6_host(Item[i].host); entry && IN6_ARE_ADDR_EQUAL(&*entry, &*v6)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool TDomainRecord::domainalias_getroot(std::string_view host, std::string& root)
{
    std::lock_guard guard(Lock);
    const int i = domainalias_find(host);
    if (i < 0) return false;
    root = Item[i].root;
    return true;
}

void TDomainRecord::domainalias_addsession(std::string_view host, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    const int i = domainalias_find(host);
    if (i < 0) return;
    // The counter stops at max instead of wrapping.
    if (Item[i].sessions < std::numeric_limits<std::int64_t>::max()) ++Item[i].sessions;
    touch(now);
}

bool TDomainRecord::domainalias_add(std::string_view host, std::string_view root, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    // A duplicate is anything an existing pattern already matches, not only the same text:
    // "files2" is refused after "FILES*", and after "*" every host except IPv6 addresses is
    // refused.
    if (domainalias_find(host) >= 0) return false;
    tdomainaliasdata alias;
    alias.host = host;
    alias.root = root;
    alias.statreset = now;
    Item.push_back(std::move(alias));
    touch(now);
    return true;
}

bool TDomainRecord::domainalias_delete(std::string_view host, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    // The first alias whose pattern matches is removed, so "whatever" deletes "*".
    const int i = domainalias_find(host);
    if (i < 0) return false;
    Item.erase(Item.begin() + i);
    touch(now);
    return true;
}

bool TDomainRecord::domainalias_set(int index, std::string_view host, std::string_view root, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    // Unlike domainalias_add, this does not check whether another alias already matches the new
    // host.
    if (index < 0 || static_cast<std::size_t>(index) >= Item.size()) return false;
    Item[index].host = host;
    Item[index].root = root;
    touch(now);
    return true;
}

bool TDomainRecord::domainalias_get(int index, std::string& host, std::string& root)
{
    std::lock_guard guard(Lock);
    if (index < 0 || static_cast<std::size_t>(index) >= Item.size()) return false;
    host = Item[index].host;
    root = Item[index].root;
    return true;
}

void TDomainRecord::domainalias_list(std::vector<std::string>& lines, bool withaverages, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    lines.clear();
    for (const auto& alias : Item) {
        std::string line = alias.host + "||" + alias.root + "||";
        if (withaverages) {
            std::string day = "0,0", week = "0", month = "0";
            // TDateTime counts days, so this is the elapsed time in days. With 15 sessions over
            // 2.0 days: per day 7.5 gives "7,5", per week 15 / (2 / 7) = 52.5 truncates to 52, and
            // per month 15 / (2 / 30.4375) ≈ 228.3 truncates to 228.
            const double days = now - alias.statreset;
            // A reset stamp in the future (clock set back) gives no averages rather than nonsense.
            if (alias.statreset > 0 && alias.sessions > 0 && days > 0) {
                const double sessions = static_cast<double>(alias.sessions);
                const double per_day = sessions / days;
                // Below 1e15 the value is formatted with one decimal. Larger or non-finite values
                // take the saturated integer with ",0" appended, so the comma form is kept.
                day = std::isfinite(per_day) && per_day < 1e15 ? common::format_decimal(per_day, 1)
                                                                : std::to_string(truncated(per_day)) + ",0";
                week = std::to_string(truncated(sessions / (days / 7)));
                month = std::to_string(truncated(sessions / (days / 30.4375)));
            }
            line += day + "||" + week + "||" + month + "||";
        }
        lines.push_back(std::move(line));
    }
}

void TDomainRecord::domainalias_resetstats(std::string_view host, common::TDateTime now)
{
    std::lock_guard guard(Lock);
    const int i = domainalias_find(host);
    // An unmatched host changes nothing and leaves Changed as it was.
    if (i >= 0) {
        auto& alias = Item[i];
        alias.statreset = now;
        alias.connections = alias.sessions = alias.bytesread = alias.byteswritten = 0;
        Changed = now;  // unlike other changes, a reset moves the save moment
    }
}

common::TDateTime TDomainRecord::domainalias_changed()
{
    std::lock_guard guard(Lock);
    return Changed;
}

std::vector<tdomainaliasdata> TDomainRecord::items()
{
    std::lock_guard guard(Lock);
    // The copy is made under the lock, so callers can walk it without holding Lock.
    return Item;
}

int TDomainRecord::count()
{
    std::lock_guard guard(Lock);
    return static_cast<int>(Item.size());
}

}  // namespace korvel::protection
