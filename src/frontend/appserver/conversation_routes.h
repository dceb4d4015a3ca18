// What the conversation routes share: the session id of the request path and the message
// window of its query.
#pragma once

#include <optional>
#include <string>

#include "net/request.h"
#include "net/response_writer.h"
#include "protocol/conversation_records.h"

namespace quelt::appserver {

// The path value "sessionId", or when it is empty the path segment after the first "sessions"
// segment that has a successor.
std::string sessionIDFromPath(const net::Request& r);
// That id when it is a valid session id; otherwise 400 {"error": "invalid session_id"} has been
// answered.
std::optional<std::string> validSessionIDFromPath(net::ResponseWriter& w, const net::Request& r);
// `offset` (given only when it parses as an integer) and `limit` (0 when absent or unparsable,
// at most 500) of the query.
protocol::MessageWindowRequest parseMessageWindowRequest(const net::Request& r);

}  // namespace quelt::appserver
