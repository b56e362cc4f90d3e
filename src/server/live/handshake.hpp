#pragma once
// The checks a WebSocket opening handshake to /ws passes before any cookie is read.

#include <optional>

#include "server/http/handler.hpp"

namespace kestu::server {

// The refusal of the first failed check, in order: the method, a stream of an HTTP/2
// connection (no upgrade there), Connection, Upgrade, key, version, and a browser's Origin
// naming another site than the request's host.
std::optional<http::Response> refuse_handshake(const http::Request& request);

}  // namespace kestu::server
