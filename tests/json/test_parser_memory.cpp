// What parsing a peer's body costs in heap, whatever its shape. This executable replaces
// the global operator new/delete to count the bytes live and their peak (the sanitizer
// builds keep their checks of malloc and free underneath).

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/model/wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// Each block carries its size in front, at an offset that keeps the block aligned.
constexpr std::size_t header = alignof(std::max_align_t);

void* counted_new(std::size_t n) {
    void* block = std::malloc(n + header);
    if (!block)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = n;
    const std::size_t now = live_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return static_cast<char*>(block) + header;
}

void counted_delete(void* p) noexcept {
    if (!p)
        return;
    void* block = static_cast<char*>(p) - header;
    live_bytes.fetch_sub(*static_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace tidewren::json {
namespace {

/// The most heap bytes a body of n bytes may cost at its peak, read as a peer's record:
/// `bytes_per_body_byte` × n plus `slack` (the record shapes, an error's text). The most
/// costly shape is a sequence of one-digit numbers where strings are read: a 24-byte
/// value per 2 bytes of text.
constexpr std::size_t bytes_per_body_byte = 12;
constexpr std::size_t slack = 64 * 1024;

constexpr std::size_t body_size = 2 * 1024 * 1024;

/// `head`, then `unit` repeated (`separator` between) until the text is about `body_size`
/// bytes long, then `tail`.
std::string body(std::string_view head, std::string_view unit, std::string_view separator, std::string_view tail) {
    std::string text(head);
    const std::size_t count = (body_size - head.size() - tail.size()) / (unit.size() + separator.size());
    text.reserve(body_size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            text += separator;
        text += unit;
    }
    text += tail;
    return text;
}

/// Peak heap above what was live before `work` ran.
std::size_t peak_of(const std::function<void()>& work) {
    const std::size_t before = live_bytes.load();
    peak_bytes.store(before);
    work();
    return peak_bytes.load() - before;
}

/// The outcome as text: the error's, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().text();
}

/// Reading `text` as a `T` costs at most the bound at its peak, and ends as reading the
/// fully built value does (same record or same error, same place).
template <class T>
void expect_bounded(std::string_view name, const std::string& text, std::string_view expected_message) {
    SCOPED_TRACE(name);
    Result<T> shaped = Error("not read", std::nullopt);
    const std::size_t peak = peak_of([&] { shaped = read_text<T>(text); });
    EXPECT_LE(peak, bytes_per_body_byte * text.size() + slack)
        << "peak " << peak << " bytes for a body of " << text.size();

    auto whole = parse(text);
    ASSERT_TRUE(whole) << whole.error();
    const Result<T> unshaped = FromJson<T>::read(*whole);
    EXPECT_EQ(outcome(unshaped), outcome(shaped));
    if (!shaped)
        EXPECT_EQ(expected_message, shaped.error().message);
    else
        EXPECT_EQ(expected_message, "ok");
}

TEST(ParserMemory, HostileBodiesCostABoundedMultipleOfTheirSize) {
    using model::PrepareUploadRequestDtoV2;
    using model::RegisterDto;
    using model::ShowRequest;
    // the value of an unknown key, of every kind
    expect_bounded<RegisterDto>("unknown key, array of zeros", body(R"({"unknownKey":[)", "0", ",", "]}"),
                                "missing field `alias`");
    expect_bounded<PrepareUploadRequestDtoV2>("unknown key, array of zeros",
                                              body(R"({"unknownKey":[)", "0", ",", "]}"), "missing field `info`");
    expect_bounded<RegisterDto>("unknown key, object of empty objects", body(R"({"x":{)", R"("a":{})", ",", "}}"),
                                "missing field `alias`");
    expect_bounded<RegisterDto>("unknown key, nested arrays", body(R"({"x":[)", "[[[[[[[[]]]]]]]]", ",", "]}"),
                                "missing field `alias`");
    expect_bounded<RegisterDto>("many unknown keys", body("{", R"("u":0)", ",", "}"), "missing field `alias`");
    // known keys with a value of the wrong type
    expect_bounded<RegisterDto>("alias is an array", body(R"({"alias":[)", "0", ",", "]}"),
                                "invalid type: sequence, expected a string");
    expect_bounded<RegisterDto>("deviceType is an array of arrays", body(R"({"deviceType":[)", "[]", ",", "]}"),
                                "invalid type: sequence, expected a string");
    expect_bounded<PrepareUploadRequestDtoV2>("info is an object of unknown keys",
                                              body(R"({"info":{)", R"("x":[0])", ",", "}}"),
                                              "missing field `alias`");
    expect_bounded<ShowRequest>("args are numbers", body(R"({"args":[)", "0", ",", "]}"),
                                "invalid type: integer `0`, expected a string");
    // maps of many tiny entries
    expect_bounded<PrepareUploadRequestDtoV2>("files of empty objects", body(R"({"files":{)", R"("":{})", ",", "}}"),
                                              "missing field `id`");
    expect_bounded<PrepareUploadRequestDtoV2>("files of numbers", body(R"({"files":{)", R"("":0)", ",", "}}"),
                                              "invalid type: integer `0`, expected struct FileDto");
    expect_bounded<PrepareUploadRequestDtoV2>("files of files with unknown keys",
                                              body(R"({"files":{)", R"("":{"x":[1,2]})", ",", "}}"),
                                              "missing field `id`");
    // a known key given again and again
    expect_bounded<RegisterDto>("alias repeated", body("{", R"("alias":"a")", ",", "}"),
                                "duplicate field `alias`");
    // long strings, raw and escaped
    expect_bounded<RegisterDto>("long alias", body(R"({"alias":")", "a", "", R"("})"), "missing field `version`");
    expect_bounded<RegisterDto>("alias of escapes", body(R"({"alias":")", R"(\n)", "", R"("})"),
                                "missing field `version`");
    expect_bounded<RegisterDto>("alias of unicode escapes", body(R"({"alias":")", R"(\u00e9)", "", R"("})"),
                                "missing field `version`");
    expect_bounded<RegisterDto>("port is a long string", body(R"({"port":")", "7", "", R"("})"),
                                "invalid type: string \"" + std::string(body_size - 11, '7') + "\", expected u16");
}

// A peer's description read with megabytes in each text costs what the bounded texts
// cost, not what was sent: the parser never holds a text past its bound.
TEST(ParserMemory, HugeTextsOfAPeerCostTheirBoundsNotTheirSize) {
    const std::string huge(body_size, 'a');
    const std::string q = "\"" + huge + "\"";
    const std::string reg = R"({"alias":)" + q + R"(,"version":)" + q + R"(,"deviceModel":)" + q +
                            R"(,"deviceType":)" + q + R"(,"fingerprint":)" + q + R"(,"port":1,"protocol":"http"})";
    // Room for the five kept texts and the record's bookkeeping, far below one huge text.
    constexpr std::size_t small = 16 * 1024;
    {
        Result<model::RegisterDtoV2> read = Error("not read", std::nullopt);
        EXPECT_LE(peak_of([&] { read = read_text<model::RegisterDtoV2>(reg); }), small);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(model::alias_max_bytes, read->alias.size());
    }
    {
        Result<model::RegisterResponseDtoV2> read = Error("not read", std::nullopt);
        EXPECT_LE(peak_of([&] { read = read_text<model::RegisterResponseDtoV2>(reg); }), small);
        ASSERT_TRUE(read) << read.error();
    }
    {
        Result<model::MulticastMessageV2> read = Error("not read", std::nullopt);
        EXPECT_LE(peak_of([&] { read = read_text<model::MulticastMessageV2>(reg); }), small);
        ASSERT_TRUE(read) << read.error();
    }
    {
        const std::string offer = R"({"info":)" + reg + R"(,"files":{}})";
        Result<model::PrepareUploadRequestDtoV2> read = Error("not read", std::nullopt);
        EXPECT_LE(peak_of([&] { read = read_text<model::PrepareUploadRequestDtoV2>(offer); }), small);
        ASSERT_TRUE(read) << read.error();
    }
}

}  // namespace
}  // namespace tidewren::json
