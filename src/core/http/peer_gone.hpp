#pragma once
// The one place that decides which errors of a connection mean that the peer went away.
// The HTTP/1.1 and HTTP/2 servers end such a connection quietly, and the client takes a
// pooled connection that fails this way for one the peer closed while it was idle.

#include <boost/system/error_code.hpp>

namespace tidewren::http {

/// The peer ended the connection: it closed it (with or without a TLS close_notify, or
/// between HTTP/1.1 messages), reset it, or was gone when we wrote.
bool peer_went_away(const boost::system::error_code& ec);

}  // namespace tidewren::http
