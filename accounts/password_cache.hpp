#pragma once
// Remembers the outcome of slow password verifications, so that the account look-ups that every
// checked command repeats cost a fast keyed hash instead of an argon2id run.
//
// An entry is keyed by BLAKE2b(key = per-process random key, stored form || 0 || plain) — the
// plain password itself is never kept. Because the stored form carries its own random salt, an
// entry stays valid exactly as long as the account keeps that stored form: a password change gives
// a new stored form and old entries simply stop being consulted.
//
// Two generations of bounded size approximate least-recently-used eviction: when the young
// generation is full it becomes the old one; a hit in the old generation moves the entry back.
// Refusals are kept in separate, smaller generations, so a storm of wrong passwords cannot push out
// the verified pairs of logged-in sessions.
//
// Not thread-safe: the account store calls it under its account lock.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace korvel::accounts {

class PasswordCache {
public:
    using Digest = std::array<unsigned char, 32>;

    explicit PasswordCache(std::size_t accepted_capacity = 4096, std::size_t refused_capacity = 1024);

    // Keyed digest of a (stored form, plain password) pair.
    static Digest pair_digest(std::string_view stored, std::string_view plain);
    // Short keyed digest text of a plain password alone ("#" + 16 hex digits; empty for empty):
    // what active-client entries keep instead of the password.
    static std::string redact(std::string_view plain);

    // Known outcome of verifying `plain` against `stored`, if any.
    std::optional<bool> lookup(const Digest& pair);
    void remember(const Digest& pair, bool accepted);
    void clear();

private:
    struct DigestHash {
        std::size_t operator()(const Digest& d) const noexcept;
    };
    using Generation = std::unordered_set<Digest, DigestHash>;
    struct Generations {
        Generation young, old;
        std::size_t capacity;
        bool contains_and_refresh(const Digest& d);
        void insert(const Digest& d);
    };
    Generations accepted_;
    Generations refused_;
};

}  // namespace korvel::accounts
