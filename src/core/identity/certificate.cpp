/*
 * Generates self-signed RSA device certificates, checks a peer's certificate, and converts between
 * DER and PEM. Certificate bytes enter through parse_certificate for both public_key_pem and the
 * checks, and PEM text goes through read_pem_blocks. Failures come back as an Error with a kind
 * and a message, the detail usually taken from OpenSSL. OpenSSL's per-thread error queue is shared
 * state, so it is cleared before the calls whose errors get reported; a stale entry would
 * otherwise end up in the message. OpenSSL objects sit in unique_ptr aliases, which lets every
 * early return release them.
 */
#include "core/identity/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace tidewren::identity {

namespace {

// What every device certificate carries: peers rely on these values.
constexpr std::string_view device_common_name = "Tidewren User";
// ASN1_TIME_set_string_X509 picks the encoding X.509 requires for the year: 1975 is stored as a
// UTCTime, 4096 stays a GeneralizedTime.
constexpr const char* device_not_before = "19750101000000Z";
constexpr const char* device_not_after = "40960101000000Z";
constexpr int device_key_bits = 2048;
constexpr int device_key_primes = 2;
constexpr unsigned long device_key_exponent = 65537;
constexpr std::size_t serial_bytes = 8;

// PEM lines hold 64 base64 characters: 48 bytes of the body.
constexpr std::size_t pem_line_bytes = 48;

// Turns an OpenSSL free function into a stateless deleter type, so the unique_ptr aliases need no
// stored function pointer. Whatever Free returns, such as BIO_free's int, is discarded.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509PubkeyPtr = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY_free>>;

// Memory OpenSSL allocated for us (PEM names and bodies, i2d output).
struct OpensslFree {
    // OPENSSL_free is a macro, not a function, so it cannot be an argument of Deleter and needs
    // this wrapper.
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using OpensslPtr = std::unique_ptr<T, OpensslFree>;

// The earliest error OpenSSL queued on this thread (the cause; later entries only say
// which layer passed it on), or `fallback` when there is none. Empties the queue so the
// next operation on this thread starts clean.
std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(fallback);
    char text[256];
    // Cuts the text to the buffer when needed and terminates it either way.
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The reason part only, for messages that already say what was being read.
std::string openssl_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_error();
    // Null when OpenSSL has no text for the code, which leads to the fallback as an empty queue
    // does. The text does not live in the queue, so it outlasts the clearing below.
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? std::string(reason) : std::string(fallback);
}

Error error(ErrorKind kind, std::string message) {
    return Error{kind, std::move(message)};
}

// Runs an i2d function twice: with a null output to learn the length, then to write. An empty
// vector means failure, which callers must test for.
template <class T, class Encode>
std::vector<unsigned char> to_der(Encode encode, T* object) {
    const int length = encode(object, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    // The encoder advances the pointer it is given past what it wrote, hence a separate variable.
    unsigned char* out = der.data();
    if (encode(object, &out) != length)
        return {};
    return der;
}

// Exactly one certificate: trailing bytes are refused, since the fingerprint is taken
// over all the bytes and must name this certificate alone.
Result<X509Ptr> parse_certificate(std::span<const unsigned char> der) {
    if (der.empty())
        return error(ErrorKind::invalid_certificate, "invalid certificate: no bytes");
    // d2i_X509 takes its length as a long; a larger size would not survive the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX))
        return error(ErrorKind::invalid_certificate, "invalid certificate: too long");
    ERR_clear_error();
    // d2i_X509 moves p to just after the certificate, which is what the trailing-bytes test below
    // relies on.
    const unsigned char* p = der.data();
    X509Ptr certificate{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
    if (!certificate)
        return error(ErrorKind::invalid_certificate, "invalid certificate: " + openssl_reason("not DER"));
    if (p != der.data() + der.size())
        return error(ErrorKind::invalid_certificate, "invalid certificate: bytes after its end");
    return certificate;
}

// Writes one PEM block, with `eol` after each line including the END line. Empty `der` gives the
// two boundary lines and no body.
std::string pem_text(std::string_view label, std::span<const unsigned char> der, std::string_view eol) {
    std::string out;
    // Only a size estimate: 100 bytes count as 100 / 48 + 1 = 3 body lines.
    out.reserve(label.size() * 2 + 32 + (der.size() / pem_line_bytes + 1) * (64 + eol.size()));
    out.append("-----BEGIN ").append(label).append("-----").append(eol);
    // EVP_EncodeBlock adds a terminating NUL after the 64 characters.
    unsigned char line[64 + 1];
    // 100 bytes go out as 48, 48 and 4, giving lines of 64, 64 and 8 characters. Since 48 is a
    // multiple of 3, "=" padding can appear on the last line only.
    for (std::size_t at = 0; at < der.size(); at += pem_line_bytes) {
        const std::size_t n = std::min(pem_line_bytes, der.size() - at);
        const int written = EVP_EncodeBlock(line, der.data() + at, static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written)).append(eol);
    }
    out.append("-----END ").append(label).append("-----").append(eol);
    return out;
}

// The expected public-key text as a SubjectPublicKeyInfo: the body of its first PEM
// block, whatever the label says.
Result<X509PubkeyPtr> decode_public_key(std::string_view text) {
    auto blocks = read_pem_blocks(text);
    if (!blocks)
        return error(ErrorKind::invalid_public_key, "invalid public key: " + blocks.error().message);
    // Text without any BEGIN line is no error to read_pem_blocks, so it has to be refused here.
    if (blocks->empty())
        return error(ErrorKind::invalid_public_key, "invalid public key: no PEM block");
    const std::vector<unsigned char>& der = blocks->front().der;
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX))
        return error(ErrorKind::invalid_public_key, "invalid public key: empty");
    ERR_clear_error();
    const unsigned char* p = der.data();
    X509PubkeyPtr key{d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()))};
    if (!key)
        return error(ErrorKind::invalid_public_key, "invalid public key: " + openssl_reason("not DER"));
    if (p != der.data() + der.size())
        return error(ErrorKind::invalid_public_key, "invalid public key: bytes after its end");
    return key;
}

