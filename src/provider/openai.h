// OpenAIProvider: the Provider over the published OpenAI chat completions format, for any
// endpoint that accepts a POST of a chat completions request at its base followed by
// "/chat/completions" and answers with a server-sent event stream. Both calls ask for a streamed
// answer; Chat collects it whole, ChatStream hands it over piece by piece.
//
// The endpoint record and the streamed call's lifecycle are httpProvider's (stream_call.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "net/http_client.h"
#include "provider/http_client.h"
#include "provider/http_log.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "provider/stream_call.h"

namespace quelt::provider {

class openAIBodyParser;

// Members added to, or replacing, the top level of every request body; shared with the settings
// it came from and only read.
using ExtraBody = std::shared_ptr<const std::map<std::string, json::RawMessage>>;

class OpenAIProvider final : public httpProvider {
 public:
  // Use NewOpenAI. api_base loses every trailing "/"; a null client is the provider HTTP client
  // for the base.
  OpenAIProvider(std::string api_key, std::string_view api_base, ExtraBody extra_body,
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

  // The POST of a chat completions request for these arguments, bound to ctx; max_tokens is
  // ignored. Appends the request to the context's HTTP log file when it names one.
  Result<net::HTTPRequest> buildRequest(const Context& ctx, const std::vector<Message>& messages,
                                        const std::vector<Tool>& tools, const std::string& model,
                                        int64_t max_tokens, double temperature, bool stream) const;

 private:
  // Chat under the quota permit: the whole call bounded by four idle spans.
  Result<Response> chatOnce(const Context& ctx, const std::vector<Message>& messages,
                            const std::vector<Tool>& tools, const std::string& model,
                            int64_t max_tokens, double temperature) const;
  // How an answer of this provider is judged (no request builder, no parser yet).
  streamCallPlan streamSpec() const;
  // The parser of one answer's body; pieces for the streamed call.
  std::unique_ptr<openAIBodyParser> newBodyParser(bool pieces) const;

  ExtraBody extraBody_;
};

// A provider for the endpoint at api_base (trailing "/" removed), with the provider HTTP client
// for that base and the idle limit of QUELT_STREAM_IDLE_TIMEOUT_MS. extra_body may be null.
std::shared_ptr<OpenAIProvider> NewOpenAI(std::string api_key, std::string_view api_base,
                                          ExtraBody extra_body);

// model without a leading "halvikai/".
std::string StripProviderPrefix(std::string_view model);
// The notebook's "bio_action" as an assistant message and "bio_observation" as a user message,
// both without raw data; other messages unchanged.
Message ProjectBioMessage(Message message);
// One wire message per message, after projecting the history onto this protocol; replayable raw
// assistant messages go out byte for byte.
std::vector<json::RawMessage> toAPIMessages(const std::vector<Message>& messages);
// True only for OpenAI's own public API host: gateways get no prompt cache key.
bool acceptsPromptCacheKey(std::string_view api_base);

}  // namespace quelt::provider
