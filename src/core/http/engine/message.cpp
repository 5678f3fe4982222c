/*
 * Implements the header list, request-target parsing, ready-made responses and the count that
 * bounds request bodies held in memory. Header lookups and replacements scan one ordered list.
 * HeldBodies keeps a connection-wide count and, when it has a share, passes the same amounts on to
 * it, so each successful take() needs a give_back() of the same size.
 */
#include "core/http/engine/message.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>

namespace tidewren::http::engine {

namespace {

class EmptyBody final : public RequestBody {
public:
    boost::asio::awaitable<BodyRead> next() override { co_return std::optional<model::Chunk>(); }
};

}  // namespace

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    // The returned view points into fields_, so it must not be used after a later add() or set().
    for (const auto& [n, v] : fields_)
        if (boost::algorithm::iequals(n, name))
            return std::string_view(v);
    return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
    // Erasing first leaves exactly one field of that name, now at the end of the list.
    std::erase_if(fields_, [&](const auto& field) { return boost::algorithm::iequals(field.first, name); });
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
    const auto separator = target.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const auto scheme = target.substr(0, separator);
    if (!boost::algorithm::iequals(scheme, "http") && !boost::algorithm::iequals(scheme, "https"))
        return std::nullopt;
    const auto rest = target.substr(separator + 3);
    const auto end = std::min(rest.find_first_of("/?"), rest.size());
    if (end == 0)
        return std::nullopt;
    AbsoluteTarget absolute{std::string(rest.substr(0, end)), std::string(rest.substr(end))};
    if (absolute.origin_form.empty() || absolute.origin_form.front() == '?')
        absolute.origin_form.insert(0, "/");
    return absolute;
}

Response Response::bytes(unsigned status, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    r.body = std::string();
    return r;
}

std::pair<std::string, std::string> split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos)
        return {std::string(target), std::string()};
    return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

Method method_from_text(std::string_view text) {
    if (text == "GET")
        return Method::get;
    if (text == "POST")
        return Method::post;
    return Method::other;
}

std::unique_ptr<RequestBody> empty_body() {
    return std::make_unique<EmptyBody>();
}

std::optional<HoldRefusal> HeldBodies::take(std::size_t bytes) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
        // held stays at or below limit_, so the subtraction cannot wrap, whereas held + bytes
        // could for a huge size. A failed exchange reloads held and the check runs again.
        if (bytes > limit_ - held)
            return HoldRefusal::connection;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    // The share is asked second, so its refusal has to undo the connection's own count.
    if (share_ && !share_->take(bytes)) {
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        return HoldRefusal::server;
    }
    return std::nullopt;
}

void HeldBodies::give_back(std::size_t bytes) {
    if (share_)
        share_->give_back(bytes);
    held_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace tidewren::http::engine