// Compares the algorithm identifier with its parameters and the raw key bits, not PEM text, so
// labels and line endings make no difference. A key whose parts cannot be read equals nothing.
bool same_public_key(X509_PUBKEY* a, X509_PUBKEY* b) {
    // The get0 call lends pointers into the two keys; nothing obtained here is to be freed.
    const unsigned char* a_bits = nullptr;
    const unsigned char* b_bits = nullptr;
    int a_length = 0, b_length = 0;
    X509_ALGOR* a_algorithm = nullptr;
    X509_ALGOR* b_algorithm = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, &a_bits, &a_length, &a_algorithm, a) != 1 ||
        X509_PUBKEY_get0_param(nullptr, &b_bits, &b_length, &b_algorithm, b) != 1)
        return false;
    return X509_ALGOR_cmp(a_algorithm, b_algorithm) == 0 && a_length == b_length &&
           (a_length == 0 || std::memcmp(a_bits, b_bits, static_cast<std::size_t>(a_length)) == 0);
}

// Validity at second granularity, both bounds included: `now` is before not-before when
// its whole second is, and after not-after as soon as any fraction of a second has passed it.
bool within_validity(const X509* certificate, std::chrono::sys_time<std::chrono::microseconds> now) {
    using std::chrono::ceil;
    using std::chrono::floor;
    using std::chrono::seconds;
    // At 10.4 s, earliest is 10 and latest is 11: a not-before of 10 passes and one of 11 fails,
    // while a not-after of 10 has already expired.
    const auto earliest = static_cast<std::time_t>(floor<seconds>(now.time_since_epoch()).count());
    const auto latest = static_cast<std::time_t>(ceil<seconds>(now.time_since_epoch()).count());
    // -2 means an unreadable time: no validity can be established then.
    const int from = ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), earliest);
    const int until = ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), latest);
    // The comparison gives -1, 0 or 1 for a certificate time before, equal to or after the other,
    // so a zero on either side is accepted.
    return from != -2 && until != -2 && from <= 0 && until >= 0;
}

// Reports the earliest queued error as the cause, which holds because generate_certificate clears
// the queue before its first step.
Error generation_error() {
    return error(ErrorKind::generation_failed, openssl_error("key generation failed"));
}

