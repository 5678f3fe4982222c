#pragma once
// The engine's names the server's endpoints are written against: requests and answers,
// the bounds on a peer's connection, and the watchdog and table that enforce them.

#include "core/http/engine/limits.hpp"
#include "core/http/engine/message.hpp"
#include "core/http/engine/watchdog.hpp"

namespace tidewren::http::server {

using engine::AnswersAtOnce;
using engine::BodyRead;
using engine::ConnectionLimits;
using engine::ConnectionTable;
using engine::default_max_connections;
using engine::empty_body;
using engine::Handler;
using engine::Headers;
using engine::HeldBodies;
using engine::HoldRefusal;
using engine::MemoryBudget;
using engine::max_connections_for;
using engine::Method;
using engine::method_from_text;
using engine::Request;
using engine::RequestBody;
using engine::Response;
using engine::split_target;
using engine::Watchdog;

}  // namespace tidewren::http::server
