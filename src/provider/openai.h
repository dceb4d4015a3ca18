// OpenAIProvider: the Provider over the published OpenAI chat completions format, for any
// endpoint that accepts a POST of a chat completions request at its base followed by
// "/chat/completions" and answers with a server-sent event stream. Both calls ask for a streamed
// answer; Chat collects it whole, ChatStream hands it over piece by piece.
//
// The record is fixed after construction (the client may be swapped once, before it is shared),
// so any number of calls may run on it at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/result.h"
#include "base/task.h"
#include "net/http_client.h"
#include "provider/http_client.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "provider/quota_gate.h"
#include "provider/stream_watchdog.h"

namespace quelt::provider {

// Idle limit of a streamed answer when QUELT_STREAM_IDLE_TIMEOUT_MS gives none.
inline constexpr std::chrono::nanoseconds kDefaultStreamIdleTimeout = std::chrono::seconds(300);
// Chunks a streamed call buffers ahead of a slow reader.
inline constexpr size_t kStreamQueueCapacity = 64;

class httpLogTee;

// Members added to, or replacing, the top level of every request body; shared with the settings
// it came from and only read.
using ExtraBody = std::shared_ptr<const std::map<std::string, json::RawMessage>>;

class OpenAIProvider final : public Provider, public QuotaGatedProvider {
 public:
  // Use NewOpenAI. api_base loses every trailing "/".
  OpenAIProvider(std::string api_key, std::string_view api_base, ExtraBody extra_body,
                 std::shared_ptr<HTTPTransport> client,
                 std::chrono::nanoseconds stream_idle_timeout);
  // Ends the streams still running and joins their producers.
  ~OpenAIProvider() override;
  OpenAIProvider(const OpenAIProvider&) = delete;
  OpenAIProvider& operator=(const OpenAIProvider&) = delete;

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

  // The quota gate of this provider: its base and key.
  std::pair<std::string, std::string> QuotaEndpoint() const override { return {apiBase_, apiKey_}; }

  // The configured idle span, or 300 seconds when it is not positive.
  std::chrono::nanoseconds idleTimeout() const;

  const std::string& apiKey() const { return apiKey_; }
  const std::string& apiBase() const { return apiBase_; }
  const std::shared_ptr<HTTPTransport>& client() const { return client_; }
  // Replaces the HTTP client; only while the provider is not yet shared (construction from
  // settings swaps in the public-network-only client).
  void SetClient(std::shared_ptr<HTTPTransport> client) { client_ = std::move(client); }

 private:
  // Chat under the quota permit: the whole call bounded by four idle spans.
  Result<Response> chatOnce(const Context& ctx, const std::vector<Message>& messages,
                            const std::vector<Tool>& tools, const std::string& model,
                            int64_t max_tokens, double temperature) const;
  // Reads a streamed answer whole (copying it into tee).
  Result<Response> parseSSE(const Context& ctx, net::HTTPResponse& body, httpLogTee& tee) const;

  std::string apiKey_;
  std::string apiBase_;
  ExtraBody extraBody_;
  std::shared_ptr<HTTPTransport> client_;
  std::chrono::nanoseconds streamIdleTimeout_;
  // Ends when the provider is destroyed, and with it every stream still running.
  Context live_;
  CancelFunc endLive_;
  // The producer tasks of streamed calls, joined by the destructor.
  TaskGroup tasks_;
};

// A provider for the endpoint at api_base (trailing "/" removed), with the provider HTTP client
// for that base and the idle limit of QUELT_STREAM_IDLE_TIMEOUT_MS. extra_body may be null.
std::shared_ptr<OpenAIProvider> NewOpenAI(std::string api_key, std::string_view api_base,
                                          ExtraBody extra_body);

// QUELT_STREAM_IDLE_TIMEOUT_MS as decimal milliseconds; 300 seconds when unset, unparsable, zero
// or negative.
std::chrono::nanoseconds resolveStreamIdleTimeout();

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

// ---- The HTTP log file of model calls ----

// Appends one entry (time header, header text, body, line feed unless the body ends with one) to
// the file at path, created owner-only when missing. Failures are ignored: the log never fails
// a call.
void appendHTTPLog(std::string_view path, std::string_view header, std::string_view body);

// An open log file to which a response body is copied as it is read. Closed on destruction.
class httpLogTee {
 public:
  httpLogTee() = default;
  ~httpLogTee();
  httpLogTee(httpLogTee&& other) noexcept;
  httpLogTee& operator=(httpLogTee&& other) noexcept;
  httpLogTee(const httpLogTee&) = delete;
  httpLogTee& operator=(const httpLogTee&) = delete;

  // Opens path and writes the response entry header; an inactive tee when path is empty or the
  // file cannot be opened.
  static httpLogTee Open(std::string_view path);
  bool active() const { return fd_.valid(); }
  // Copies body bytes into the file (errors ignored).
  void Write(std::string_view data);
  void Close();

 private:
  UniqueFd fd_;
};

}  // namespace quelt::provider
