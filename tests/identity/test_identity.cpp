#include "core/identity/identity.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tidewren::identity {
namespace {

namespace fs = std::filesystem;
using testing::MatchesRegex;
using testing::StartsWith;

// The fixtures and how they were made: tests/fixtures/identity/README.md.
std::string fixture(std::string_view name) {
    std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "fixtures" / "identity" / name,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(text.str().empty()) << "fixture " << name;
    return text.str();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// An empty data directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/tw-identity-XXXXXX";
        if (!::mkdtemp(name))
            ADD_FAILURE() << "mkdtemp failed";
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path identity_file() const { return path_ / identity_file_name; }

    // Every name below the directory, to show that nothing was created.
    std::set<fs::path> contents() const {
        std::set<fs::path> names;
        for (const auto& entry : fs::recursive_directory_iterator(path_))
            names.insert(entry.path());
        return names;
    }

private:
    fs::path path_;
};

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t saved_;
};

Result<Identity> load(const fs::path& data_dir) {
    return load_or_create_identity(data_dir, "Phone", "Pixel", false);
}

std::string fingerprint_of_pem(std::string_view pem) {
    auto der = certificate_der_from_pem(pem);
    EXPECT_TRUE(der) << der.error();
    return der ? compute_fingerprint(*der) : std::string{};
}

