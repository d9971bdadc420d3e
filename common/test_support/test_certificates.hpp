/*
 * Makes short-lived X.509 certificates and their EC keys in memory for TLS tests. The three
 * factories all go through make, which differ only in the issuer and whether the certificate is a
 * CA. The key and certificate are held in shared_ptrs with OpenSSL deleters, so copies of a
 * TestCertificate share them and an issuer can sign later certificates. PEM text is produced
 * through a memory BIO: the certificate once when made, the key on each key_pem call.
 */
#pragma once
// For tests: certificates and keys made on the spot with OpenSSL's API (EC P-256, SHA-256, valid
// from an hour ago for a day), as PEM text, so a TLS test needs no files of its own and no
// command-line tool. Header only; link OpenSSL::Crypto.
//
//   auto ca = TestCertificate::authority("Test CA");
//   auto server = TestCertificate::issued_by(ca, "localhost");   // or ::self_signed("localhost")
//   write_file(dir / "cert.pem", server.cert_pem);
//   write_file(dir / "key.pem", server.key_pem("pass phrase"));  // encrypted with AES-256-CBC

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace korvel::common::test_support {

class TestCertificate {
public:
    // An issuer of nullptr makes the certificate sign itself.
    static TestCertificate self_signed(const std::string& common_name) { return make(common_name, nullptr, false); }
    static TestCertificate authority(const std::string& common_name) { return make(common_name, nullptr, true); }
    static TestCertificate issued_by(const TestCertificate& issuer, const std::string& common_name)
    {
        return make(common_name, &issuer, false);
    }

    std::string cert_pem;
    // The private key, unencrypted, or encrypted with `pass_phrase` when one is given.
    std::string key_pem(const std::string& pass_phrase = {}) const
    {
        Bio bio(BIO_new(BIO_s_mem()));
        // An empty pass phrase selects no cipher, so the key is written unencrypted.
        const EVP_CIPHER* cipher = pass_phrase.empty() ? nullptr : EVP_aes_256_cbc();
        if (PEM_write_bio_PrivateKey(bio.get(), key_.get(), cipher,
                                     reinterpret_cast<const unsigned char*>(pass_phrase.data()),
                                     static_cast<int>(pass_phrase.size()), nullptr, nullptr) != 1)
            throw std::runtime_error("test key: PEM write failed");
        return text_of(bio.get());
    }

private:
    // Deleters for the OpenSSL objects, so each is freed once when its last owner goes.
    struct FreeKey { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
    struct FreeCert { void operator()(X509* c) const { X509_free(c); } };
    struct FreeBio { void operator()(BIO* b) const { BIO_free(b); } };
    using Key = std::shared_ptr<EVP_PKEY>;
    using Cert = std::shared_ptr<X509>;
    using Bio = std::unique_ptr<BIO, FreeBio>;

    static std::string text_of(BIO* bio)
    {
        char* data = nullptr;
        // The data is not NUL-terminated, so the returned length bounds the copy, taken before the
        // BIO is freed.
        const long n = BIO_get_mem_data(bio, &data);
        return std::string(data, static_cast<std::size_t>(n));
    }

    static void add_extension(X509* cert, X509* issuer, int nid, const char* value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // Naming both issuer and subject lets extensions that refer to the issuer resolve; no
        // config database is used.
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("test certificate: extension");
        // X509_add_ext stores its own copy, so the made extension is freed here.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static TestCertificate make(const std::string& common_name, const TestCertificate* issuer, bool ca)
    {
        TestCertificate out;
        out.key_ = Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), FreeKey{});
        if (!out.key_) throw std::runtime_error("test certificate: key generation failed");
        out.cert_ = Cert(X509_new(), FreeCert{});
        X509* cert = out.cert_.get();
        // One counter for the whole process: each certificate gets the next serial, starting at 1.
        static long serial = 1;
        // The value 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, out.key_.get());
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
        // A self-signed certificate is its own issuer, so its issuer name equals its subject name.
        X509* issuer_cert = issuer ? issuer->cert_.get() : cert;
        X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
        if (ca) {
            add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
            add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            add_extension(cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
            // The name and both loopback addresses are covered, so a host check by name, IPv4 or
            // IPv6 accepts it.
            add_extension(cert, issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        }
        // The issuer's private key signs, or the certificate's own key when self-signed.
        EVP_PKEY* signer = issuer ? issuer->key_.get() : out.key_.get();
        if (X509_sign(cert, signer, EVP_sha256()) <= 0) throw std::runtime_error("test certificate: signing failed");
        Bio bio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(bio.get(), cert);
        out.cert_pem = text_of(bio.get());
        return out;
    }

    Key key_;
    Cert cert_;
};

}  // namespace korvel::common::test_support
