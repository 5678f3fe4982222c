#include "core/identity/identity.hpp"

#include "core/log/log.hpp"
#include "core/util/durable_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tidewren::identity {

namespace {

// Only this device's user may read its private key.
constexpr mode_t identity_file_mode = 0600;
constexpr std::string_view generated_key_label = "PRIVATE KEY";

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::identity");
    return instance;
}

// The parts of an identity that come from the file.
struct IdentityFile {
    std::string certificate_pem;
    std::string private_key_pem;
    std::string fingerprint;
};

// Nothing beyond the two blocks is checked: not the validity period, not that the key
// belongs to the certificate. Both are re-encoded so the record always holds 64-character lines.
Result<IdentityFile> parse_identity_file(std::string_view text) {
    auto blocks = read_pem_blocks(text);
    if (!blocks)
        return blocks.error();
    const auto certificate = std::find_if(blocks->begin(), blocks->end(),
                                          [](const PemBlock& b) { return b.label == certificate_label; });
    if (certificate == blocks->end())
        return Error{ErrorKind::missing_block, "missing CERTIFICATE block"};
    const auto key = std::find_if(blocks->begin(), blocks->end(),
                                  [](const PemBlock& b) { return b.label.ends_with(private_key_label_suffix); });
    if (key == blocks->end())
        return Error{ErrorKind::missing_block, "missing PRIVATE KEY block"};
    return IdentityFile{write_pem_block(certificate->label, certificate->der), write_pem_block(key->label, key->der),
                        compute_fingerprint(certificate->der)};
}

Result<IdentityFile> parse_read_file(std::string_view text) {
    auto parsed = parse_identity_file(text);
    if (!parsed)
        return Error{ErrorKind::invalid_file, "invalid identity file: " + parsed.error().message};
    return parsed;
}

}  // namespace

Result<Identity> load_or_create_identity(const std::filesystem::path& data_dir, std::string alias,
                                         std::optional<std::string> device_model, bool desktop) {
    const std::filesystem::path path = data_dir / identity_file_name;
    auto identity = [&](IdentityFile&& file) {
        return Identity{std::move(alias), std::move(device_model), desktop, std::move(file.certificate_pem),
                        std::move(file.private_key_pem), std::move(file.fingerprint)};
    };

    util::FileText existing = util::read_whole_file(path);
    if (existing.status == util::ReadStatus::failed)
        return Error{ErrorKind::unreadable_file, "could not read " + path.string()};
    if (existing.status == util::ReadStatus::read) {
        auto parsed = parse_read_file(existing.text);
        if (!parsed)
            return parsed.error();
        return identity(std::move(*parsed));
    }

    auto generated = generate_certificate();
    if (!generated)
        return generated.error();
    IdentityFile created{write_pem_block(certificate_label, generated->certificate_der),
                         write_pem_block(generated_key_label, generated->private_key_der),
                         compute_fingerprint(generated->certificate_der)};
    // Linked into place, never replacing: instances starting together agree on which one
    // created the file, and the others read it instead.
    switch (util::save_durably(path, created.certificate_pem + created.private_key_pem, identity_file_mode,
                               util::Placement::create_new)
                .status) {
    case util::SaveStatus::saved:
        logger()->info("created identity file {} with fingerprint {}", path.string(), created.fingerprint);
        return identity(std::move(created));
    case util::SaveStatus::failed:
        return Error{ErrorKind::unsaved_file, "could not save " + path.string()};
    case util::SaveStatus::exists:
        break;
    }

    // Another instance created the file after our read: its identity wins. It may still
    // be writing, so an unreadable or incomplete file only means "not yet".
    logger()->debug("identity file {} appeared while creating it; reading it", path.string());
    for (int attempt = 1; attempt <= contended_read_attempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(contended_read_delay);
        util::FileText text = util::read_whole_file(path);
        if (text.status != util::ReadStatus::read)
            continue;
        if (auto parsed = parse_identity_file(text.text))
            return identity(std::move(*parsed));
    }
    return Error{ErrorKind::contended_file,
                 "could not read " + path.string() + " after " + std::to_string(contended_read_attempts) + " attempts"};
}

}  // namespace tidewren::identity
