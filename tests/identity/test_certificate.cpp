/*
 * Checks fingerprints, public-key texts, certificate verdicts, generated certificates and PEM
 * blocks against fixture files and the openssl command-line tool. Fixtures are found relative to
 * this source file and turned from PEM into DER before they reach the functions under test. The
 * results are then compared with what openssl prints or with an expected error kind. Public-key
 * texts have CR LF line ends while openssl prints LF, so they pass through crlf_to_lf first. The
 * tool runs through a shell and reads files by name, which is why a generated certificate is
 * written to a temporary file.
 */
#include "core/identity/certificate.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tidewren::identity {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// The fixtures and how they were made: tests/fixtures/identity/README.md.
std::filesystem::path fixture_path(std::string_view name) {
    // Two steps up from tests/identity/test_certificate.cpp lead to tests. The path is the one the
    // compiler was given, so the source tree must still be there when the test runs.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "identity" / name;
}

std::string read_text(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are in the file. A missing file gives an empty text,
    // which fixture_der then reports as a failure.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<unsigned char> fixture_der(std::string_view name) {
    // The streamed der.error() is evaluated just when the expectation fails, so it isn't touched
    // on success. The failure doesn't end the test: the caller goes on with an empty vector.
    auto der = certificate_der_from_pem(read_text(fixture_path(name)));
    EXPECT_TRUE(der) << name << ": " << der.error();
    return der ? *der : std::vector<unsigned char>{};
}

// Drops a CR just where an LF follows. A lone CR stays, so a stray one still shows up in a
// comparison.
std::string crlf_to_lf(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

// Standard output of a shell command run to its end; the test fails when it exits non-zero.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // ADD_FAILURE marks the test as failed but lets it go on with an empty text.
    if (!pipe) {
        ADD_FAILURE() << "cannot run: " << command;
        return out;
    }
    char buffer[4096];
    // Reads until the command closes its output. Closing the pipe sooner could cut the command off
    // while it is still writing.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // pclose waits for the command and returns a wait status, not an exit code, so it is unpacked
    // below. A command ended by a signal counts as failed too. Error output isn't captured in the
    // text.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed: " << out;
    return out;
}

