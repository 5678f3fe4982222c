// The certificate and identity readers: PEM text (an identity file, a certificate a peer
// pins), DER certificates as a peer presents them in its TLS handshake, their
// fingerprints, public keys and checks, and the identity file read from disk.
// The first byte picks what the rest is: 0 PEM text, 1 a DER certificate, 2 the
// identity file.
//
// Properties: a fingerprint is 64 upper-case hexadecimal digits; a PEM block written
// again reads back the same; a certificate checked against its own public key never
// mismatches it; an identity read from a file holds the fingerprint of its certificate.

#include "check.hpp"

#include "core/identity/certificate.hpp"
#include "core/identity/identity.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace identity = tidewren::identity;

namespace {

// 2026-12-15T00:00:00Z: a fixed now, so that an input always takes the same path.
constexpr std::chrono::sys_time<std::chrono::microseconds> now{std::chrono::seconds(1797292800)};

void check_fingerprint(const std::string& fingerprint) {
    FUZZ_CHECK(fingerprint.size() == 64);
    for (const char c : fingerprint)
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

void check_der(std::span<const unsigned char> der) {
    check_fingerprint(identity::compute_fingerprint(der));
    (void)identity::check_certificate_at(der, std::nullopt, now);
    const auto key = identity::public_key_pem(der);
    if (!key)
        return;
    const auto checked = identity::check_certificate_at(der, *key, now);
    FUZZ_CHECK(checked || (checked.error().kind != identity::ErrorKind::public_key_mismatch &&
                           checked.error().kind != identity::ErrorKind::invalid_public_key));
}

void check_pem(std::string_view text) {
    const auto blocks = identity::read_pem_blocks(text);
    (void)identity::certificate_der_from_pem(text);
    if (!blocks)
        return;
    for (const auto& block : *blocks) {
        const auto written = identity::write_pem_block(block.label, block.der);
        const auto again = identity::read_pem_blocks(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->size() == 1 && (*again)[0] == block);
        check_der(block.der);
    }
}

// The identity file in a directory of its own, made for each input and removed after it:
// libFuzzer may end the process without running exit handlers.
class DataDir {
public:
    DataDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tidewren-fuzz-identity.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~DataDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void check_file(std::string_view text) {
    const DataDir dir;
    {
        std::ofstream file(dir.path() / identity::identity_file_name, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!file)
            std::abort();
    }
    const auto loaded = identity::load_or_create_identity(dir.path(), "fuzz", std::nullopt, false);
    if (!loaded)
        return;
    check_fingerprint(loaded->fingerprint);
    const auto der = identity::certificate_der_from_pem(loaded->certificate_pem);
    FUZZ_CHECK(der.has_value());
    FUZZ_CHECK(identity::compute_fingerprint(*der) == loaded->fingerprint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        check_pem(text);
        break;
    case 1:
        check_der(std::span<const unsigned char>(data + 1, size - 1));
        break;
    case 2:
        check_file(text);
        break;
    }
    return 0;
}