TEST(Identity, FirstStartCreatesTheFileLaterStartsLoadIt) {
    const TempDir dir;
    Result<Identity> created = Identity{};
    {
        // The file is 0600 whatever the umask.
        const UmaskGuard open_umask(0);
        created = load_or_create_identity(dir.path(), "Phone", "Pixel", false);
    }
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ("Phone", created->alias);
    EXPECT_EQ("Pixel", created->device_model);
    EXPECT_FALSE(created->desktop);
    EXPECT_THAT(created->fingerprint, MatchesRegex("[0-9A-F]{64}"));
    EXPECT_EQ(fingerprint_of_pem(created->certificate_pem), created->fingerprint);
    auto der = certificate_der_from_pem(created->certificate_pem);
    ASSERT_TRUE(der) << der.error();
    EXPECT_TRUE(check_certificate(*der, public_key_pem(*der).value()));

    struct stat info {};
    ASSERT_EQ(0, ::stat(dir.identity_file().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777);

    // A CERTIFICATE block directly followed by a PKCS#8 PRIVATE KEY block, 64-character
    // lines, LF line ends.
    const std::string text = read_file(dir.identity_file());
    EXPECT_EQ(created->certificate_pem + created->private_key_pem, text);
    auto blocks = read_pem_blocks(text);
    ASSERT_TRUE(blocks) << blocks.error();
    ASSERT_EQ(2u, blocks->size());
    EXPECT_EQ("CERTIFICATE", (*blocks)[0].label);
    EXPECT_EQ("PRIVATE KEY", (*blocks)[1].label);
    EXPECT_EQ(std::string::npos, text.find('\r'));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 64u) << line;

    // The alias, model and device type come from the start, the rest from the file.
    auto loaded = load_or_create_identity(dir.path(), "Laptop", std::nullopt, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((Identity{"Laptop", std::nullopt, true, created->certificate_pem, created->private_key_pem,
                        created->fingerprint}),
              *loaded);
    EXPECT_EQ(text, read_file(dir.identity_file()));

    // Another data directory is another device.
    const TempDir elsewhere;
    auto other = load(elsewhere.path());
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(created->fingerprint, other->fingerprint);
}

TEST(Identity, FileVariants) {
    const std::string certificate = fixture("good-cert.pem");
    const std::string key = fixture("good-key.pem");
    const std::string rsa_key = fixture("good-key-rsa.pem");
    const std::string other_certificate = fixture("other-cert.pem");
    const std::string fingerprint = fingerprint_of_pem(certificate);

    auto relabel = [](std::string pem, std::string_view from, std::string_view to) {
        for (std::size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size())
            pem.replace(at, from.size(), to);
        return pem;
    };
    auto with_crlf = [&](const std::string& pem) { return relabel(pem, "\n", "\r\n"); };
    // The same certificate in the 76-character lines other tools write.
    auto rewrapped = [](const std::string& pem) {
        std::istringstream lines(pem);
        std::string body, out;
        for (std::string line; std::getline(lines, line);)
            if (!line.starts_with("-----"))
                body += line;
        out = "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t at = 0; at < body.size(); at += 76)
            out += body.substr(at, 76) + "\n";
        return out + "-----END CERTIFICATE-----\n";
    };
    // A character outside base64 where a line cut there would still decode (at a multiple
    // of four in the second body line).
    std::string corrupt = certificate;
    corrupt[certificate.find('\n', certificate.find('\n') + 1) + 1 + 8] = '*';
    const std::size_t key_body = rsa_key.find('\n') + 1;
    const std::string encrypted_key =
        rsa_key.substr(0, key_body) +
        "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" + rsa_key.substr(key_body);
    const std::string encrypted_pkcs8 = relabel(key, "PRIVATE", "ENCRYPTED PRIVATE");
    const std::string public_key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";

    struct Case {
        std::string_view name;
        std::string text;
        // For a file that loads: the key block as the identity holds it.
        std::string key_pem;
        // For a file that does not: the error, or its start when it ends with "...".
        std::string error;
    };
    const Case cases[] = {
        {"certificate then key", certificate + key, key, ""},
        {"key then certificate", key + certificate, key, ""},
        {"RSA PRIVATE KEY block", certificate + rsa_key, rsa_key, ""},
        {"ENCRYPTED PRIVATE KEY block (the label ends right)", certificate + encrypted_pkcs8, encrypted_pkcs8, ""},
        {"text around the blocks, CR LF line ends", "made by hand\n" + with_crlf(certificate) + "--\n" + key + "end",
         key, ""},
        {"certificate in 76-character lines", rewrapped(certificate) + key, key, ""},
        {"two certificates: the first counts", certificate + other_certificate + key, key, ""},
        {"empty", "", "", "invalid identity file: missing CERTIFICATE block"},
        {"binary garbage", std::string("\x00\xff\x01-----\n\x7f", 10), "",
         "invalid identity file: missing CERTIFICATE block"},
        {"key only", key, "", "invalid identity file: missing CERTIFICATE block"},
        {"TRUSTED CERTIFICATE is another label", relabel(certificate, "CERTIFICATE", "TRUSTED CERTIFICATE") + key,
         "", "invalid identity file: missing CERTIFICATE block"},
        {"certificate only", certificate, "", "invalid identity file: missing PRIVATE KEY block"},
        {"a public key is no private key", certificate + public_key, "",
         "invalid identity file: missing PRIVATE KEY block"},
        {"truncated inside the key", certificate + key.substr(0, key.size() / 2), "", "invalid identity file: ..."},
        {"corrupt base64", corrupt + key, "", "invalid identity file: ..."},
        {"key with encryption headers", certificate + encrypted_key, "", "invalid identity file: ..."},
        {"certificate without end line", relabel(certificate, "-----END CERTIFICATE-----\n", "") + key, "",
         "invalid identity file: ..."},
    };
    for (const auto& c : cases) {
        const TempDir dir;
        write_file(dir.identity_file(), c.text);
        auto loaded = load(dir.path());
        // Loading never rewrites the file, broken or not.
        EXPECT_EQ(c.text, read_file(dir.identity_file())) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
            EXPECT_EQ(certificate, loaded->certificate_pem) << c.name;
            EXPECT_EQ(c.key_pem, loaded->private_key_pem) << c.name;
            EXPECT_EQ(fingerprint, loaded->fingerprint) << c.name;
        } else if (c.error.ends_with("...")) {
            ASSERT_FALSE(loaded) << c.name;
            const std::string start = c.error.substr(0, c.error.size() - 3);
            EXPECT_THAT(loaded.error().message, StartsWith(start)) << c.name;
            EXPECT_GT(loaded.error().message.size(), start.size()) << c.name;
            EXPECT_EQ(ErrorKind::invalid_file, loaded.error().kind) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ((Error{ErrorKind::invalid_file, c.error}), loaded.error()) << c.name;
        }
    }
}

