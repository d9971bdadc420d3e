#pragma once
// Installers are started only when their Ed25519 signature verifies. The signature is detached: the
// file "<installer>.sig" next to the installer holds the 64 signature bytes over the whole
// installer (raw, or written out in base64 or hexadecimal), as
//     openssl pkeyutl -sign -rawin -inkey signing-key.pem -in <installer> -out <installer>.sig
// makes it. The public key is the text of PublicKey in InternetUpdate.ini: the 32 key bytes in
// base64 or as 64 hexadecimal digits, or the base64 line of the PEM file that
//     openssl pkey -in signing-key.pem -pubout
// prints (the key in its SubjectPublicKeyInfo form). Pure functions of the files; any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace korvel::update {

using PublicKey = std::array<unsigned char, 32>;

// Nullopt when the text is none of the forms above.
std::optional<PublicKey> parse_public_key(std::string_view text);

enum class SignatureCheck {
    verified,
    no_key,           // no PublicKey configured
    bad_key,          // PublicKey is not a key in any of the forms above
    no_signature,     // the signature file is missing or unreadable
    bad_signature,    // the signature file holds no signature
    mismatch,         // the signature does not belong to this installer and key
    unreadable,       // the installer cannot be read
};

SignatureCheck verify_installer(const std::filesystem::path& installer, const std::filesystem::path& signature,
                                std::string_view public_key_text);

// Why an installer was not started, for the update log: "no key for installer signatures is set
// (PublicKey in InternetUpdate.ini)", "its signature does not verify", ...
std::string_view signature_check_text(SignatureCheck check);

}  // namespace korvel::update
