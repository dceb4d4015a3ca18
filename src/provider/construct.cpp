/*
 * Chooses and builds the provider for given settings. Each entry point ends in
 * NewProviderWithAnthropicConfig, which picks the protocol by API type; NewFromConfig first copies
 * and normalises the settings, takes credential, bearer flag and extra body from that copy, and
 * swaps the HTTP client last.
 */
#include "provider/construct.h"

#include <utility>

#include "provider/http_client.h"
#include "provider/openai.h"

namespace quelt::provider {

namespace {
constexpr std::string_view kAnthropicAPIType = "anthropic";
constexpr std::string_view kHalvikAIAuthType = "halvikai";
}  // namespace

std::shared_ptr<Provider> NewProviderWithAnthropicConfig(std::string api_key,
                                                         std::string_view api_base,
                                                         std::string_view api_type,
                                                         AnthropicConfig options,
                                                         ExtraBody extra_body) {
  // Each protocol takes only its own extras: extra_body goes unused here, and options goes unused
  // below.
  if (api_type == kAnthropicAPIType) {
    return NewAnthropicWithConfig(std::move(api_key), std::string(api_base), std::move(options));
  }
  return NewOpenAI(std::move(api_key), api_base, std::move(extra_body));
}

std::shared_ptr<Provider> NewProvider(std::string api_key, std::string_view api_base,
                                      std::string_view api_type, ExtraBody extra_body) {
  return NewProviderWithAnthropicConfig(std::move(api_key), api_base, api_type, AnthropicConfig{},
                                        std::move(extra_body));
}

std::shared_ptr<Provider> NewFromConfig(const config::ProviderConfig& settings) {
  // Working on a copy lets the steps below normalise it and move its ExtraBody out while the
  // caller's settings stay as they were.
  Result<config::ProviderConfig> copy = config::CloneProviderConfig(settings);
  if (!copy.ok()) return nullptr;
  config::ProviderConfig normal = copy->Normalized();
  if (!normal.HasCredential()) return nullptr;

  // Stays null when the settings give no extra body; otherwise the provider gets a shared map that
  // cannot be changed.
  ExtraBody extra_body;
  if (normal.ExtraBody.has_value()) {
    extra_body = std::make_shared<const std::map<std::string, json::RawMessage>>(
        std::move(*normal.ExtraBody));
  }
  AnthropicConfig options;
  // An "api_key" profile leaves this false, and its Anthropic requests then carry the key in
  // X-Api-Key.
  options.BearerAuth = normal.AuthType == kHalvikAIAuthType;
  std::shared_ptr<Provider> provider =
      NewProviderWithAnthropicConfig(normal.EffectiveAPIKey(), normal.APIBase, normal.APIType,
                                     std::move(options), std::move(extra_body));
  if (provider && normal.PublicNetworkOnly) {
    // The swap happens before the provider is shared with anyone.
    if (auto* http = dynamic_cast<httpProvider*>(provider.get())) {
      http->SetHTTPClient(publicProviderHTTPClient());
    }
  }
  return provider;
}

}  // namespace quelt::provider
