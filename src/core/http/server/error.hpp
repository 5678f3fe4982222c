#pragma once
// The error every handler may return, and how it becomes an HTTP answer.

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tidewren::http::engine {
struct Response;
}  // namespace tidewren::http::engine

namespace tidewren::http::server {

using engine::Response;

/// A handler's failure; rendered as a JSON `ErrorResponse` answer.
class ServerError {
public:
    /// An internal error without a cause. Exists because boost::system::result<T, E>
    /// needs a default-constructible E; handlers use the named constructors below.
    ServerError() : ServerError(Kind::internal, 500, std::string()) {}

    /// 500 "Internal server error"; `cause` only reaches the log.
    static ServerError internal(std::string cause);
    /// That status with the message "Status code: {status} {reason}".
    static ServerError status(unsigned code);
    /// 400 with `message`.
    static ServerError bad_request(std::string message);
    /// `code` with `message`.
    static ServerError custom(unsigned code, std::string message);

    unsigned status_code() const { return status_; }
    /// The text of the answer's `message`.
    std::string message() const;
    /// How the error reads in the log ("Error handling request: {}").
    std::string display() const;

    /// The answer: the status, Content-Type "application/json", an `ErrorResponse` body.
    Response render() const;

private:
    enum class Kind { internal, status, bad_request, custom };
    ServerError(Kind kind, unsigned status, std::string text) : kind_(kind), status_(status), text_(std::move(text)) {}

    Kind kind_;
    unsigned status_;
    std::string text_;  // the cause (internal) or the message (bad_request, custom)
};

/// What a handler yields: its answer, or the error to render in its place.
using HandlerResult = boost::system::result<Response, ServerError>;

/// The standard reason phrase of a status, or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

}  // namespace tidewren::http::server
