/*
 * Keeps sessions in a list ordered most recently used first, indexed by id through iterators into
 * that list, so a lookup can move its entry to the front. Every call takes the list's lock and
 * first drops expired entries from the back. create evicts the least recently used unkept session.
 * renew copies content under the session's lock before it takes the list's lock.
 */
#include "web/http/http_session.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace korvel::web::http {

std::string random_token()
{
    // The function-local static makes sodium_init run once, before the first token is drawn.
    static const int ready = sodium_init();  // once; thread-safe
    (void)ready;
    std::array<unsigned char, 16> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    // 16 bytes become 32 hex digits; the extra byte takes the terminator that sodium_bin2hex
    // writes, which the returned string leaves out.
    std::array<char, 2 * bytes.size() + 1> hex;
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    return std::string(hex.data(), 2 * bytes.size());
}

HttpSessionList::HttpSessionList(std::chrono::milliseconds timeout, std::size_t max_sessions)
    : timeout_(timeout), max_sessions_(max_sessions)
{
}

bool HttpSessionList::expired(const Entry& entry, Clock::time_point now) const
{
    // With a 300 ms timeout, an entry last used at t is live until t+299 ms and expired from t+300
    // ms.
    return now - entry.last_used >= timeout_;
}

void HttpSessionList::purge_expired(Clock::time_point now)
{
    // The least recently used sessions are at the back: stop at the first live one.
    while (!order_.empty() && expired(order_.back(), now)) {
        // Erase the index key first: it views the id owned by the session this entry holds.
        by_id_.erase(order_.back().session->id());
        order_.pop_back();
    }
}

std::shared_ptr<HttpSession> HttpSessionList::find(std::string_view id, Clock::time_point now)
{
    std::lock_guard guard(lock_);
    purge_expired(now);
    const auto found = by_id_.find(id);
    if (found == by_id_.end()) return nullptr;
    found->second->last_used = now;
    // splice relinks the node, so the iterator stored in by_id_ stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return order_.front().session;
}

std::shared_ptr<HttpSession> HttpSessionList::create(Clock::time_point now)
{
    std::lock_guard guard(lock_);
    purge_expired(now);
    if (order_.size() >= max_sessions_) {
        // The least recently used session not marked to be kept makes room.
        auto victim = std::find_if(order_.rbegin(), order_.rend(), [](const Entry& e) { return !e.session->keep; });
        if (victim == order_.rend()) return nullptr;
        by_id_.erase(victim->session->id());
        // std::next(victim).base() is the forward iterator to the same element that victim points
        // to.
        order_.erase(std::next(victim).base());
    }
    return add_front(now);
}

std::shared_ptr<HttpSession> HttpSessionList::add_front(Clock::time_point now)
{
    auto session = std::make_shared<HttpSession>(random_token());
    while (by_id_.contains(session->id())) session = std::make_shared<HttpSession>(random_token());
    order_.push_front({session, now});
    by_id_.emplace(session->id(), order_.begin());
    return session;
}

std::shared_ptr<HttpSession> HttpSessionList::renew(const std::shared_ptr<HttpSession>& session, Clock::time_point now)
{
    std::map<std::string, std::string, std::less<>> content;
    {
        std::lock_guard content_guard(session->lock);
        content = session->content;
    }
    std::lock_guard guard(lock_);
    purge_expired(now);
    const auto found = by_id_.find(session->id());
    // The pointer comparison refuses an id that now names a different session object.
    if (found == by_id_.end() || found->second->session != session) return nullptr;
    order_.erase(found->second);
    by_id_.erase(found);
    auto fresh = add_front(now);
    fresh->content = std::move(content);
    fresh->keep = session->keep.load();
    return fresh;
}

void HttpSessionList::clear()
{
    std::lock_guard guard(lock_);
    by_id_.clear();
    order_.clear();
}

std::size_t HttpSessionList::count()
{
    std::lock_guard guard(lock_);
    return order_.size();
}

}  // namespace korvel::web::http
