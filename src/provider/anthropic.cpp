#include "provider/anthropic.h"

#include <utility>

#include "base/chan.h"
#include "base/format.h"
#include "base/strings.h"
#include "provider/error_envelope.h"
#include "provider/gateway_errors.h"
#include "provider/openai.h"
#include "provider/quota_gate.h"
#include "provider/reasoning_effort.h"
#include "provider/stream_watchdog.h"

namespace quelt::provider {

namespace {

// What a failed call reports: an idle expiry as StreamIdleError, the end of the caller's
// context as its error, anything else as it is.
Error MapCallError(const Error& err, const idleWatchdog& wd, const Context& call_ctx,
                   std::chrono::nanoseconds idle) {
  if (wd.fired()) return MakeError<StreamIdleError>(idle, false);
  if (call_ctx.Done()) return call_ctx.Err();
  return err;
}

struct ErrorEnvelope {
  std::string Type;
  std::string Message;
};
QUELT_JSON_RECORD(ErrorEnvelope, (Type, "type"), (Message, "message"));

struct ErrorAnswer {
  ErrorEnvelope Error;
};
QUELT_JSON_RECORD(ErrorAnswer, (Error, "error"));

}  // namespace

// The provider's lifetime: a context that ends with it, and the tasks of its streams.
struct AnthropicProvider::Live {
  Context ctx;
  CancelFunc cancel;
  TaskGroup tasks;
};

AnthropicProvider::AnthropicProvider(std::string api_key, std::string api_base,
                                     AnthropicConfig config)
    : apiKey_(std::move(api_key)),
      bearer_(config.BearerAuth),
      beta_(std::move(config.Beta)),
      idle_(resolveStreamIdleTimeout()),
      live_(std::make_shared<Live>()) {
  std::string_view base = api_base;
  if (base.empty()) base = kAnthropicDefaultAPIBase;
  while (base.ends_with('/')) base.remove_suffix(1);
  apiBase_ = std::string(base);
  client_ = newProviderHTTPClient(apiBase_);
  auto [ctx, cancel] = WithCancel(Background());
  live_->ctx = ctx;
  live_->cancel = cancel;
}

AnthropicProvider::~AnthropicProvider() {
  live_->cancel();
  live_->tasks.Wait();
}

std::shared_ptr<AnthropicProvider> NewAnthropicWithConfig(std::string api_key, std::string api_base,
                                                          AnthropicConfig config) {
  return std::make_shared<AnthropicProvider>(std::move(api_key), std::move(api_base),
                                             std::move(config));
}

std::shared_ptr<AnthropicProvider> NewAnthropic(std::string api_key, std::string api_base) {
  return NewAnthropicWithConfig(std::move(api_key), std::move(api_base), AnthropicConfig{});
}

Result<net::HTTPRequest> AnthropicProvider::buildRequest(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature, bool stream) const {
  if (max_tokens <= 0) return NewProtocolError("max_tokens must be explicit and positive");
  QUELT_ASSIGN_OR_RETURN(anthropicEncoded encoded, encodeAnthropicMessages(messages));
  if (encoded.Messages.empty()) return NewProtocolError("messages must not be empty");

  anthropicBody body;
  body["model"] = anthropicRawString(StripProviderPrefix(model));
  body["max_tokens"] = anthropicRawInt(max_tokens);
  Result<std::string> list = json::Marshal(encoded.Messages);
  if (!list.ok()) return NewProtocolError("request cannot be encoded");
  body["messages"] = json::RawMessage(std::move(list).value());
  body["stream"] = anthropicRawBool(stream);
  if (!encoded.System.empty()) body["system"] = encoded.System;
  QUELT_RETURN_IF_ERROR(applyAnthropicOptions(&body, tools, temperature));
  // A custom model's recipe is looked up under the model name as the caller gave it.
  if (applyCustomModelReasoning(ctx, model, body)) {
    QUELT_RETURN_IF_ERROR(normalizeCustomAnthropicThinking(&body, max_tokens));
  }

  Result<std::string> encoded_body = json::Marshal(body);
  if (!encoded_body.ok()) return NewProtocolError("request cannot be encoded");
  QUELT_RETURN_IF_ERROR(validateAnthropicCache(*encoded_body));

  net::HTTPRequest req;
  req.method = "POST";
  req.url = apiBase_ + "/messages";
  req.body = std::move(encoded_body).value();
  // A redirect answer comes back as it is and is reported as an HTTP error.
  req.max_redirects = 0;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("anthropic-version", "2023-06-01");
  if (bearer_) {
    req.header.Set("Authorization", "Bearer " + apiKey_);
  } else {
    req.header.Set("x-api-key", apiKey_);
  }
  if (!beta_.empty()) {
    std::string joined;
    for (const std::string& b : beta_) joined += (joined.empty() ? "" : ",") + b;
    req.header.Set("anthropic-beta", std::move(joined));
  }
  return req;
}

Error anthropicHTTPError(int status, const net::Header& header, std::string_view body,
                         const std::vector<std::string>& secrets) {
  ErrorAnswer answer;
  if (json::Unmarshal(body, &answer)) answer = ErrorAnswer{};
  if (quotaErrorBody(status, body)) {
    return MakeError<APIError>(NewAPIError(status, "insufficient_quota"));
  }
  APIError err = NewAPIError(status, redactErrorText(answer.Error.Type, secrets));
  err.RequestID = diagnosticID(header.Get("request-id"), secrets);
  err.RetryAfter = safeCatalogRetryAfter(header.Get("Retry-After"));
  err.ContextLengthExceeded =
      status == 400 && answer.Error.Type == "invalid_request_error" &&
      AsciiLower(answer.Error.Message).find("prompt is too long") != std::string::npos;
  return MakeError<APIError>(std::move(err));
}

Result<std::shared_ptr<StreamReader>> AnthropicProvider::ChatStream(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature) {
  QUELT_ASSIGN_OR_RETURN(QuotaFinish finish, beginQuotaRequest(ctx, apiBase_, apiKey_));
  const std::vector<std::string> secrets = {apiKey_};
  // Named rather than a structured binding: clang 14 lets no lambda capture a binding.
  std::pair<Context, CancelFunc> stream_scope = WithCancel(ctx);
  Context& stream_ctx = stream_scope.first;
  CancelFunc& stream_cancel = stream_scope.second;

  Result<net::HTTPRequest> req =
      buildRequest(stream_ctx, messages, tools, model, max_tokens, temperature, true);
  if (!req.ok()) {
    stream_cancel();
    finish(req.err());
    return req.err();
  }

  auto wd = std::make_shared<idleWatchdog>(idle_, stream_cancel);
  // Ends a call that never reached its stream task.
  auto fail = [&](const Error& err) -> Error {
    Error mapped = MapCallError(err, *wd, ctx, idle_);
    wd->Stop();
    stream_cancel();
    finish(mapped);
    return mapped;
  };

  Result<std::unique_ptr<net::HTTPResponse>> sent = client_->RoundTrip(stream_ctx, *req);
  if (!sent.ok()) return fail(Errorf("send request: %w", sent.err()));
  std::shared_ptr<net::HTTPResponse> resp = std::move(sent).value();

  if (resp->status != 200) {
    ErrorBody body = ReadErrorBody(stream_ctx, *resp, secrets);
    resp->Close();
    return fail(anthropicHTTPError(resp->status, resp->header, body.raw, secrets));
  }
  const std::string content_type = resp->header.Get("Content-Type");
  if (content_type.starts_with("application/json")) {
    Error err = unexpectedJSONResponse(stream_ctx, *resp, secrets);
    resp->Close();
    return fail(err);
  }
  if (!content_type.starts_with("text/event-stream")) {
    resp->Close();
    return fail(NewProtocolError("expected text/event-stream response"));
  }

  Chan<StreamChunk> queue(kStreamQueueCapacity);
  std::shared_ptr<StreamReader> reader = NewStreamReader(queue);
  Context live_ctx = live_->ctx;
  const std::chrono::nanoseconds idle = idle_;
  live_->tasks.Go([=, finish = std::move(finish)] {
    // The provider's end ends this stream as well.
    AfterDoneHandle on_provider_end = live_ctx.AfterDone(stream_cancel);
    anthropicBodyRead read = [&](std::span<char> buf) { return resp->Read(stream_ctx, buf); };
    anthropicEmit emit = [&](StreamChunk chunk) {
      return queue.Send(stream_ctx, std::move(chunk));
    };
    anthropicProgress progress = [&] { wd->Restart(); };
    Result<Response> done = readAnthropicSSE(read, emit, progress, secrets);
    if (!done.ok()) {
      reader->SetErr(
          MapCallError(withResponseDiagnostics(done.err(), resp.get(), secrets), *wd, ctx, idle));
    }
    resp->Close();
    finish(reader->Err() ? reader->Err() : stream_ctx.Err());
    queue.Close();
    wd->Stop();
    stream_cancel();
  });
  return reader;
}

Result<Response> AnthropicProvider::Chat(const Context& ctx, const std::vector<Message>& messages,
                                         const std::vector<Tool>& tools, const std::string& model,
                                         int64_t max_tokens, double temperature) {
  QUELT_ASSIGN_OR_RETURN(std::shared_ptr<StreamReader> reader,
                         ChatStream(ctx, messages, tools, model, max_tokens, temperature));
  Response resp;
  while (std::optional<StreamChunk> chunk = reader->Next()) {
    resp.Content += chunk->Content;
    resp.Thinking += chunk->Thinking;
    if (!chunk->Done) continue;
    resp.ToolCalls = std::move(chunk->ToolCalls);
    resp.RawAssistant = std::move(chunk->RawAssistant);
    resp.RawProtocol = std::move(chunk->RawProtocol);
    resp.FinishReason = std::move(chunk->FinishReason);
    resp.Usage = std::move(chunk->Usage);
    resp.Extras = std::move(chunk->Extras);
  }
  if (Error err = reader->Err()) return err;
  return resp;
}

}  // namespace quelt::provider
