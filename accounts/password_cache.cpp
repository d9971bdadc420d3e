/*
 * Holds verification outcomes as keyed digests in two sets of generations, accepted and refused.
 * lookup consults accepted first and then refused. A hit in an old generation is moved back to the
 * young one.
 */
#include "accounts/password_cache.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace korvel::accounts {

namespace {

// One random key per process: digests are worthless outside this run, and an attacker who reads
// the memory of the process cannot test guesses against them offline without the key as well.
const unsigned char* process_key()
{
    // Built on first use. If initialisation throws, the static stays unset, and the next call to
    // pair_digest or redact tries again.
    static const auto key = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
        std::array<unsigned char, crypto_generichash_KEYBYTES> k{};
        randombytes_buf(k.data(), k.size());
        return k;
    }();
    return key.data();
}

}  // namespace

// A zero capacity becomes 1, so each generation still keeps at least one digest.
PasswordCache::PasswordCache(std::size_t accepted_capacity, std::size_t refused_capacity)
    : accepted_{{}, {}, accepted_capacity ? accepted_capacity : 1},
      refused_{{}, {}, refused_capacity ? refused_capacity : 1}
{
}

PasswordCache::Digest PasswordCache::pair_digest(std::string_view stored, std::string_view plain)
{
    Digest out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, process_key(), crypto_generichash_KEYBYTES, out.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
    // The zero byte separates the two texts, so ("ab","c") and ("a","bc") hash different inputs.
    const unsigned char separator = 0;
    crypto_generichash_update(&state, &separator, 1);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

std::string PasswordCache::redact(std::string_view plain)
{
    if (plain.empty()) return {};
    // Eight bytes give "#" plus 16 hex digits, high nibble first: byte 0xA3 becomes "a3".
    unsigned char digest[8];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(plain.data()),
                       plain.size(), process_key(), crypto_generichash_KEYBYTES);
    static const char* kHex = "0123456789abcdef";
    std::string out = "#";
    for (unsigned char c : digest) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::size_t PasswordCache::DigestHash::operator()(const Digest& d) const noexcept
{
    std::size_t h;
    // Uses the digest's first sizeof(size_t) bytes as the bucket hash.
    std::memcpy(&h, d.data(), sizeof h);  // already a keyed hash: any slice is uniform
    return h;
}

bool PasswordCache::Generations::contains_and_refresh(const Digest& d)
{
    if (young.count(d)) return true;
    // The entry is erased from old before insert, so a rotation inside insert cannot drop it.
    if (old.erase(d)) {
        insert(d);
        return true;
    }
    return false;
}

void PasswordCache::Generations::insert(const Digest& d)
{
    // Up to twice the capacity is held. With capacity 2, inserting a, b, c leaves old {a,b} and
    // young {c}.
    if (young.size() >= capacity) {
        old = std::move(young);
        young = Generation{};
    }
    young.insert(d);
}

std::optional<bool> PasswordCache::lookup(const Digest& pair)
{
    // A pair remembered both ways reports accepted, because remember never removes a digest from
    // the other set.
    if (accepted_.contains_and_refresh(pair)) return true;
    if (refused_.contains_and_refresh(pair)) return false;
    return std::nullopt;
}

void PasswordCache::remember(const Digest& pair, bool accepted)
{
    (accepted ? accepted_ : refused_).insert(pair);
}

void PasswordCache::clear()
{
    accepted_.young.clear();
    accepted_.old.clear();
    refused_.young.clear();
    refused_.old.clear();
}

}  // namespace korvel::accounts
