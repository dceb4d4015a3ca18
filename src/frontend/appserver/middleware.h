// The request predicates and helpers of the middleware chain, which other handlers share: token
// extraction, the origin check, body limits, event-stream detection and the local-host rules of
// a server without an API token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_types.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

inline constexpr int64_t kDefaultBodyLimit = 32LL << 20;
// The token of an Authorization header: after "Bearer " in any letter case, trimmed; else "".
std::string bearerToken(std::string_view header);
// The body limit of a request by method and path.
int64_t requestBodyLimit(const net::Request& r);
// Answers 413 when the declared length passes the limit (false); otherwise limits the body so
// that reading past the limit fails, and returns true.
bool limitRequestBody(net::ResponseWriter& w, net::Request& r);
// Adds value to Vary unless an entry of a Vary line already names it.
void appendVaryHeader(net::Header& h, std::string_view value);
// X-Quelt-Chat-Ack "json" without X-Quelt-Remote-Control "true".
bool chatUsesJSONAck(const net::Request& r);
bool isWebEventStreamRequest(const net::Request& r);
bool isWebCatalogStreamRequest(const net::Request& r);
// The permission mode a remote controller asked for, or "".
std::string remoteTurnPermissionMode(const net::Request& r, std::string_view requested);
// TLS, or X-Forwarded-Proto "https".
bool isHTTPSRequest(const net::Request& r);

// A server without an API token answers only requests for a local host: empty; or, once an
// optional ":digits" port is cut off, "localhost" / "localhost." in any case, a dotted IPv4
// loopback literal, or a bracketed IPv6 loopback literal without a zone.
bool localRequestHost(std::string_view host);
// A listener a server without an API token may use: a Unix socket, or TCP bound to a loopback
// address.
bool localListener(std::string_view network, std::string_view addr);

}  // namespace quelt::appserver
