// The maker's model gateway: a hosted HTTPS service outside this program, reached with the
// user's account access token. These are the requests the program sends it and the answer
// fields it relies on; its origin is a setting, so tests point it at a loopback server.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"

namespace quelt::provider {

// Under the origin: the OpenAI-compatible API of the account profile and the model catalogue.
inline constexpr std::string_view kGatewayAPIPath = "/v1";
inline constexpr std::string_view kGatewayCatalogPath = "/v1/quelt/models";
// Under the API base: the chat of the account profile.
inline constexpr std::string_view kGatewayChatPath = "/chat/completions";

// Answer headers the program reads: the request id (first match wins) and the retry hint.
inline constexpr std::string_view kGatewayRequestIDHeader = "X-Request-ID";
inline constexpr std::string_view kGatewayAltRequestIDHeader = "Request-ID";
inline constexpr std::string_view kGatewayRetryAfterHeader = "Retry-After";

// The account profile's API base: the origin (without trailing slashes) followed by "/v1".
std::string GatewayAPIBase(std::string_view origin);

// GET of the model catalogue under the origin, asking for JSON.
net::HTTPRequest GatewayCatalogRequest(std::string_view origin);

// POST of a chat completion body to the API base, authorised with the account token.
net::HTTPRequest GatewayChatRequest(std::string_view api_base, std::string_view token,
                                    std::string body);

}  // namespace quelt::provider
