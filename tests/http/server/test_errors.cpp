// The server's error codes: the texts they render to (the front end and the peers see
// them), and the codes the TLS configuration fails with.
#include "core/http/server/errors.hpp"

#include "core/http/server/mod.hpp"
#include "support/certificates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewren::http::server {
namespace {

TEST(ServerErrorText, EveryCodeWithAndWithoutDetail) {
    struct Case {
        Errc code;
        std::string detail;
        std::string text;
    };
    const std::vector<Case> cases{
        {Errc::invalid_date, "", "invalid date"},
        {Errc::missing_time_separator, "", "missing time separator"},
        {Errc::invalid_time, "", "invalid time"},
        {Errc::date_out_of_range, "", "date out of range"},
        {Errc::time_out_of_range, "", "time out of range"},
        {Errc::invalid_fraction, "", "invalid fraction"},
        {Errc::invalid_offset, "", "invalid offset"},
        {Errc::missing_offset, "", "missing offset"},
        {Errc::trailing_input, "", "trailing input"},
        {Errc::create_failed, "/in/a b.txt: Permission denied (os error 13)",
         "Failed to create /in/a b.txt: Permission denied (os error 13)"},
        {Errc::content_too_long, "4 5", "Expected 4 bytes, received at least 5"},
        {Errc::write_failed, "No space left on device (os error 28)",
         "Failed to write file: No space left on device (os error 28)"},
        {Errc::flush_failed, "Input/output error (os error 5)", "Failed to flush file: Input/output error (os error 5)"},
        {Errc::content_too_short, "5 3", "Expected 5 bytes, received 3"},
        {Errc::upload_aborted, "", "Upload aborted"},
        {Errc::checksum_mismatch, "", "Checksum mismatch"},
        {Errc::tls_context_failed, "context: unsupported", "context: unsupported"},
        {Errc::certificate_unusable, "no start line", "certificate: no start line"},
        {Errc::private_key_unusable, "no start line", "private key: no start line"},
        {Errc::invalid_certificate_pem, "", "invalid certificate PEM"},
        {Errc::client_authorities_not_set, "", "cannot set the acceptable client authorities"},
        {Errc::tls_config_failed, "certificate: no start line", "failed to create tls config: certificate: no start line"},
        {Errc::accepting_failed, "100", "accepting connections failed 100 time(s) in a row"},
        {Errc::save_failed, "No such file or directory", "Failed to save file: No such file or directory"},
    };
    for (const auto& c : cases) {
        const util::Error error(c.code, c.detail);
        EXPECT_EQ(c.text, error.message()) << static_cast<int>(c.code);
        EXPECT_STREQ("tidewren.http.server", error.code.category().name());
    }
}

TEST(BuildTlsConfig, RefusesUnusableIdentities) {
    const auto mine = test::make_valid_certificate();
    struct Case {
        std::string certificate_pem;
        std::string private_key_pem;
        // A value-initialized Errc is zero, which error codes conventionally reserve for success,
        // so the first row can leave this field out.
        Errc error = {};  // none: built
    };
    // Each failing row spoils one half of the identity and keeps the other valid, so the code
    // returned must name the half that is bad.
    const std::vector<Case> cases{
        {mine.certificate_pem, mine.private_key_pem},
        {"not PEM", mine.private_key_pem, Errc::certificate_unusable},
        {mine.certificate_pem, "not PEM", Errc::private_key_unusable},
    };
    for (const auto& c : cases) {
        // Three identities times two settings make six builds; the flag must not change which
        // error comes back.
        for (const bool mandatory : {false, true}) {
            auto built = build_tls_config(TlsIdentity{c.certificate_pem, c.private_key_pem}, mandatory);
            if (c.error == Errc{}) {
                EXPECT_TRUE(built) << built.error();
                continue;
            }
            // This has to stop the test, because the lines below read error(), which is there only
            // when the build failed.
            ASSERT_FALSE(built);
            EXPECT_EQ(c.error, built.error().code) << built.error();
            // The detail's wording is left open here; it must merely be present.
            EXPECT_FALSE(built.error().detail.empty());
        }
    }
}

}  // namespace
}  // namespace tidewren::http::server
