#include "core/http/engine/h2_session.hpp"

#include "core/log/log.hpp"
#include "core/model/blocks.hpp"
#include "core/util/ascii.hpp"

#include <boost/asio/error.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>
#include <variant>

namespace tidewren::http::engine {

using boost::system::error_code;

namespace {

// SETTINGS_MAX_CONCURRENT_STREAMS we announce: how many handlers one connection may run.
constexpr std::uint32_t max_concurrent_streams = 100;
// SETTINGS_MAX_HEADER_LIST_SIZE we announce and enforce (answered 431 beyond it).
constexpr std::uint32_t max_header_list_size = 64 * 1024;
// The per-field overhead RFC 9113 counts in a header list's size.
constexpr std::size_t header_field_overhead = 32;
// A queued body piece smaller than this share of its block is copied out when the block
// is retired, so that a stalled stream's few bytes never hold whole blocks.
constexpr std::size_t rehome_below = model::block_size / 4;
// What drain() takes from the session at a time.
constexpr std::size_t drain_batch_size = 64 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto instance = log::get("tidewren::http::server");
    return instance;
}

class Http2Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http2"; }
    std::string message(int value) const override {
        if (value < 0)
            return nghttp2_strerror(value);
        return std::string("HTTP/2 ") + nghttp2_http2_strerror(static_cast<std::uint32_t>(value));
    }
};

error_code library_error(std::int64_t code) {
    return {static_cast<int>(code), http2_category()};
}

error_code protocol_error(std::uint32_t code) {
    return {static_cast<int>(code), http2_category()};
}

// Fields that mean something only to one HTTP/1.1 connection; HTTP/2 forbids them.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "te";
}

// Whether the exchange waits for the peer: for more of its request (with room in the
// window), or to take an answer that is ready to go.
bool waits_on_peer(const H2Stream& stream) {
    if (stream.body->waits_for_peer())
        return true;
    return stream.streamed ? !stream.answer_chunks.empty() : !stream.answer_bytes.empty();
}

}  // namespace

const boost::system::error_category& http2_category() {
    static const Http2Category instance;
    return instance;
}

