// AnthropicProvider: the Provider that talks to the Anthropic Messages API.
//
// ChatStream sends one streaming request and hands back a StreamReader whose queue a task of the
// provider fills from the answer's events; Chat drains such a stream into one Response. Around
// each call run the quota gate of the endpoint, an idle watchdog that ends a silent stream, and
// the mapping of HTTP error answers to APIError. The provider is immutable once built and may be
// shared by any number of concurrent calls; destroying it ends the streams still running and
// joins their tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"
#include "net/http_client.h"
#include "provider/anthropic_encode.h"
#include "provider/anthropic_request.h"
#include "provider/anthropic_stream.h"
#include "provider/http_client.h"
#include "provider/provider.h"
#include "provider/quota_gate.h"

namespace quelt::provider {

// Transport options of an Anthropic provider.
struct AnthropicConfig {
  // Send the credential as "Authorization: Bearer <key>" instead of "x-api-key".
  bool BearerAuth = false;
  // Values of the "anthropic-beta" header.
  std::vector<std::string> Beta;
};

class AnthropicProvider final : public Provider, public QuotaGatedProvider {
 public:
  // Use NewAnthropic or NewAnthropicWithConfig.
  AnthropicProvider(std::string api_key, std::string api_base, AnthropicConfig config);
  // Ends the streams still running and joins their tasks.
  ~AnthropicProvider() override;
  AnthropicProvider(const AnthropicProvider&) = delete;
  AnthropicProvider& operator=(const AnthropicProvider&) = delete;

  Result<Response> Chat(const Context& ctx, const std::vector<Message>& messages,
                        const std::vector<Tool>& tools, const std::string& model,
                        int64_t max_tokens, double temperature) override;
  Result<std::shared_ptr<StreamReader>> ChatStream(const Context& ctx,
                                                   const std::vector<Message>& messages,
                                                   const std::vector<Tool>& tools,
                                                   const std::string& model, int64_t max_tokens,
                                                   double temperature) override;

  // The HTTP request of one call, bound to ctx; nothing is sent. Every failure but the
  // transport's is a ProtocolError.
  Result<net::HTTPRequest> buildRequest(const Context& ctx, const std::vector<Message>& messages,
                                        const std::vector<Tool>& tools, const std::string& model,
                                        int64_t max_tokens, double temperature, bool stream) const;

  // Replaces the HTTP client (the public-network-only client of providers whose settings ask
  // for it). Only while the provider is being built, before any call.
  void SetHTTPClient(std::shared_ptr<HTTPTransport> client) { client_ = std::move(client); }

  // The endpoint's base (no trailing "/") and key, which name its quota gate.
  std::pair<std::string, std::string> QuotaEndpoint() const override { return {apiBase_, apiKey_}; }
  const std::string& APIBase() const { return apiBase_; }
  const std::string& APIKey() const { return apiKey_; }
  // How long a streamed answer may stay silent.
  std::chrono::nanoseconds StreamIdleTimeout() const { return idle_; }

 private:
  struct Live;

  std::string apiKey_;
  std::string apiBase_;
  std::shared_ptr<HTTPTransport> client_;
  bool bearer_ = false;
  std::vector<std::string> beta_;
  std::chrono::nanoseconds idle_;
  // Ends with the provider, so that its running streams end too; owns their tasks.
  std::shared_ptr<Live> live_;
};

// A provider for the key and base (the official base when empty; trailing "/" removed) with
// the given transport options.
std::shared_ptr<AnthropicProvider> NewAnthropicWithConfig(std::string api_key, std::string api_base,
                                                          AnthropicConfig config);
// The same with key-header authentication and no beta values.
std::shared_ptr<AnthropicProvider> NewAnthropic(std::string api_key, std::string api_base);

// The APIError of an error answer: status, the error's "type" as Body, request id and retry
// hint from the headers, and the context-overflow mark of a 400 "prompt is too long"; a quota
// failure becomes "insufficient_quota". body is at most the first 64 KiB of the answer; secrets
// never appear in the result.
Error anthropicHTTPError(int status, const net::Header& header, std::string_view body,
                         const std::vector<std::string>& secrets);

}  // namespace quelt::provider
