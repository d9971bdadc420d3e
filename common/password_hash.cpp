#include "common/password_hash.hpp"

#include <mutex>
#include <sodium.h>
#include <stdexcept>

namespace korvel::common {
namespace {

// argon2id at 19 MiB and two passes: about 45 ms on a desktop core (the moderate limits of the
// library take far longer per login).
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;
constexpr std::string_view kMarker = "$argon2id$";

void ensure_sodium()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("The password hash library cannot start");
    });
}

}  // namespace

std::string hash_password(std::string_view plain)
{
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), kOpsLimit, kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("Out of memory while hashing a password");
    return out;
}

bool is_password_hash(std::string_view stored) { return stored.starts_with(kMarker); }

bool verify_password(std::string_view stored, std::string_view plain)
{
    if (!is_password_hash(stored)) {
        // A legacy plain password; compared in constant time for equal lengths.
        return stored.size() == plain.size() &&
               (stored.empty() || (ensure_sodium(), sodium_memcmp(stored.data(), plain.data(), stored.size()) == 0));
    }
    ensure_sodium();
    const std::string text(stored);  // the library reads a zero-terminated string
    return crypto_pwhash_str_verify(text.c_str(), plain.data(), plain.size()) == 0;
}

}  // namespace korvel::common