struct H2Session::Callbacks {
    static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& session = self(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            session.streams_.emplace(frame->hd.stream_id, std::make_unique<H2Stream>(frame->hd.stream_id));
            session.idle_since_.reset();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        auto* stream = self(user_data).find(frame->hd.stream_id);
        if (!stream)
            return 0;
        stream->head_size += namelen + valuelen + header_field_overhead;
        if (stream->head_size > max_header_list_size) {
            // The stream is answered 431 once its head is complete; the fields are still
            // decoded meanwhile, which keeps the connection's header compression in step.
            stream->head_too_large = true;
            stream->headers = Headers();
            return 0;
        }
        // Trailers (a second HEADERS frame) carry nothing a handler reads.
        if (frame->headers.cat != NGHTTP2_HCAT_REQUEST || stream->head_too_large)
            return 0;
        const std::string_view field(reinterpret_cast<const char*>(name), namelen);
        std::string text(reinterpret_cast<const char*>(value), valuelen);
        if (field == ":method")
            stream->method = std::move(text);
        else if (field == ":path")
            stream->target = std::move(text);
        else if (field == ":authority")
            stream->authority = std::move(text);
        else if (field.starts_with(':'))
            return 0;
        else if (field == "content-length") {
            // The library holds the DATA frames to it; a value it cannot read promises nothing.
            std::uint64_t length = 0;
            const auto* end = text.data() + text.size();
            if (const auto [ptr, ec] = std::from_chars(text.data(), end, length); ec == std::errc() && ptr == end)
                stream->declared_length = length;
            stream->headers.add(std::string(field), std::move(text));
        } else if (field == "cookie")
            // HTTP/2 may split a cookie into several fields; handlers see one (RFC 9113 8.2.3).
            stream->cookie += (stream->cookie.empty() ? "" : "; ") + text;
        else
            stream->headers.add(std::string(field), std::move(text));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& session = self(user_data);
        switch (frame->hd.type) {
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA: {
            auto* stream = session.find(frame->hd.stream_id);
            if (!stream)
                break;
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                // A head too large is answered 431 without a handler, once the library's
                // call has returned.
                if (stream->head_too_large)
                    session.too_large_.push_back(stream->id);
                else
                    session.events_.push_back({H2Event::Kind::request, stream->id, {}});
            }
            if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
                stream->body->end();
                session.events_.push_back({H2Event::Kind::body_end, stream->id, {}});
            }
            break;
        }
        case NGHTTP2_GOAWAY:
            logger()->debug("HTTP/2 peer sent GOAWAY ({})", nghttp2_http2_strerror(frame->goaway.error_code));
            break;
        default:
            break;
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                  std::size_t len, void* user_data) {
        auto& session = self(user_data);
        auto* stream = session.find(stream_id);
        if (stream) {
            stream->last_progress = std::chrono::steady_clock::now();
            stream->received_length += len;
        }
        if (stream && len > 0) {
            // The payload lies in the block being fed, at or after kept_: everything before
            // it in the block has been processed, so it moves down next to the body data
            // kept there, and consecutive DATA frames make one piece.
            auto* kept_end = session.block_.get() + session.kept_;
            std::memmove(kept_end, data, len);
            if (stream->body->append(session.block_, session.kept_, len)) {
                session.kept_ += len;
                session.hold_request_data(len);
                session.events_.push_back({H2Event::Kind::body, stream_id, {}});
                return 0;
            }
        }
        session.to_credit_.emplace_back(stream_id, len);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        auto& session = self(user_data);
        const auto it = session.streams_.find(stream_id);
        if (it == session.streams_.end())
            return 0;
        const auto stream = std::move(it->second);
        session.streams_.erase(it);
        if (session.streams_.empty())
            session.idle_since_ = std::chrono::steady_clock::now();
        // A stream closed without an error code was still cut short if its body was.
        const std::uint32_t broken = error_code != NGHTTP2_NO_ERROR ? error_code : std::uint32_t{NGHTTP2_CANCEL};
        const auto reset = error_code != NGHTTP2_NO_ERROR ? protocol_error(error_code) : boost::system::error_code();
        session.close_stream(*stream, protocol_error(broken), reset);
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        auto& session = self(user_data);
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            // The answer is complete and the peer is still sending a body nobody reads:
            // tell it to stop (RFC 9113 8.1) rather than take in the rest.
            if (const auto* stream = session.find(frame->hd.stream_id); stream && !stream->body->ended())
                session.to_reset_.push_back(stream->id);
        }
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
            const std::string_view reason(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                          frame->goaway.opaque_data_len);
            logger()->debug("HTTP/2 connection ended with {}: {}", nghttp2_http2_strerror(frame->goaway.error_code),
                            reason);
            if (!session.failure_)
                session.failure_ = protocol_error(frame->goaway.error_code);
        }
        return 0;
    }

    static int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void*) {
        logger()->debug("HTTP/2 session: {}", std::string_view(msg, len));
        return 0;
    }

    static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
        auto& session = self(user_data);
        auto* stream = session.find(stream_id);
        if (!stream)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (!stream->streamed) {
            const auto& bytes = stream->answer_bytes;
            const auto n = std::min(length, bytes.size() - stream->answer_offset);
            std::memcpy(buf, bytes.data() + stream->answer_offset, n);
            stream->answer_offset += n;
            stream->answer_held.give_back(n);
            stream->last_progress = std::chrono::steady_clock::now();
            if (stream->answer_offset == bytes.size()) {
                *data_flags |= NGHTTP2_DATA_FLAG_EOF;
                stream->answer_bytes = std::string();
            }
            return static_cast<ssize_t>(n);
        }
        std::size_t copied = 0;
        bool taken = false;
        while (copied < length && !stream->answer_chunks.empty()) {
            const auto& chunk = stream->answer_chunks.front();
            const auto n = std::min(length - copied, chunk.size() - stream->chunk_offset);
            std::memcpy(buf + copied, chunk.data() + stream->chunk_offset, n);
            copied += n;
            stream->chunk_offset += n;
            if (stream->chunk_offset == chunk.size()) {
                stream->answer_chunks.pop_front();
                stream->chunk_offset = 0;
                taken = true;
            }
        }
        if (copied > 0)
            stream->last_progress = std::chrono::steady_clock::now();
        if (taken)
            session.events_.push_back({H2Event::Kind::answer_room, stream_id, {}});
        if (stream->answer_chunks.empty() && stream->answer_ended)
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (copied == 0)
            // push_answer() resumes the stream when its next chunk is here.
            return NGHTTP2_ERR_DEFERRED;
        return static_cast<ssize_t>(copied);
    }
};

