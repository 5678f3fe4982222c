/*
 * Makes throwaway X.509 certificates with OpenSSL, and the temporary directories tests work in. A
 * certificate is built in memory, signed with its own key or an issuer's, then exported as PEM and
 * DER, with the fingerprint taken from the DER. OpenSSL objects sit in owning pointers, so they
 * are freed when a failed check throws.
 */
#include "support/certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace tidewren::test {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns an int, while Deleter takes a function returning void, hence this wrapper.
void free_bio(BIO* b) {
    BIO_free(b);
}
using Bio = std::unique_ptr<BIO, Deleter<BIO, free_bio>>;

// The memory belongs to the BIO and has no terminating zero, so it is copied by length while the
// BIO is alive.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

}  // namespace

std::filesystem::path TestCertificate::write_combined(const std::filesystem::path& path) const {
    std::ofstream(path) << certificate_pem << private_key_pem;
    return path;
}

TestCertificate make_certificate(std::chrono::system_clock::time_point not_before,
                                 std::chrono::system_clock::time_point not_after, const TestCertificate* issuer) {
    Key key(EVP_RSA_gen(2048));
    require(key != nullptr, "key generation");
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    // The mask keeps 31 bits, so the serial is never negative and fits a long of any width.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
    const time_t before = std::chrono::system_clock::to_time_t(not_before);
    const time_t after = std::chrono::system_clock::to_time_t(not_after);
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), before);
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), after);
    X509_set_pubkey(cert.get(), key.get());
    // This points into the certificate, which keeps ownership; the entry added next changes the
    // subject directly.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tidewren Test"), -1,
                               -1, 0);

    Key issuer_key;
    if (issuer) {
        Bio in(BIO_new_mem_buf(issuer->private_key_pem.data(), static_cast<int>(issuer->private_key_pem.size())));
        issuer_key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        require(issuer_key != nullptr, "issuer key");
        Bio cin(BIO_new_mem_buf(issuer->certificate_pem.data(), static_cast<int>(issuer->certificate_pem.size())));
        Cert issuer_cert(PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr));
        require(issuer_cert != nullptr, "issuer certificate");
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert.get()));
    } else {
        X509_set_issuer_name(cert.get(), name);
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, or 0 on failure.
    require(X509_sign(cert.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "signing");

    TestCertificate out;
    Bio cert_bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(cert_bio.get(), cert.get());
    out.certificate_pem = bio_text(cert_bio.get());
    Bio key_bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted and needs no passphrase to load.
    PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    out.private_key_pem = bio_text(key_bio.get());
    // A null output only asks for the length. The second call writes and advances the pointer it
    // is given, so it gets a copy, p.
    const int length = i2d_X509(cert.get(), nullptr);
    out.certificate_der.resize(static_cast<std::size_t>(length));
    unsigned char* p = out.certificate_der.data();
    i2d_X509(cert.get(), &p);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(out.certificate_der.data(), out.certificate_der.size(), digest);
    static constexpr char hex[] = "0123456789ABCDEF";
    // High half first: byte 0x3F becomes "3F", and the 32 bytes give 64 characters.
    for (unsigned char b : digest) {
        out.fingerprint += hex[b >> 4];
        out.fingerprint += hex[b & 0xF];
    }
    return out;
}

TestCertificate make_valid_certificate() {
    const auto now = std::chrono::system_clock::now();
    return make_certificate(now - std::chrono::hours(24 * 365), now + std::chrono::hours(24 * 365));
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds
    // the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
}

}  // namespace tidewren::test
