#include "core/identity/identity.hpp"

#include "core/log/log.hpp"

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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now, returning what close() says: a write error may only show up here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

enum class ReadStatus { read, missing, failed };

struct FileText {
    ReadStatus status;
    std::string text;
};

FileText read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {errno == ENOENT ? ReadStatus::missing : ReadStatus::failed, {}};
    FileDescriptor file{fd};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {ReadStatus::failed, {}};
        if (n == 0)
            return {ReadStatus::read, std::move(text)};
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

enum class SaveStatus { saved, exists, failed };

// Makes a directory's entries durable.
bool sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    FileDescriptor directory{fd};
    return ::fsync(directory.get()) == 0 && directory.close() == 0;
}

// The file is written whole and synced under a temporary name, then linked to its own
// name: a crash at any point leaves either no file or the complete one. The link, which
// never replaces, is what lets instances starting together agree: exactly one creates
// the file, the others find it already there and read it instead.
SaveStatus save_new_file(const std::filesystem::path& path, std::string_view text) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return SaveStatus::failed;
    FileDescriptor file{fd};
    const auto written = [&] {
        // Set the mode outright so it is 0600 whatever the umask.
        if (::fchmod(file.get(), identity_file_mode) != 0)
            return false;
        while (!text.empty()) {
            const ssize_t n = ::write(file.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return ::fsync(file.get()) == 0 && file.close() == 0;
    }();
    auto status = SaveStatus::failed;
    if (written) {
        if (::link(temporary.c_str(), path.c_str()) == 0)
            status = sync_directory(path.has_parent_path() ? path.parent_path() : ".") ? SaveStatus::saved
                                                                                      : SaveStatus::failed;
        else if (errno == EEXIST)
            status = SaveStatus::exists;
    }
    ::unlink(temporary.c_str());
    return status;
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

    FileText existing = read_file(path);
    if (existing.status == ReadStatus::failed)
        return Error{ErrorKind::unreadable_file, "could not read " + path.string()};
    if (existing.status == ReadStatus::read) {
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
    switch (save_new_file(path, created.certificate_pem + created.private_key_pem)) {
    case SaveStatus::saved:
        logger()->info("created identity file {} with fingerprint {}", path.string(), created.fingerprint);
        return identity(std::move(created));
    case SaveStatus::failed:
        return Error{ErrorKind::unsaved_file, "could not save " + path.string()};
    case SaveStatus::exists:
        break;
    }

    // Another instance created the file after our read: its identity wins. It may still
    // be writing, so an unreadable or incomplete file only means "not yet".
    logger()->debug("identity file {} appeared while creating it; reading it", path.string());
    for (int attempt = 1; attempt <= contended_read_attempts; ++attempt) {
        if (attempt > 1)
            std::this_thread::sleep_for(contended_read_delay);
        FileText text = read_file(path);
        if (text.status != ReadStatus::read)
            continue;
        if (auto parsed = parse_identity_file(text.text))
            return identity(std::move(*parsed));
    }
    return Error{ErrorKind::contended_file,
                 "could not read " + path.string() + " after " + std::to_string(contended_read_attempts) + " attempts"};
}

}  // namespace tidewren::identity
