#pragma once
// The sessions of the HTTP server: one per browser, found by the value of its session cookie, held
// in memory only, ended when no request came for the time-out or when the server stops.
//
// A session's content is a set of name=value lines that the request handler reads and writes
// while it holds the session's own lock; the server never looks into it. Ids are 32 hexadecimal
// digits from the system's secure random source, so one browser cannot guess another's.
//
// HttpSessionList is bounded: with max_sessions live sessions, a new one first takes the place of
// the expired ones, then of the least recently used session that the handler did not mark to be
// kept (`keep`: a logged-in browser); when every session is marked, none is made (the handler then
// answers its session-error page). So a flood of new browsers can neither use up memory nor push a
// logged-in administrator out. Every operation takes the list's lock; any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::web::http {

class HttpSession {
public:
    explicit HttpSession(std::string id) : id_(std::move(id)) {}
    const std::string& id() const { return id_; }

    // Guards `content`: hold it for each read or write of the lines.
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> content;
    // Set by the handler for a session that must not make room for new ones.
    std::atomic<bool> keep{false};

private:
    const std::string id_;
};

class HttpSessionList {
public:
    using Clock = std::chrono::steady_clock;

    // A session ends `timeout` after its last request (a time-out of 0 or less ends it at once).
    HttpSessionList(std::chrono::milliseconds timeout, std::size_t max_sessions);

    // The live session with this id, its clock restarted; null when there is none (never made,
    // expired, or dropped by clear()).
    std::shared_ptr<HttpSession> find(std::string_view id, Clock::time_point now = Clock::now());
    // A new, empty session; null when max_sessions live ones exist and all are to be kept.
    std::shared_ptr<HttpSession> create(Clock::time_point now = Clock::now());
    // The session's content and mark under a fresh id (at a login, so that an id known before it
    // is worth nothing after it); the old id ends. Null when the session has ended meanwhile.
    std::shared_ptr<HttpSession> renew(const std::shared_ptr<HttpSession>& session, Clock::time_point now = Clock::now());
    void clear();
    std::size_t count();

private:
    struct Entry {
        std::shared_ptr<HttpSession> session;
        Clock::time_point last_used;
    };
    using Order = std::list<Entry>;  // most recently used first
    void purge_expired(Clock::time_point now);
    bool expired(const Entry& entry, Clock::time_point now) const;
    // A new session under an id not in use, at the front; the caller holds lock_.
    std::shared_ptr<HttpSession> add_front(Clock::time_point now);

    const std::chrono::milliseconds timeout_;
    const std::size_t max_sessions_;
    std::mutex lock_;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> by_id_;  // keys view the sessions' ids
};

// 32 hexadecimal digits from the system's secure random source.
std::string random_token();

}  // namespace korvel::web::http