Result<PkeyPtr> generate_key() {
    PkeyCtxPtr context{EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
    BignumPtr exponent{BN_new()};
    // Keygen must be initialised before its parameters are set; the chain stops at the first
    // failure. The set1 call copies the exponent, so BignumPtr still frees its own.
    if (!context || !exponent || BN_set_word(exponent.get(), device_key_exponent) != 1 ||
        EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), device_key_bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_primes(context.get(), device_key_primes) != 1)
        return generation_error();
    // Starting from null makes EVP_PKEY_generate allocate the key; the returned PkeyPtr then owns
    // it.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(context.get(), &key) != 1)
        return generation_error();
    return PkeyPtr{key};
}

// A random positive serial of 64 bits at most (the top bit clear keeps it positive in
// eight DER bytes; zero is not a valid serial).
bool set_random_serial(X509* certificate) {
    unsigned char bytes[serial_bytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] &= 0x7F;
    if (std::all_of(std::begin(bytes), std::end(bytes), [](unsigned char b) { return b == 0; }))
        bytes[serial_bytes - 1] = 1;
    // The bytes are read big-endian: bytes[0], masked above, is the top byte, and the all-zero
    // case becomes serial 1.
    BignumPtr serial{BN_bin2bn(bytes, sizeof bytes, nullptr)};
    // Writes into the certificate's own serial field, so there is nothing to set afterwards.
    return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}

}  // namespace

// Prints the message alone; the kind is left out.
std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << error.message;
}

// The hook boost::system::result finds by argument-dependent lookup when value() is called on a
// result holding an Error. The kind is lost in the exception.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
    throw std::runtime_error(error.message);
}

// SHA-256 over the bytes as given, without parsing them, as 64 uppercase hex digits and no
// separators.
std::string compute_fingerprint(std::span<const unsigned char> certificate_der) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(certificate_der.data(), certificate_der.size(), digest);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (unsigned char b : digest) {
        // High half first: 0xA7 becomes "A7".
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

Result<std::string> public_key_pem(std::span<const unsigned char> certificate_der) {
    auto certificate = parse_certificate(certificate_der);
    if (!certificate)
        return certificate.error();
    const std::vector<unsigned char> spki = to_der(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(certificate->get()));
    if (spki.empty())
        return error(ErrorKind::invalid_certificate, "invalid certificate: " + openssl_reason("no public key"));
    // CRLF here against LF in write_pem_block: the same key written by both differs as text,
    // though decode_public_key accepts either.
    return pem_text("PUBLIC KEY", spki, "\r\n");
}

// Keeps microseconds from the clock because within_validity rounds the fraction down for one bound
// and up for the other.
Result<void> check_certificate(std::span<const unsigned char> certificate_der,
                               std::optional<std::string_view> expected_public_key) {
    return check_certificate_at(certificate_der, expected_public_key,
                                std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

// Runs validity, expected key and signature in that order, and the first failure decides the error
// kind. The signature is verified with the certificate's own key, so one issued by another key
// fails.
Result<void> check_certificate_at(std::span<const unsigned char> certificate_der,
                                  std::optional<std::string_view> expected_public_key,
                                  std::chrono::sys_time<std::chrono::microseconds> now) {
    auto certificate = parse_certificate(certificate_der);
    if (!certificate)
        return certificate.error();
    X509* x = certificate->get();

    if (!within_validity(x, now))
        return error(ErrorKind::time_validity, "Time validity error");

    // Without an expected key this step is skipped, and a certificate with any key can go on to
    // the signature check.
    if (expected_public_key) {
        auto expected = decode_public_key(*expected_public_key);
        if (!expected)
            return expected.error();
        if (!same_public_key(expected->get(), X509_get_X509_PUBKEY(x)))
            return error(ErrorKind::public_key_mismatch, "Public key mismatch");
    }

    ERR_clear_error();
    // No key here means an algorithm this OpenSSL cannot load: the signature cannot be
    // verified, which fails the check like a bad signature.
    EVP_PKEY* own_key = X509_get0_pubkey(x);
    if (!own_key)
        return error(ErrorKind::bad_signature, openssl_error("unsupported public key algorithm"));
    // X509_verify gives 0 for a wrong signature and a negative value when it could not check; both
    // are refused.
    if (X509_verify(x, own_key) != 1)
        return error(ErrorKind::bad_signature, openssl_error("certificate signature failure"));
    return {};
}

// Collects the blocks in text order. Text without a block succeeds with an empty vector, while one
// malformed block fails the whole call and drops those already read.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
    // An empty view may carry a null pointer, which BIO_new_mem_buf refuses.
    if (text.empty())
        return std::vector<PemBlock>{};
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return error(ErrorKind::invalid_pem, "PEM text too long");
    // The BIO reads `text` in place, and the explicit length matters because a string_view need
    // not end in NUL.
    BioPtr bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    if (!bio)
        return error(ErrorKind::invalid_pem, openssl_reason("out of memory"));
    std::vector<PemBlock> blocks;
    ERR_clear_error();
    // Left only by a return: at the end of the blocks or on an error.
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // Flags 0, not PEM_FLAG_ONLY_B64: that flag cuts a line at its first character
        // outside base64, so a corrupt character could pass as a shorter body.
        const int ok = PEM_read_bio_ex(bio.get(), &name, &header, &data, &length, 0);
        // Takes ownership before any return below; the buffers are freed at the end of each round,
        // so the block stores copies.
        OpensslPtr<char> name_owner{name}, header_owner{header};
        OpensslPtr<unsigned char> data_owner{data};
        if (ok != 1) {
            // "No start line" is how the reader says no further block begins.
            const unsigned long code = ERR_peek_last_error();
            if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return blocks;
            }
            return error(ErrorKind::invalid_pem, openssl_reason("malformed PEM block"));
        }
        // Headers (legacy key encryption) change what the body means; a block written
        // again without them would be unusable.
        if (header && *header)
            return error(ErrorKind::invalid_pem, "PEM headers are not supported");
        blocks.push_back(PemBlock{name, std::vector<unsigned char>(data, data + length)});
    }
}

