// Installer signatures: the key forms, the signature forms, and keys and signatures made with the
// openssl command-line tool as the README tells the maker of an installer.

#include "update/installer_signature.hpp"

#include "common/test_support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using common::test_support::read_file;
using common::test_support::TempFolder;
using common::test_support::write_file;

// Encodes in the original alphabet with padding, the variant decode_text reads. ENCODED_LEN counts
// a terminating NUL, which is then dropped.
std::string base64(const unsigned char* data, std::size_t size)
{
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

// Two digits per byte plus the NUL that sodium_bin2hex writes, which the string then drops.
std::string hex(const unsigned char* data, std::size_t size)
{
    std::string text(2 * size + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), data, size);
    text.pop_back();
    return text;
}

// Each test gets a fresh key pair and a temporary folder holding an installer of 100009 bytes:
// 100000 'x' followed by "installer".
class InstallerSignature : public ::testing::Test {
protected:
    InstallerSignature()
    {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key_, secret_key_);
        write_file(installer(), content_);
    }
    fs::path installer() const { return folder_ / "Setup.run"; }
    fs::path signature() const { return folder_ / "Setup.run.sig"; }
    // A raw 64-byte detached signature of `content`, made with the fixture's secret key.
    std::string sign(const std::string& content) const
    {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(content.data()), content.size(), secret_key_);
        return sig;
    }

    TempFolder folder_{"korvel_signature"};
    unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
    std::string content_ = std::string(100000, 'x') + "installer";
};

// Accepted forms: 64 hex digits, base64 of the 32 bytes, base64 of the 44-byte
// SubjectPublicKeyInfo form, and hex padded with spaces and CR LF that trim removes.
TEST_F(InstallerSignature, PublicKeyIsReadInEachOfItsForms)
{
    const unsigned char spki_prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::string spki(reinterpret_cast<const char*>(spki_prefix), sizeof spki_prefix);
    spki.append(reinterpret_cast<const char*>(public_key_), sizeof public_key_);
    const PublicKey expected = std::to_array(public_key_);
    for (const std::string& text :
         {hex(public_key_, sizeof public_key_), base64(public_key_, sizeof public_key_),
          base64(reinterpret_cast<const unsigned char*>(spki.data()), spki.size()),
          "  " + hex(public_key_, sizeof public_key_) + " \r\n"})
        EXPECT_EQ(parse_public_key(text), expected) << text;

    spki[3] = 0x06;  // not the Ed25519 prefix
    // Rejected: empty text, text in neither encoding, 31-byte keys in either encoding, the altered
    // prefix, and 65 hex digits, whose odd length skips the hexadecimal path.
    for (const std::string& text :
         {std::string(), std::string("not a key"), hex(public_key_, 31), base64(public_key_, 31),
          base64(reinterpret_cast<const unsigned char*>(spki.data()), spki.size()), hex(public_key_, 32) + "0"})
        EXPECT_EQ(parse_public_key(text), std::nullopt) << text;
}

TEST_F(InstallerSignature, OnlyTheRightSignatureOfTheWholeFileWithTheConfiguredKeyVerifies)
{
    const std::string key = hex(public_key_, sizeof public_key_);
    const std::string good = sign(content_);
    const auto good_bytes = reinterpret_cast<const unsigned char*>(good.data());
    // 63 and 65 bytes fail the raw length check, 5000 characters exceed the 1024-byte limit, and
    // "0011" decodes to only 2 key bytes.
    const struct {
        std::optional<std::string> signature;  // nullopt: no file
        std::string key;
        SignatureCheck expected;
    } cases[] = {
        {good, key, SignatureCheck::verified},
        {base64(good_bytes, good.size()) + "\n", key, SignatureCheck::verified},
        {hex(good_bytes, good.size()), key, SignatureCheck::verified},
        {sign(content_ + "!"), key, SignatureCheck::mismatch},
        {sign(content_.substr(1)), key, SignatureCheck::mismatch},
        {std::nullopt, key, SignatureCheck::no_signature},
        {good.substr(0, 63), key, SignatureCheck::bad_signature},
        {good + "\n", key, SignatureCheck::bad_signature},
        {std::string(5000, 'A'), key, SignatureCheck::bad_signature},
        {good, "", SignatureCheck::no_key},
        {good, "   ", SignatureCheck::no_key},
        {good, "0011", SignatureCheck::bad_key},
    };
    // The file is removed first so that the no-signature case finds no file left by the case
    // before it.
    for (const auto& c : cases) {
        fs::remove(signature());
        if (c.signature) write_file(signature(), *c.signature);
        EXPECT_EQ(verify_installer(installer(), signature(), c.key), c.expected) << signature_check_text(c.expected);
    }
    write_file(signature(), good);
    // A missing installer and a directory both report unreadable, once the key and signature have
    // passed their checks.
    EXPECT_EQ(verify_installer(folder_ / "missing.run", signature(), key), SignatureCheck::unreadable);
    EXPECT_EQ(verify_installer(folder_.path(), signature(), key), SignatureCheck::unreadable);
}

// Needs a shell and the openssl tool on the PATH. Setup.run is signed where it lies, so the
// signature covers the fixture's content.
TEST_F(InstallerSignature, KeysAndSignaturesMadeWithTheOpensslToolVerify)
{
    const std::string dir = folder_.path().string();
    const std::string commands = "cd '" + dir + "' && openssl genpkey -algorithm ed25519 -out signing.pem 2>/dev/null"
                                 " && openssl pkey -in signing.pem -pubout -out public.pem"
                                 " && openssl pkeyutl -sign -rawin -inkey signing.pem -in Setup.run -out Setup.run.sig";
    ASSERT_EQ(std::system(commands.c_str()), 0);
    // The key as InternetUpdate.ini holds it: the base64 line of public.pem.
    std::ifstream pem(folder_ / "public.pem");
    std::string line, key;
    // Joins the body lines between the BEGIN and END markers into one base64 text.
    while (std::getline(pem, line))
        if (!line.starts_with("-----")) key += line;
    EXPECT_EQ(verify_installer(installer(), signature(), key), SignatureCheck::verified);
    // Appending to the installer after it was signed must turn the result into mismatch.
    write_file(installer(), content_ + " tampered");
    EXPECT_EQ(verify_installer(installer(), signature(), key), SignatureCheck::mismatch);
}

}  // namespace
}  // namespace korvel::update