H2Session::H2Session(const ConnectionLimits& limits, H2Windows windows, std::shared_ptr<MemoryBudget::Share> memory)
    : limits_(limits), windows_(windows), memory_(std::move(memory)) {}

H2Session::~H2Session() {
    release();
}

// --- set-up and bytes ------------------------------------------------------------------

error_code H2Session::start() {
    nghttp2_session_callbacks* raw_callbacks = nullptr;
    if (const int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0)
        return library_error(rv);
    std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
        raw_callbacks, &nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, &Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &Callbacks::on_frame_send);
    nghttp2_session_callbacks_set_error_callback2(raw_callbacks, &Callbacks::on_error);

    nghttp2_option* raw_option = nullptr;
    if (const int rv = nghttp2_option_new(&raw_option); rv != 0)
        return library_error(rv);
    std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(raw_option, &nghttp2_option_del);
    // Window credit is given back when a reader takes a chunk, not when it arrives.
    nghttp2_option_set_no_auto_window_update(raw_option, 1);

    if (const int rv = nghttp2_session_server_new2(&session_, raw_callbacks, this, raw_option); rv != 0) {
        session_ = nullptr;
        return library_error(rv);
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, windows_.stream},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list_size},
    };
    if (const int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); rv != 0)
        return library_error(rv);
    const auto connection_window = static_cast<std::int32_t>(windows_.connection);
    if (const int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
        rv != 0)
        return library_error(rv);
    return {};
}

std::span<std::byte> H2Session::read_room() {
    if (!block_ || model::block_size - kept_ < model::min_read_room)
        retire_block();
    return {block_.get() + kept_, model::block_size - kept_};
}

error_code H2Session::feed_read(std::size_t count) {
    if (!session_)
        return {};
    // DATA payloads are moved down to kept_ as the library reports them (see
    // on_data_chunk_recv); the rest of what was read is overwritten by the next read.
    const auto* data = reinterpret_cast<const std::uint8_t*>(block_.get() + kept_);
    const auto processed = nghttp2_session_mem_recv(session_, data, count);
    if (processed < 0)
        return library_error(processed);
    settle();
    return {};
}

error_code H2Session::feed(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const auto room = read_room();
        const auto n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        if (const auto failed = feed_read(n))
            return failed;
    }
    return {};
}

// Reads go to a fresh block: the current one is reused when nothing holds it any more,
// and small pieces still queued in it are copied out first, so they do not hold it.
void H2Session::retire_block() {
    if (block_) {
        for (const auto& [id, stream] : streams_)
            stream->body->rehome(block_, rehome_below);
    }
    if (!block_ || block_.use_count() > 1)
        block_ = model::take_block();
    kept_ = 0;
}

error_code H2Session::produce(std::string& out, std::size_t limit) {
    while (session_ && out.size() < limit) {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0)
                return library_error(n);
            if (n == 0)
                break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out.size() >= limit)
                return {};
        }
        // Credit given back by the callbacks just run may have queued a WINDOW_UPDATE.
        if (!settle())
            break;
    }
    return {};
}

void H2Session::drain() {
    std::string discarded;
    while (session_) {
        discarded.clear();
        if (produce(discarded, drain_batch_size) || discarded.empty())
            break;
    }
}

