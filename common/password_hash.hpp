#pragma once
// Salted one-way password hashes (argon2id, moderate limits) in a self-describing text form:
// "$argon2id$v=19$m=...,t=...,p=...$<salt>$<digest>". The text never holds ";" or blanks, so it
// can stand in list text and "name=hash" pairs (split at the first "=").
// Hashing costs tens of milliseconds: never call it on a network thread.

#include <string>
#include <string_view>

namespace korvel::common {

std::string hash_password(std::string_view plain);
// True when the stored text is a hash of ours (a value without the marker is a legacy plain password).
bool is_password_hash(std::string_view stored);
// Verifies a plain password against a stored form: the hash, or plain comparison for a legacy value.
bool verify_password(std::string_view stored, std::string_view plain);

}  // namespace korvel::common