std::string write_pem_block(std::string_view label, std::span<const unsigned char> der) {
    return pem_text(label, der, "\n");
}

// Returns the first block labelled as a certificate and passes over others, such as a key. The
// body is not parsed here, so it may still be no valid certificate.
Result<std::vector<unsigned char>> certificate_der_from_pem(std::string_view pem) {
    auto blocks = read_pem_blocks(pem);
    if (!blocks)
        return blocks.error();
    for (PemBlock& block : *blocks)
        if (block.label == certificate_label)
            return std::move(block.der);
    return error(ErrorKind::missing_block, "missing CERTIFICATE block");
}

Result<GeneratedCertificate> generate_certificate() {
    ERR_clear_error();
    auto key = generate_key();
    if (!key)
        return key.error();

    X509Ptr certificate{X509_new()};
    if (!certificate)
        return generation_error();
    X509* x = certificate.get();
    // Points into the certificate, so the entry added below changes its subject directly.
    X509_NAME* name = X509_get_subject_name(x);
    // Order matters: the issuer is copied from the subject, so the CN goes in first, and X509_sign
    // comes last because the signature covers the other fields. X509_sign returns the signature's
    // size, hence the test against 0.
    if (X509_set_version(x, X509_VERSION_3) != 1 || !set_random_serial(x) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(device_common_name.data()),
                                   static_cast<int>(device_common_name.size()), -1, 0) != 1 ||
        X509_set_issuer_name(x, name) != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notBefore(x), device_not_before) != 1 ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(x), device_not_after) != 1 ||
        X509_set_pubkey(x, key->get()) != 1 || X509_sign(x, key->get(), EVP_sha256()) <= 0)
        return generation_error();

    // The private key leaves as unencrypted PKCS#8, so protecting it is up to the caller.
    Pkcs8Ptr pkcs8{EVP_PKEY2PKCS8(key->get())};
    if (!pkcs8)
        return generation_error();
    GeneratedCertificate generated{to_der(i2d_X509, x), to_der(i2d_PKCS8_PRIV_KEY_INFO, pkcs8.get())};
    // to_der reports failure as an empty vector; a half-filled pair is not returned.
    if (generated.certificate_der.empty() || generated.private_key_der.empty())
        return generation_error();
    return generated;
}

}  // namespace tidewren::identity
