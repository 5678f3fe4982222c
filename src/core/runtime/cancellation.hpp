#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tidewren::runtime {

/// Fires once; every current and later wait completes. Cheap to copy; copies share one
/// token.
class CancellationToken {
public:
    CancellationToken();

    /// Fires the token; later calls do nothing. Any thread.
    void cancel() const;

    bool is_cancelled() const;

    /// Completes when the token has fired (at once if it already has). Cancellable.
    boost::asio::awaitable<void> cancelled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tidewren::runtime