// A file removed again at the end of the test.
class TempFile {
public:
    explicit TempFile(std::string_view text) {
        // mkstemp writes the chosen name over the six X's, so this must be a writable array, and
        // the path is taken from it after the call.
        char name[] = "/tmp/tw-certificate-XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        // A short write counts as a failure too, since openssl would otherwise read a cut-off
        // file.
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "cannot write " << path_;
        if (fd >= 0)
            ::close(fd);
    }
    // The file goes with the object, so the object has to outlive every command that is given its
    // path.
    ~TempFile() { std::filesystem::remove(path_); }
    // A copy would remove the file while the other object still names it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The openssl tool is the independent judge of what a fingerprint and a public-key text are.
class OpensslCrossCheck : public testing::TestWithParam<std::string_view> {};

TEST_P(OpensslCrossCheck, FingerprintAndPublicKeyMatchTheOpensslTool) {
    // openssl reads the PEM file itself while the functions under test get the decoded bytes, so
    // the two sides share no decoding.
    const std::filesystem::path path = fixture_path(GetParam());
    const std::vector<unsigned char> der = fixture_der(GetParam());

    // "sha256 Fingerprint=AB:CD:...\n"
    std::string digits = run("openssl x509 -in '" + path.string() + "' -noout -fingerprint -sha256");
    // Cuts everything up to and including the equals sign. Without one, npos + 1 wraps to 0 and
    // nothing is cut, so the comparison below fails and shows the whole text.
    digits.erase(0, digits.find('=') + 1);
    // The 32 bytes of the hash are printed as pairs joined by colons; without them 64 digits
    // remain.
    std::erase(digits, ':');
    std::erase(digits, '\n');
    const std::string fingerprint = compute_fingerprint(der);
    EXPECT_THAT(fingerprint, MatchesRegex("[0-9A-F]{64}"));
    EXPECT_EQ(digits, fingerprint);

    auto key = public_key_pem(der);
    ASSERT_TRUE(key) << key.error();
    // The tool prints LF line ends, so the text is converted for this comparison and its own line
    // ends are checked separately below.
    EXPECT_EQ(run("openssl x509 -in '" + path.string() + "' -noout -pubkey"), crlf_to_lf(*key));
    // Every line, the last one included, ends with CR LF (and no CR stands elsewhere).
    EXPECT_EQ(std::count(key->begin(), key->end(), '\n'), std::count(key->begin(), key->end(), '\r'));
    EXPECT_TRUE(key->ends_with("\r\n"));
}

// RSA and EC keys; certificates signed by themselves and by a CA.
INSTANTIATE_TEST_SUITE_P(Fixtures, OpensslCrossCheck,
                         testing::Values("good-cert.pem", "ec-cert.pem", "leaf-cert.pem", "expired-cert.pem"),
                         [](const testing::TestParamInfo<std::string_view>& info) {
                             // Test names may not hold dashes or dots, so "good-cert.pem" becomes
                             // "good". The part before the first dash must be unique among the
                             // fixtures, or two tests would get the same name.
                             std::string name(info.param.substr(0, info.param.find('-')));
                             return name;
                         });

TEST(Certificate, BytesThatAreNotExactlyOneCertificateAreRefused) {
    const std::vector<unsigned char> good = fixture_der("good-cert.pem");
    std::vector<unsigned char> truncated = good;
    // The outer DER length now promises one byte more than there is.
    truncated.pop_back();
    // A fingerprint covers every byte, so bytes after the certificate must not pass as it.
    std::vector<unsigned char> trailing = good;
    trailing.push_back(0);
    const std::string_view text = "not a certificate";
    const std::vector<unsigned char> garbage(text.begin(), text.end());

    struct Case {
        std::string_view name;
        std::vector<unsigned char> der;
    };
    // No key is pinned for these, so a refusal can come just from the bytes themselves.
    const Case cases[] = {{"empty", {}}, {"text", garbage}, {"truncated", truncated}, {"trailing byte", trailing}};
    for (const auto& c : cases) {
        auto key = public_key_pem(c.der);
        // ASSERT and not EXPECT, because the next line reads the error, which exists just on
        // failure.
        ASSERT_FALSE(key) << c.name;
        EXPECT_EQ(ErrorKind::invalid_certificate, key.error().kind) << c.name;
        EXPECT_FALSE(key.error().message.empty()) << c.name;
        auto checked = check_certificate(c.der, std::nullopt);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(ErrorKind::invalid_certificate, checked.error().kind) << c.name;
    }
}

TEST(Certificate, CheckFollowsTheRulesInOrder) {
    // value() throws on an error, so a fixture that can't be read ends the test here and no case
    // runs with a wrong key.
    auto key_of = [](std::string_view fixture) { return public_key_pem(fixture_der(fixture)).value(); };
    const std::string good_key = key_of("good-cert.pem");
    const std::string other_key = key_of("other-cert.pem");
    const std::string ec_key = key_of("ec-cert.pem");
    // A certificate's DER where a public key belongs: valid DER, but no SubjectPublicKeyInfo.
    const std::string certificate_as_key = write_pem_block("PUBLIC KEY", fixture_der("good-cert.pem"));
    std::string corrupt_base64 = good_key;
    // The BEGIN line is 26 characters plus CR LF, so index 40 is the 13th character of the first
    // base64 line. The asterisk isn't in the base64 alphabet, while the BEGIN and END lines stay
    // intact.
    corrupt_base64[40] = '*';

    // The last byte of a certificate belongs to its signature.
    std::vector<unsigned char> bad_signature = fixture_der("good-cert.pem");
    // Flipping one bit keeps every length and field in place. The certificate still parses, with
    // the same dates and key, and just the signature check can object.
    bad_signature.back() ^= 0x01;

    struct Case {
        std::string_view name;
        std::vector<unsigned char> der;
        // Without a value no key is pinned and the key comparison drops out.
        std::optional<std::string> expected_key;
        std::optional<ErrorKind> error;  // nothing: the check passes
    };
    // A case with two faults shows which rule comes first, because just one error is reported. The
    // order is validity, then key, then signature. The case with LF line ends shows that line ends
    // don't count when keys are compared. The leaf certificate matches its own key and still
    // fails, since its signature was made with the CA's key. These checks take no time argument,
    // so "good" has to be valid on the day the test runs.
    const Case cases[] = {
        {"good, no key pinned", fixture_der("good-cert.pem"), std::nullopt, std::nullopt},
        {"good, its own key", fixture_der("good-cert.pem"), good_key, std::nullopt},
        {"good, its own key with LF line ends", fixture_der("good-cert.pem"), crlf_to_lf(good_key), std::nullopt},
        {"expired", fixture_der("expired-cert.pem"), std::nullopt, ErrorKind::time_validity},
        {"not yet valid", fixture_der("not-yet-valid-cert.pem"), std::nullopt, ErrorKind::time_validity},
        // validity is checked before the key
        {"expired and another key", fixture_der("expired-cert.pem"), other_key, ErrorKind::time_validity},
        {"another RSA key", fixture_der("good-cert.pem"), other_key, ErrorKind::public_key_mismatch},
        {"a key of another algorithm", fixture_der("good-cert.pem"), ec_key, ErrorKind::public_key_mismatch},
        {"key text without PEM block", fixture_der("good-cert.pem"), "AAAA", ErrorKind::invalid_public_key},
        {"key text with corrupt base64", fixture_der("good-cert.pem"), corrupt_base64, ErrorKind::invalid_public_key},
        {"key text holding a certificate", fixture_der("good-cert.pem"), certificate_as_key,
         ErrorKind::invalid_public_key},
        // the key is checked before the signature
        {"bad signature and another key", bad_signature, other_key, ErrorKind::public_key_mismatch},
        {"bad signature", bad_signature, good_key, ErrorKind::bad_signature},
        {"signed by a CA, not by itself", fixture_der("leaf-cert.pem"), key_of("leaf-cert.pem"),
         ErrorKind::bad_signature},
    };
    for (const auto& c : cases) {
        auto checked = check_certificate(c.der, c.expected_key);
        // Passing cases leave the loop here, before anything reads an error they don't have.
        if (!c.error) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
            continue;
        }
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(*c.error, checked.error().kind) << c.name << ": " << checked.error();
        // Two kinds have a fixed text that is compared word for word; for the others it is enough
        // that there is one.
        switch (*c.error) {
        case ErrorKind::time_validity:
            EXPECT_EQ("Time validity error", checked.error().message) << c.name;
            break;
        case ErrorKind::public_key_mismatch:
            EXPECT_EQ("Public key mismatch", checked.error().message) << c.name;
            break;
        default:
            // The verifier's or decoder's own words.
            EXPECT_THAT(checked.error().message, Not(testing::IsEmpty())) << c.name;
            break;
        }
    }
}

