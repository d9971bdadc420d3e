/*
 * Checks a detached Ed25519 signature over an installer file with libsodium. verify_installer
 * parses the configured key through decode_text and parse_public_key, reads the signature file
 * with read_signature, maps the installer with MappedFile and hands all three to
 * crypto_sign_verify_detached. Each failing step returns its own SignatureCheck at once, in that
 * order. Key and signature both go through decode_text, so they accept the same hexadecimal and
 * base64 spellings. signature_check_text turns a result into the phrase the update log shows.
 */
#include "update/installer_signature.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace korvel::update {
namespace {

constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64
// An Ed25519 key in SubjectPublicKeyInfo form is this prefix followed by the 32 key bytes.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// A longer signature file is refused without being decoded. A raw signature is 64 bytes, its
// base64 text 88 characters and its hexadecimal text 128, all well below this limit.
constexpr std::size_t kMaxSignatureFile = 1024;

// Strips spaces, tabs, CR and LF from both ends, and all-blank text gives an empty view. Example:
// for "  ab\r\n" first is 2 and last is 3, so substr(2, 2) gives "ab".
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The bytes a hexadecimal or base64 text stands for; nullopt when it is neither.
std::optional<std::vector<unsigned char>> decode_text(std::string_view text)
{
    text = trim(text);
    if (text.empty()) return std::nullopt;
    // One byte per input character is more than either decoding can produce, so the output buffer
    // is never too small.
    std::vector<unsigned char> bytes(text.size());
    std::size_t length = 0;
    const char* end = nullptr;
    // Hexadecimal is tried first, only for even lengths, and must consume the whole text. So 64
    // hex digits give 32 bytes, although the same characters are also valid base64 for 48 bytes.
    if (text.size() % 2 == 0 &&
        sodium_hex2bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end) == 0 &&
        end == text.data() + text.size()) {
        bytes.resize(length);
        return bytes;
    }
    // Base64 skips whitespace anywhere in the text, so a PEM body split over lines still decodes.
    // The end-pointer check rejects text with anything left over.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) == 0 &&
        end == text.data() + text.size()) {
        bytes.resize(length);
        return bytes;
    }
    return std::nullopt;
}

// Sets `readable` to whether the file could be opened; nullopt with readable true means the
// contents hold no signature. It reads one byte more than kMaxSignatureFile so an over-long file
// is recognized without reading all of it.
std::optional<std::vector<unsigned char>> read_signature(const std::filesystem::path& path, bool& readable)
{
    std::ifstream in(path, std::ios::binary);
    readable = static_cast<bool>(in);
    if (!readable) return std::nullopt;
    std::string data(kMaxSignatureFile + 1, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    // Exactly 64 bytes are taken as the raw signature without decoding; any other length within
    // the limit must decode to 64 bytes. So a 65-byte file, such as raw bytes plus a newline,
    // fails.
    if (data.size() == kSignatureBytes) return std::vector<unsigned char>(data.begin(), data.end());
    if (data.size() > kMaxSignatureFile) return std::nullopt;
    auto decoded = decode_text(data);
    if (!decoded || decoded->size() != kSignatureBytes) return std::nullopt;
    return decoded;
}

// The installer mapped into memory (Ed25519 signs the message whole, so it is read whole).
class MappedFile {
public:
    // Leaves ok() false when the file cannot be opened, is not a regular file (a directory, for
    // instance) or cannot be mapped. The destructor releases whatever was acquired.
    explicit MappedFile(const std::filesystem::path& path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return;
        size_ = static_cast<std::size_t>(info.st_size);
        // An empty file counts as readable but is not mapped, because mmap rejects a zero length.
        // data() then points at empty_, so callers still get a non-null pointer.
        if (size_ == 0) {
            ok_ = true;
            return;
        }
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data == MAP_FAILED) return;
        data_ = static_cast<const unsigned char*>(data);
        ok_ = true;
    }
    ~MappedFile()
    {
        if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    const unsigned char* data() const { return data_ != nullptr ? data_ : &empty_; }
    std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
    unsigned char empty_ = 0;
};

}  // namespace

// Accepts 32 decoded bytes as the key itself, or 44 bytes that begin with the 12 bytes of
// kSpkiPrefix, whose last 32 bytes become the key. Any other length or prefix gives nullopt. A
// 60-character base64 PEM line decodes to those 44 bytes.
std::optional<PublicKey> parse_public_key(std::string_view text)
{
    const auto bytes = decode_text(text);
    if (!bytes) return std::nullopt;
    PublicKey key{};
    if (bytes->size() == key.size()) {
        std::copy(bytes->begin(), bytes->end(), key.begin());
        return key;
    }
    constexpr std::size_t prefix = sizeof kSpkiPrefix;
    if (bytes->size() == prefix + key.size() && std::equal(kSpkiPrefix, kSpkiPrefix + prefix, bytes->begin())) {
        std::copy(bytes->begin() + prefix, bytes->end(), key.begin());
        return key;
    }
    return std::nullopt;
}

SignatureCheck verify_installer(const std::filesystem::path& installer, const std::filesystem::path& signature,
                                std::string_view public_key_text)
{
    // A blank key reports no_key before any file is read, so a missing signature file goes
    // unreported while no key is set.
    if (trim(public_key_text).empty()) return SignatureCheck::no_key;
    const auto key = parse_public_key(public_key_text);
    if (!key) return SignatureCheck::bad_key;
    bool readable = false;
    const auto signature_bytes = read_signature(signature, readable);
    if (!readable) return SignatureCheck::no_signature;
    if (!signature_bytes) return SignatureCheck::bad_signature;
    // libsodium must be initialized before verifying; a failure to initialize is reported as
    // mismatch.
    if (sodium_init() < 0) return SignatureCheck::mismatch;
    const MappedFile file(installer);
    if (!file.ok()) return SignatureCheck::unreadable;
    // The whole mapped file is the signed message; a zero-length installer is verified as an empty
    // message.
    const bool good = crypto_sign_verify_detached(signature_bytes->data(), file.data(), file.size(), key->data()) == 0;
    return good ? SignatureCheck::verified : SignatureCheck::mismatch;
}

std::string_view signature_check_text(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::verified: return "its signature verifies";
    case SignatureCheck::no_key: return "no key for installer signatures is set (PublicKey in InternetUpdate.ini)";
    case SignatureCheck::bad_key: return "the key for installer signatures (PublicKey in InternetUpdate.ini) is not valid";
    case SignatureCheck::no_signature: return "its signature file was not received";
    case SignatureCheck::bad_signature: return "its signature file holds no signature";
    case SignatureCheck::mismatch: return "its signature does not verify";
    case SignatureCheck::unreadable: return "it cannot be read";
    }
    // Reached only for a value outside the listed enumerators.
    return "its signature does not verify";
}

}  // namespace korvel::update