bool H2Session::finished() const {
    return !session_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

// Runs the work the callbacks left. True when there was some.
bool H2Session::settle() {
    if (!session_ || (to_credit_.empty() && too_large_.empty() && to_reset_.empty()))
        return false;
    for (const auto& [stream_id, bytes] : std::exchange(to_credit_, {}))
        nghttp2_session_consume(session_, stream_id, bytes);
    for (const auto stream_id : std::exchange(to_reset_, {}))
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    for (const auto stream_id : std::exchange(too_large_, {}))
        if (auto* stream = find(stream_id))
            refuse_too_large(*stream);
    return true;
}

void H2Session::refuse_too_large(H2Stream& stream) {
    if (stream.closed)
        return;
    auto answer = Response::empty(431);
    consume(stream.id, stream.body->discard());
    respond(stream.id, answer, false);
}

// --- the connection as a whole ---------------------------------------------------------

void H2Session::terminate() {
    if (session_)
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void H2Session::close() {
    if (!session_)
        return;
    const auto open_streams = std::exchange(streams_, {});
    for (const auto& [id, stream] : open_streams)
        close_stream(*stream, boost::asio::error::connection_aborted, boost::asio::error::connection_aborted);
    release();
}

void H2Session::abandon() {
    release();
}

void H2Session::release() {
    too_large_.clear();
    to_credit_.clear();
    to_reset_.clear();
    streams_.clear();
    block_.reset();
    if (session_)
        nghttp2_session_del(std::exchange(session_, nullptr));
}

bool H2Session::look_after(std::chrono::steady_clock::time_point now) {
    if (!session_)
        return false;
    if (streams_.empty())
        return idle_since_ && now - *idle_since_ >= limits_.keep_alive;
    for (const auto& [id, stream] : streams_) {
        if (stream->closed || now - stream->last_progress < limits_.body_stall || !waits_on_peer(*stream))
            continue;
        logger()->debug("HTTP/2 stream {}: the peer stopped moving it on; resetting it", id);
        // Not again at the next look: the reset is on its way.
        stream->last_progress = now;
        reset(id, NGHTTP2_CANCEL);
    }
    return false;
}

std::uint64_t H2Session::body_bytes_promised() const {
    if (!session_)
        return 0;
    std::uint64_t owed = 0;
    for (const auto& [id, stream] : streams_) {
        if (stream->closed || !stream->declared_length || stream->body->ended() ||
            stream->received_length >= *stream->declared_length)
            continue;
        const auto window = nghttp2_session_get_stream_local_window_size(session_, id);
        if (window <= 0)
            continue;
        owed += std::min<std::uint64_t>(*stream->declared_length - stream->received_length,
                                        static_cast<std::uint64_t>(window));
    }
    const auto connection_window = nghttp2_session_get_local_window_size(session_);
    return connection_window <= 0 ? 0 : std::min<std::uint64_t>(owed, static_cast<std::uint64_t>(connection_window));
}

// --- one stream ------------------------------------------------------------------------

H2Stream* H2Session::find(std::int32_t stream_id) const {
    const auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
}

void H2Session::close_stream(H2Stream& stream, error_code broken, error_code reason) {
    stream.closed = true;
    // The lost bytes' credit goes back to the connection's window.
    if (const auto owed = stream.body->close(broken); owed > 0) {
        release_request_data(owed);
        if (session_)
            to_credit_.emplace_back(stream.id, owed);
    }
    events_.push_back({H2Event::Kind::closed, stream.id, reason});
}

std::optional<Request> H2Session::take_request(std::int32_t stream_id) {
    auto* stream = find(stream_id);
    if (!stream || stream->closed)
        return std::nullopt;
    Request request;
    request.method = method_from_text(stream->method);
    request.method_text = std::exchange(stream->method, {});
    std::tie(request.path, request.query) = split_target(stream->target);
    request.headers = std::exchange(stream->headers, {});
    // Handlers written for HTTP/1.1 look for the authority in Host (RFC 9113 8.3.1).
    if (!stream->authority.empty() && !request.headers.get("host"))
        request.headers.add("host", std::exchange(stream->authority, {}));
    if (!stream->cookie.empty())
        request.headers.add("cookie", std::exchange(stream->cookie, {}));
    return request;
}

std::shared_ptr<H2BodyQueue> H2Session::body_queue(std::int32_t stream_id) const {
    const auto* stream = find(stream_id);
    return stream ? stream->body : nullptr;
}

bool H2Session::stream_open(std::int32_t stream_id) const {
    const auto* stream = find(stream_id);
    return session_ && stream && !stream->closed;
}

void H2Session::consume(std::int32_t stream_id, std::size_t bytes) {
    release_request_data(bytes);
    if (session_ && bytes > 0)
        nghttp2_session_consume(session_, stream_id, bytes);
}

// Request data counts in the server's memory budget from its arrival until its reader
// took it, or it was dropped: within the windows this connection granted, the peer may
// make the server hold it, whatever the budget says, so it is counted, never refused.
void H2Session::hold_request_data(std::size_t bytes) {
    request_data_ += bytes;
    if (memory_)
        memory_->hold(bytes);
}

void H2Session::release_request_data(std::size_t bytes) {
    bytes = std::min(bytes, request_data_);
    request_data_ -= bytes;
    if (memory_ && bytes > 0)
        memory_->give_back(bytes);
}

bool H2Session::respond(std::int32_t stream_id, Response& response, bool head_request) {
    auto* stream = find(stream_id);
    if (!session_ || !stream || stream->closed)
        return false;
    const unsigned status = response.status >= 100 && response.status <= 999 ? response.status : 500;
    // These answers have no body, and no Content-Length either (RFC 9110 8.6).
    const bool no_content = status < 200 || status == 204 || status == 304;
    const auto* bytes = std::get_if<std::string>(&response.body);
    const std::optional<std::uint64_t> length =
        bytes ? std::optional<std::uint64_t>(bytes->size()) : response.content_length;

    std::vector<std::pair<std::string, std::string>> head;
    head.emplace_back(":status", std::to_string(status));
    for (const auto& [name, value] : response.headers.all()) {
        auto lower = util::ascii_lower(name);
        if (lower.empty() || lower.starts_with(':') || connection_specific(lower) || lower == "content-length")
            continue;
        head.emplace_back(std::move(lower), value);
    }
    if (length && !no_content)
        head.emplace_back("content-length", std::to_string(*length));
    // The library copies the fields; `head` keeps them alive until then.
    std::vector<nghttp2_nv> fields;
    fields.reserve(head.size());
    for (auto& [name, value] : head)
        fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});

    const bool with_body = !no_content && !head_request && (bytes ? !bytes->empty() : true);
    // An answer held for the peer's window counts in the server's memory budget; one the
    // budget has no room for is refused, and the peer may ask again.
    if (with_body && bytes && memory_ && !stream->answer_held.take(memory_, bytes->size())) {
        logger()->debug("HTTP/2 stream {}: no room in the memory budget for its answer", stream_id);
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
        return false;
    }
    if (with_body && bytes)
        stream->answer_bytes = std::move(std::get<std::string>(response.body));
    else if (with_body)
        stream->streamed = true;
    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_answer;
    const int rv = nghttp2_submit_response(session_, stream_id, fields.data(), fields.size(),
                                           with_body ? &provider : nullptr);
    if (rv != 0) {
        logger()->debug("HTTP/2 stream {}: answer not submitted: {}", stream_id, nghttp2_strerror(rv));
        return false;
    }
    return with_body && stream->streamed;
}

std::size_t H2Session::answer_chunks_waiting(std::int32_t stream_id) const {
    const auto* stream = find(stream_id);
    return stream ? stream->answer_chunks.size() : 0;
}

void H2Session::push_answer(std::int32_t stream_id, model::Chunk chunk) {
    auto* stream = find(stream_id);
    if (!session_ || !stream || stream->closed)
        return;
    stream->answer_chunks.push_back(std::move(chunk));
    // Fails harmlessly when the stream was not waiting for data.
    nghttp2_session_resume_data(session_, stream_id);
}

void H2Session::end_answer(std::int32_t stream_id) {
    auto* stream = find(stream_id);
    if (!session_ || !stream || stream->closed)
        return;
    stream->answer_ended = true;
    nghttp2_session_resume_data(session_, stream_id);
}

void H2Session::reset(std::int32_t stream_id, std::uint32_t code) {
    const auto* stream = find(stream_id);
    if (!session_ || !stream || stream->closed)
        return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, code);
}

}  // namespace tidewren::http::engine