TEST(Certificate, ValidityBoundsAreIncluded) {
    using std::chrono::sys_days;
    using std::chrono::year;
    // expired-cert.pem is valid from 2020-01-01T00:00:00Z to 2021-01-01T00:00:00Z.
    const Instant not_before = sys_days{year{2020} / 1 / 1};
    const Instant not_after = sys_days{year{2021} / 1 / 1};
    const std::vector<unsigned char> der = fixture_der("expired-cert.pem");

    struct Case {
        std::string_view name;
        Instant now;
        bool valid;
    };
    // The millisecond cases show that the time isn't cut to whole seconds: 00:00:00.001 after the
    // end is already too late, although the same second without its fraction would pass.
    const Case cases[] = {
        {"a second before", not_before - 1s, false},
        {"a millisecond before", not_before - 1ms, false},
        {"at not-before", not_before, true},
        {"between", not_before + (not_after - not_before) / 2, true},
        {"at not-after", not_after, true},
        {"a millisecond after", not_after + 1ms, false},
        {"a second after", not_after + 1s, false},
    };
    // The time is passed in, so an expired certificate can be tested inside its validity. Just the
    // verdict is compared here, not the kind of error.
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, static_cast<bool>(check_certificate_at(der, std::nullopt, c.now))) << c.name;
}

TEST(Certificate, GeneratedCertificateIsTheDeviceCertificate) {
    auto generated = generate_certificate();
    ASSERT_TRUE(generated) << generated.error();
    // A reference into generated, which therefore has to stay unchanged to the end of the test.
    const std::vector<unsigned char>& der = generated->certificate_der;

    // Valid from 1975-01-01T00:00:00Z to 4096-01-01T00:00:00Z, both included.
    using std::chrono::sys_days;
    using std::chrono::year;
    const Instant not_before = sys_days{year{1975} / 1 / 1};
    const Instant not_after = sys_days{year{4096} / 1 / 1};
    // Checks it at the current time and against its own key, so this also covers the self-made
    // signature.
    EXPECT_TRUE(check_certificate(der, public_key_pem(der).value()));
    EXPECT_TRUE(check_certificate_at(der, std::nullopt, not_before));
    EXPECT_TRUE(check_certificate_at(der, std::nullopt, not_after));
    EXPECT_FALSE(check_certificate_at(der, std::nullopt, not_before - 1s));
    EXPECT_FALSE(check_certificate_at(der, std::nullopt, not_after + 1s));

    // What the openssl tool reads in it.
    const TempFile file(write_pem_block("CERTIFICATE", der) +
                        write_pem_block("PRIVATE KEY", generated->private_key_der));
    // One path serves both tools: x509 picks the certificate block out of the file and pkey the
    // private key.
    const std::string path = "'" + file.path().string() + "'";
    // Compared character for character, so the spacing is that of the installed tool, down to the
    // two blanks before a one-digit day.
    EXPECT_EQ("subject=CN = Tidewren User\n"
              "issuer=CN = Tidewren User\n"
              "notBefore=Jan  1 00:00:00 1975 GMT\n"
              "notAfter=Jan  1 00:00:00 4096 GMT\n",
              run("openssl x509 -in " + path + " -noout -subject -issuer -dates"));
    const std::string text = run("openssl x509 -in " + path + " -noout -text");
    EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
    EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
    EXPECT_THAT(text, HasSubstr("Exponent: 65537 (0x10001)"));
    // A serial number whose leading bit is set reads as negative in DER, and the tool marks it
    // with this word.
    EXPECT_THAT(text, Not(HasSubstr("Negative")));  // the serial number
    // No subject alternative names, no CA flag: no extensions at all.
    EXPECT_THAT(text, Not(HasSubstr("X509v3")));
    // The key is PKCS#8 ("PRIVATE KEY" is how the tool reads that label), two primes, and
    // belongs to the certificate.
    EXPECT_THAT(run("openssl pkey -in " + path + " -noout -text"), HasSubstr("Private-Key: (2048 bit, 2 primes)"));
    // The public key derived from the private key must be the one inside the certificate, which
    // proves that the two belong together.
    EXPECT_EQ(crlf_to_lf(public_key_pem(der).value()), run("openssl pkey -in " + path + " -pubout"));

    // Every device gets a key and certificate of its own.
    auto second = generate_certificate();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(generated->private_key_der, second->private_key_der);
    EXPECT_NE(compute_fingerprint(der), compute_fingerprint(second->certificate_der));
}

