// The origin check of cross-origin requests, shared by the chain and the upgrade routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"

namespace quelt::appserver {

class Server;

// Whether origin is one of the configured front-end origins, each trimmed; an empty origin and
// "*" never match.
bool configuredFrontendOrigin(const std::vector<std::string>& configured, std::string_view origin);
// Whether the chain lets a request with this (trimmed, non-empty) Origin through.
bool isAllowedOrigin(const Server& s, const net::Request& r, std::string_view origin);

}  // namespace quelt::appserver
