// Building a ready Provider from provider settings or from loose values: the wire protocol comes
// from the API type, the credential and its authentication style from the settings'
// authentication type, and settings that ask for it get the public-network-only HTTP client.
// A missing credential gives no provider, which callers treat as a provider not configured.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "config/provider_config.h"
#include "provider/anthropic.h"
#include "provider/openai.h"
#include "provider/provider.h"

namespace quelt::provider {

// The provider the settings describe, or nullptr when they hold no credential (or cannot be
// copied). The caller's settings are never changed.
std::shared_ptr<Provider> NewFromConfig(const config::ProviderConfig& settings);

// An Anthropic provider with default transport options when api_type is exactly "anthropic",
// otherwise an OpenAI-compatible one (any other API type, the empty one and "Anthropic"
// included) with extra_body.
std::shared_ptr<Provider> NewProvider(std::string api_key, std::string_view api_base,
                                      std::string_view api_type, ExtraBody extra_body = nullptr);
// As NewProvider, with these transport options for an Anthropic provider.
std::shared_ptr<Provider> NewProviderWithAnthropicConfig(std::string api_key,
                                                         std::string_view api_base,
                                                         std::string_view api_type,
                                                         AnthropicConfig options,
                                                         ExtraBody extra_body = nullptr);

}  // namespace quelt::provider
