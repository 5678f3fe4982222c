// An error's text: a code alone, or with its detail where its category puts it.
#include "core/util/error.hpp"

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tidewren::util {
namespace {

enum class Sample { plain = 1, framed };

// A category that keeps the default place for one code and frames the detail for the other.
class SampleCategory final : public ErrorCategory {
public:
    const char* name() const noexcept override { return "sample"; }
    std::string message(int value) const override { return value == 1 ? "plain text" : "framed"; }
    std::string with_detail(int value, std::string_view detail) const override {
        if (static_cast<Sample>(value) == Sample::framed)
            return "[" + std::string(detail) + "] framed";
        return ErrorCategory::with_detail(value, detail);
    }
};

const SampleCategory sample_category;

boost::system::error_code make_error_code(Sample e) {
    return {static_cast<int>(e), sample_category};
}

}  // namespace
}  // namespace tidewren::util

template <>
struct boost::system::is_error_code_enum<tidewren::util::Sample> : std::true_type {};

namespace tidewren::util {
namespace {

TEST(Error, MessagePutsTheDetailWhereTheCategorySays) {
    struct Case {
        Error error;
        std::string text;
    };
    const std::vector<Case> cases{
        {Error(Sample::plain), "plain text"},
        {Error(Sample::plain, "a path"), "plain text: a path"},
        {Error(Sample::framed), "framed"},
        {Error(Sample::framed, "a host"), "[a host] framed"},
        // Another library's code: its own text, then the detail.
        {Error(make_error_code(boost::system::errc::no_such_file_or_directory), "/a/b"),
         "No such file or directory: /a/b"},
        // The default error: nothing to say.
        {Error(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.error.message());
        std::ostringstream printed;
        printed << c.error;
        EXPECT_EQ(c.text, printed.str());
    }
    EXPECT_EQ(Error(Sample::framed, "x").code, Sample::framed);
    EXPECT_NE(Error(Sample::framed, "x").code, Sample::plain);
}

TEST(Error, ValueOfAFailedResultThrowsTheMessage) {
    const Result<int> failed = Error(Sample::plain, "why");
    try {
        (void)failed.value();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("plain text: why", e.what());
    }
}

}  // namespace
}  // namespace tidewren::util
