#include "provider/construct.h"

#include <utility>

#include "provider/http_client.h"
#include "provider/openai.h"

namespace quelt::provider {

namespace {
constexpr std::string_view kAnthropicAPIType = "anthropic";
constexpr std::string_view kHalvikAIAuthType = "halvikai";
}  // namespace

namespace {

// The one place the wire protocol is chosen. The Anthropic provider is built here once it is
// part of this package: credential, base, transport options {bearer_auth, no beta names}; until
// then settings of API type "anthropic" give no provider.
std::shared_ptr<Provider> NewProviderWithAuth(std::string api_key, std::string_view api_base,
                                              std::string_view api_type, ExtraBody extra_body,
                                              bool bearer_auth) {
  if (api_type == kAnthropicAPIType) {
    static_cast<void>(bearer_auth);
    return nullptr;
  }
  return NewOpenAI(std::move(api_key), api_base, std::move(extra_body));
}

}  // namespace

std::shared_ptr<Provider> NewProvider(std::string api_key, std::string_view api_base,
                                      std::string_view api_type, ExtraBody extra_body) {
  return NewProviderWithAuth(std::move(api_key), api_base, api_type, std::move(extra_body), false);
}

std::shared_ptr<Provider> NewFromConfig(const config::ProviderConfig& settings) {
  Result<config::ProviderConfig> copy = config::CloneProviderConfig(settings);
  if (!copy.ok()) return nullptr;
  config::ProviderConfig normal = copy->Normalized();
  if (!normal.HasCredential()) return nullptr;

  ExtraBody extra_body;
  if (normal.ExtraBody.has_value()) {
    extra_body = std::make_shared<const std::map<std::string, json::RawMessage>>(
        std::move(*normal.ExtraBody));
  }
  const bool bearer_auth = normal.AuthType == kHalvikAIAuthType;
  std::shared_ptr<Provider> provider = NewProviderWithAuth(
      normal.EffectiveAPIKey(), normal.APIBase, normal.APIType, std::move(extra_body), bearer_auth);
  if (provider && normal.PublicNetworkOnly) {
    // The swap happens before the provider is shared with anyone.
    if (auto* openai = dynamic_cast<OpenAIProvider*>(provider.get())) {
      openai->SetClient(publicProviderHTTPClient());
    }
  }
  return provider;
}

}  // namespace quelt::provider
