#pragma once
// The request/response interface every handler is written against. The HTTP/1.1 and
// HTTP/2 adapters both drive it, so body streaming and error answers behave the same on
// both. Bodies are read and written chunk by chunk, never buffered whole by the engine.

#include "core/http/engine/memory_budget.hpp"
#include "core/model/transfer.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tidewren::http::engine {

/// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    void add(std::string name, std::string value);
    /// The value of the first field called `name`.
    std::optional<std::string_view> get(std::string_view name) const;
    /// Replaces every field called `name` with one of `value`.
    void set(std::string name, std::string value);
    const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

enum class Method { get, post, other };

/// What reading a request body gives: a non-empty chunk, nullopt at the end, or the error
/// that broke the body (the peer went away, a malformed chunked encoding).
using BodyRead = boost::system::result<std::optional<model::Chunk>>;

/// What the handlers of one connection hold in memory of request bodies read whole, at
/// most `limit` bytes together (an HTTP/2 connection runs many handlers at once), and
/// within the server's memory budget through `share` when there is one. Shared by the
/// connection's requests. Any thread.
class HeldBodies {
public:
    explicit HeldBodies(std::size_t limit, std::shared_ptr<MemoryBudget::Share> share = nullptr)
        : limit_(limit), share_(std::move(share)) {}
    /// Counts `bytes` more as held; the bound it would pass, counting nothing, otherwise.
    std::optional<HoldRefusal> take(std::size_t bytes);
    void give_back(std::size_t bytes);

private:
    const std::size_t limit_;
    const std::shared_ptr<MemoryBudget::Share> share_;
    std::atomic<std::size_t> held_{0};
};

/// A request body, read chunk by chunk by the handler.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    /// The next piece of the body. Not to be raced against another wait.
    virtual boost::asio::awaitable<BodyRead> next() = 0;

    /// Where a handler that keeps the body in memory counts it; null when the
    /// connection sets no bound beyond the handler's own.
    std::shared_ptr<HeldBodies> held;
};

struct Request {
    Method method = Method::other;
    /// The method as sent.
    std::string method_text;
    /// The path of the request target, without the query.
    std::string path;
    /// The part of the target after "?", empty when there is none.
    std::string query;
    Headers headers;
    /// Never null; a request without a body ends at once.
    std::unique_ptr<RequestBody> body;
};

struct Response {
    unsigned status = 200;
    Headers headers;
    /// A small answer's bytes, or a stream for a large one (a download).
    std::variant<std::string, model::ContentStream> body;
    /// The length of a streamed body when known (Content-Length); otherwise HTTP/1.1
    /// answers use chunked encoding.
    std::optional<std::uint64_t> content_length;

    /// An answer with `status`, `content_type` and `body`.
    static Response bytes(unsigned status, std::string content_type, std::string body);
    /// An answer with `status` and no body and no Content-Type.
    static Response empty(unsigned status);
};

/// Serves one request of a connection. It never fails: errors are answers. The engine
/// cancels it when the peer goes away before the answer is ready (the coroutine then
/// ends at its current wait; handlers repair their state with guards).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

/// Whether a request is answered from what the server holds, without waiting for the
/// front end or anything else: HTTP/1.1 then runs its handler without watching the peer
/// (a race per request that costs a tenth of a small request's time).
using AnswersAtOnce = std::function<bool(const Request&)>;

/// Splits a request target into path and query (the text after the first "?").
std::pair<std::string, std::string> split_target(std::string_view target);

/// An absolute-form request target ("http://host:port/path?query", the scheme http or
/// https in any case, the authority not empty): the authority, and the origin form of
/// the rest ("/path?query"; "/" for an empty path).
struct AbsoluteTarget {
    std::string authority;
    std::string origin_form;
};
/// The absolute form of `target`, if it is one; any other form is nothing.
std::optional<AbsoluteTarget> absolute_target(std::string_view target);

/// GET, POST or other, from the method text (case-sensitive, as HTTP is).
Method method_from_text(std::string_view text);

/// A body that ends at once.
std::unique_ptr<RequestBody> empty_body();

}  // namespace tidewren::http::engine
