// The model lists of public model providers, read from each provider's own API with a key the
// client supplies for this one request (never stored or logged), as one short, uniform list.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace quelt::appserver {

struct officialModelProvider {
  std::string url;           // the model-list endpoint
  std::string apiKeyHeader;  // empty: "Authorization: Bearer <key>"
};

// The providers by key. Each host is a setting, QUELT_MODELS_HOST_<KEY> (host or host:port,
// always over HTTPS), with the provider's public API host as default; read once.
const std::map<std::string, officialModelProvider>& officialModelProviders();

struct vendorModelsResult {
  std::vector<json::Value> models;  // deepSeekModelOption objects
  int status = 200;
  Error err;
};

vendorModelsResult fetchOfficialModels(const Context& ctx, net::HTTPClient& client,
                                       std::string_view provider, const officialModelProvider& row,
                                       std::string_view key);
vendorModelsResult fetchDeepSeekModels(const Context& ctx, net::HTTPClient& client,
                                       std::string_view endpoint, std::string_view key);

}  // namespace quelt::appserver
