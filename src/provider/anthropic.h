// AnthropicProvider: the Provider that talks to the Anthropic Messages API.
//
// ChatStream sends one streaming request and hands back a StreamReader whose queue a task of the
// provider fills from the answer's events; Chat drains such a stream into one Response. The
// streamed call's lifecycle (quota gate, idle watchdog, head checks, producer task) and the
// endpoint record are httpProvider's (stream_call.h); this provider adds its request, its body
// parser and the mapping of its HTTP error answers to APIError.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/http_client.h"
#include "provider/anthropic_encode.h"
#include "provider/anthropic_request.h"
#include "provider/anthropic_stream.h"
#include "provider/http_client.h"
#include "provider/provider.h"
#include "provider/stream_call.h"

namespace quelt::provider {

// Transport options of an Anthropic provider.
struct AnthropicConfig {
  // Send the credential as "Authorization: Bearer <key>" instead of "x-api-key".
  bool BearerAuth = false;
  // Values of the "anthropic-beta" header.
  std::vector<std::string> Beta;
};

class AnthropicProvider final : public httpProvider {
 public:
  // Use NewAnthropic or NewAnthropicWithConfig. An empty api_base is the official one; every
  // trailing "/" is removed; a null client is the provider HTTP client for the base.
  AnthropicProvider(std::string api_key, std::string_view api_base, AnthropicConfig config,
                    std::shared_ptr<HTTPTransport> client,
                    std::chrono::nanoseconds stream_idle_timeout);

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

 private:
  // The answer of a pinned provider whose request schema refuses a streamed request with tools:
  // one request that is not streamed, its whole answer handed over as a finished stream.
  Result<std::shared_ptr<StreamReader>> catalogToolsJSON(
      const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
      const std::string& model, int64_t max_tokens, double temperature) const;

  bool bearer_ = false;
  std::vector<std::string> beta_;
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
