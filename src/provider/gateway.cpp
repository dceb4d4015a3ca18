/*
 * Builds the gateway's URLs and requests without sending them; trailing slashes are stripped
 * before a path is appended, so a base with or without them gives the same URL.
 */
#include "provider/gateway.h"

#include "base/strings.h"

namespace quelt::provider {

std::string GatewayAPIBase(std::string_view origin) {
  return std::string(TrimTrailingSlashes(origin)) + std::string(kGatewayAPIPath);
}

net::HTTPRequest GatewayCatalogRequest(std::string_view origin) {
  net::HTTPRequest req;
  req.method = "GET";
  req.url = std::string(TrimTrailingSlashes(origin)) + std::string(kGatewayCatalogPath);
  req.header.Set("Accept", "application/json");
  return req;
}

// api_base must already include the part GatewayAPIBase adds: "host/v1/" becomes
// "host/v1/chat/completions".
net::HTTPRequest GatewayChatRequest(std::string_view api_base, std::string_view token,
                                    std::string body) {
  net::HTTPRequest req;
  req.method = "POST";
  req.url = std::string(TrimTrailingSlashes(api_base)) + std::string(kGatewayChatPath);
  req.header.Set("Authorization", "Bearer " + std::string(token));
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

}  // namespace quelt::provider