TEST(Pem, BlocksAreReadInOrderAndWrittenInLinesOf64) {
    // 100 bytes: two full lines and a short one.
    std::vector<unsigned char> body(100);
    // The values wrap at 256 (index 37 gives 259, stored as 3), so the body has bytes from both
    // halves of the range.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<unsigned char>(i * 7);
    const std::string block = write_pem_block("SOME DATA", body);
    std::istringstream lines(block);
    std::vector<std::size_t> lengths;
    for (std::string line; std::getline(lines, line);)
        lengths.push_back(line.size());
    EXPECT_EQ((std::vector<std::size_t>{25, 64, 64, 8, 23}), lengths);

    // Three bytes fill one base64 group exactly, so this block has no padding, unlike the one
    // above.
    const std::vector<unsigned char> short_body{1, 2, 3};
    auto blocks =
        read_pem_blocks("preamble\n" + block + "between\r\n" + write_pem_block("OTHER", short_body) + "after");
    ASSERT_TRUE(blocks) << blocks.error();
    // The text before, between and after the blocks is skipped, whichever line end it has.
    EXPECT_EQ((std::vector<PemBlock>{{"SOME DATA", body}, {"OTHER", short_body}}), *blocks);

    struct Case {
        std::string_view name;
        std::string text;
    };
    // Each text has one fault. An error is expected for the whole input, not a list with the
    // broken block left out.
    const Case broken[] = {
        {"corrupt base64", "-----BEGIN X-----\nAA*A\n-----END X-----\n"},
        {"no end line", "-----BEGIN X-----\nAAAA\n"},
        {"end line of another label", "-----BEGIN X-----\nAAAA\n-----END Y-----\n"},
        {"headers", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END X-----\n"},
    };
    for (const auto& c : broken) {
        auto read = read_pem_blocks(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(ErrorKind::invalid_pem, read.error().kind) << c.name;
        EXPECT_FALSE(read.error().message.empty()) << c.name;
    }
}

TEST(Pem, CertificateDerIsTheFirstCertificateBlock) {
    const std::string certificate = read_text(fixture_path("good-cert.pem"));
    const std::string other = read_text(fixture_path("other-cert.pem"));
    const std::string key = read_text(fixture_path("good-key.pem"));
    const std::vector<unsigned char> good_der = fixture_der("good-cert.pem");

    // The key stands first to show that the block is chosen by its label and not by its place; the
    // second certificate shows that the first match wins.
    auto der = certificate_der_from_pem(key + certificate + other);
    ASSERT_TRUE(der) << der.error();
    EXPECT_EQ(good_der, *der);
    // Encoding the bytes again gives the fixture file exactly, so the fixture must hold nothing
    // but its block, in lines of 64 with LF ends.
    EXPECT_EQ(certificate, write_pem_block("CERTIFICATE", *der));

    // The key file is sound PEM, so the error is missing_block and not invalid_pem.
    auto missing = certificate_der_from_pem(key);
    ASSERT_FALSE(missing);
    EXPECT_EQ((Error{ErrorKind::missing_block, "missing CERTIFICATE block"}), missing.error());
}

}  // namespace
}  // namespace tidewren::identity