TEST(Identity, AFileThatCannotBeReadIsNotReplaced) {
    struct Case {
        std::string_view name;
        // Prepares the directory and returns the data directory to load from.
        std::function<fs::path(const fs::path&)> prepare;
        bool needs_permissions;
    };
    const Case cases[] = {
        {"identity.pem is a directory",
         [](const fs::path& root) {
             fs::create_directory(root / identity_file_name);
             return root;
         },
         false},
        {"the data directory is a file",
         [](const fs::path& root) {
             write_file(root / "data", "");
             return root / "data";
         },
         false},
        {"identity.pem is a symbolic link to itself",
         [](const fs::path& root) {
             fs::create_symlink(identity_file_name, root / identity_file_name);
             return root;
         },
         false},
        // Root reads a file of mode 000 anyway: this case only runs without that power.
        {"identity.pem is unreadable",
         [](const fs::path& root) {
             write_file(root / identity_file_name, fixture("good-cert.pem") + fixture("good-key.pem"));
             fs::permissions(root / identity_file_name, fs::perms::none);
             return root;
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needs_permissions && ::geteuid() == 0)
            continue;
        const TempDir dir;
        const fs::path data_dir = c.prepare(dir.path());
        const std::set<fs::path> before = dir.contents();
        auto loaded = load(data_dir);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ((Error{ErrorKind::unreadable_file, "could not read " + (data_dir / identity_file_name).string()}),
                  loaded.error())
            << c.name;
        EXPECT_EQ(before, dir.contents()) << c.name;
    }
}

TEST(Identity, AMissingDataDirectoryIsNotCreated) {
    const TempDir dir;
    const fs::path missing = dir.path() / "missing";
    auto loaded = load(missing);
    ASSERT_FALSE(loaded);
    EXPECT_EQ((Error{ErrorKind::unsaved_file, "could not save " + (missing / identity_file_name).string()}),
              loaded.error());
    EXPECT_FALSE(fs::exists(missing));
}

// A process that dies while writing the file (here: past its file size limit, killed by
// SIGXFSZ halfway through) leaves no identity file behind: the next start creates one.
TEST(Identity, ACrashWhileCreatingTheFileDoesNotStopTheNextStart) {
    const TempDir dir;
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        const rlimit small{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)load(dir.path());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.identity_file())));

    auto loaded = load(dir.path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(fingerprint_of_pem(loaded->certificate_pem), loaded->fingerprint);
}

// A dangling symbolic link reads as missing, yet exclusive creation finds it in place:
// the same state as a file another instance has created but not yet made readable.
TEST(Identity, AFileThatExistsButNeverBecomesReadableEndsTheRetries) {
    const TempDir dir;
    fs::create_symlink("nowhere.pem", dir.identity_file());
    auto loaded = load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ((Error{ErrorKind::contended_file,
                     "could not read " + dir.identity_file().string() + " after 10 attempts"}),
              loaded.error());
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere.pem"));
}

// A child that loads the identity and writes "fingerprint\n" or "error: message\n" to `output`.
struct Child {
    pid_t pid;
    int output;
};

// Starts a child that waits until every write end of the `start` pipe is closed, then loads.
Child start_loader(const fs::path& data_dir, const int (&start)[2]) {
    int out[2];
    if (::pipe(out) != 0)
        return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::close(start[1]);
        // A hung child must not hang the test: it dies, and its empty output fails the test.
        ::alarm(60);
        char byte;
        while (::read(start[0], &byte, 1) > 0) {
        }
        auto loaded = load(data_dir);
        const std::string line = loaded ? loaded->fingerprint + "\n" : "error: " + loaded.error().message + "\n";
        [[maybe_unused]] auto written = ::write(out[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(out[1]);
    return {pid, out[0]};
}

std::string finish(const Child& child) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(child.output);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
    return text;
}

TEST(Identity, InstancesStartingTogetherAgreeOnOneCertificate) {
    constexpr int rounds = 5;
    constexpr int instances = 2;
    for (int round = 0; round < rounds; ++round) {
        const TempDir dir;
        int start[2];
        ASSERT_EQ(0, ::pipe(start));
        std::vector<Child> children;
        for (int i = 0; i < instances; ++i) {
            children.push_back(start_loader(dir.path(), start));
            ASSERT_GT(children.back().pid, 0);
        }
        ::close(start[0]);
        // Closing the pipe releases every child at once.
        ::close(start[1]);
        std::vector<std::string> results;
        for (const Child& child : children)
            results.push_back(finish(child));

        const std::string file_fingerprint = fingerprint_of_pem(read_file(dir.identity_file())) + "\n";
        for (const std::string& result : results)
            EXPECT_EQ(file_fingerprint, result) << "round " << round;
    }
}

}  // namespace
}  // namespace tidewren::identity
