// The wire records a peer sends (registration and info, the multicast message, the
// transfer request and its answer, the v3 register and nonce bodies, the show request,
// error bodies), read from any text. The first byte picks the record; the rest is the text.
//
// Properties: read_text (which builds only the keys the record reads) and reading the
// whole parsed value agree, in value or in error; a record read and written again reads
// back to the same record.

#include "check.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/model/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json = tidewren::json;
namespace model = tidewren::model;

namespace {

template <class R>
concept Writable = requires(json::Writer& w, const R& r) { model::write(w, r); };

// What a record holds, as text, so two records compare. Records that are only read are
// written here field by field.
template <Writable R>
std::string contents(const R& r) {
    return model::to_json(r);
}

void write_type(json::Writer& w, const std::optional<model::DeviceType>& type) {
    if (type)
        w.string(model::to_v2_text(*type));
    else
        w.null();
}

std::string contents(const model::RegisterDto& r) {
    json::Writer w;
    w.begin_array().string(r.alias).string(r.version);
    if (r.device_model)
        w.string(*r.device_model);
    else
        w.null();
    write_type(w, r.device_type);
    w.string(r.token).number(r.port).string(model::to_text(r.protocol)).boolean(r.has_web_interface).end_array();
    return w.take();
}

std::string contents(const model::NonceRequest& r) {
    json::Writer w;
    w.string(r.nonce);
    return w.take();
}

std::string contents(const model::ShowRequest& r) {
    json::Writer w;
    w.begin_array();
    for (const auto& arg : r.args)
        w.string(arg);
    w.end_array();
    return w.take();
}

template <class R>
void check_record(std::string_view text) {
    auto shaped = json::read_text<R>(text);
    auto whole = json::parse(text);
    if (!whole) {
        FUZZ_CHECK(!shaped);
        FUZZ_CHECK(shaped.error().text() == whole.error().text());
        return;
    }
    auto read = json::FromJson<R>::read(*whole);
    FUZZ_CHECK(shaped.has_value() == read.has_value());
    if (!read) {
        FUZZ_CHECK(shaped.error().text() == read.error().text());
        return;
    }
    const auto held = contents(*shaped);
    FUZZ_CHECK(held == contents(*read));

    if constexpr (Writable<R>) {
        const auto written = model::to_json(*shaped);
        auto again = json::read_text<R>(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(contents(*again) == held);
    }
}

using Check = void (*)(std::string_view);

constexpr Check checks[] = {
    check_record<model::RegisterDtoV2>,
    check_record<model::MulticastMessageV2>,
    check_record<model::RegisterResponseDtoV2>,
    check_record<model::RegisterDto>,
    check_record<model::NonceRequest>,
    check_record<model::FileMetadata>,
    check_record<model::FileDto>,
    check_record<model::PrepareUploadRequestDtoV2>,
    check_record<model::PrepareUploadResponseDtoV2>,
    check_record<model::ErrorResponse>,
    check_record<model::ShowRequest>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto check = checks[data[0] % std::size(checks)];
    check(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
