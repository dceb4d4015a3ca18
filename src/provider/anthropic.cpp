/*
 * Talks to the Anthropic messages endpoint and returns answers as a stream of chunks or as one
 * Response. ChatStream puts the request builder, the error mapping and the stream parser into a
 * plan and hands it to runStreamCall; Chat drains the resulting reader. With a catalogue policy
 * pinned, that policy builds the requests, and a streamed request with tools that its schema
 * refuses is replaced by a whole JSON answer, repacked as chunks so that callers still get a
 * reader. Without one, the body is assembled here member by member and checked after encoding.
 */
#include "provider/anthropic.h"

#include <span>
#include <utility>

#include "base/strings.h"
#include "config/provider_config.h"
#include "provider/error_envelope.h"
#include "provider/gateway_errors.h"
#include "provider/openai.h"
#include "provider/quota_gate.h"
#include "provider/reasoning_effort.h"

namespace quelt::provider {

namespace {
// Largest whole JSON answer a pinned provider reads.
constexpr size_t kCatalogJSONResponseLimit = 16 << 20;
}  // namespace

// An empty api_base selects the default base. The bearer flag and the beta names are only stored
// here; buildRequest turns them into headers.
AnthropicProvider::AnthropicProvider(std::string api_key, std::string_view api_base,
                                     AnthropicConfig config, std::shared_ptr<HTTPTransport> client,
                                     std::chrono::nanoseconds stream_idle_timeout)
    : httpProvider(std::move(api_key),
                   api_base.empty() ? config::kAnthropicDefaultAPIBase : api_base,
                   std::move(client), stream_idle_timeout),
      bearer_(config.BearerAuth),
      beta_(std::move(config.Beta)) {}

// The idle timeout is resolved once, when the provider is made, and no transport is supplied.
std::shared_ptr<AnthropicProvider> NewAnthropicWithConfig(std::string api_key, std::string api_base,
                                                          AnthropicConfig config) {
  return std::make_shared<AnthropicProvider>(std::move(api_key), api_base, std::move(config),
                                             nullptr, resolveStreamIdleTimeout());
}

std::shared_ptr<AnthropicProvider> NewAnthropic(std::string api_key, std::string api_base) {
  return NewAnthropicWithConfig(std::move(api_key), std::move(api_base), AnthropicConfig{});
}

// Builds the request for both streamed and whole answers. Everything is validated before a request
// exists, so bad input comes back as an error and nothing is sent.
Result<net::HTTPRequest> AnthropicProvider::buildRequest(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature, bool stream) const {
  // A provider pinned to a catalogue model sends only what the catalogue builds, and only for
  // that model.
  if (const std::shared_ptr<CatalogPolicy>& pinned = catalog()) {
    // Compared as given, without the StripProviderPrefix step that the unpinned path applies.
    if (model != pinned->ModelID()) {
      return NewError("model differs from pinned catalog configuration");
    }
    // Neither max_tokens nor temperature is passed on, so the caller's values have no effect on a
    // pinned provider.
    Result<net::HTTPRequest> req = pinned->AnthropicRequest(ctx, messages, tools, stream);
    // A redirect answer comes back as it is and is reported as an HTTP error.
    if (req.ok()) req->max_redirects = 0;
    return req;
  }
  if (max_tokens <= 0) return NewProtocolError("max_tokens must be explicit and positive");
  QUELT_ASSIGN_OR_RETURN(anthropicEncoded encoded, encodeAnthropicMessages(messages));
  // Tested after encoding, because messages can be non-empty and still leave no entry here; system
  // text is kept apart in encoded.System and does not count.
  if (encoded.Messages.empty()) return NewProtocolError("messages must not be empty");

  // Values are held as raw JSON under their member names, so the later steps can add or replace
  // single members before the whole is encoded.
  anthropicBody body;
  body["model"] = anthropicRawString(StripProviderPrefix(model));
  body["max_tokens"] = anthropicRawInt(max_tokens);
  Result<std::string> list = json::Marshal(encoded.Messages);
  if (!list.ok()) return NewProtocolError("request cannot be encoded");
  body["messages"] = json::RawMessage(std::move(list).value());
  body["stream"] = anthropicRawBool(stream);
  if (!encoded.System.empty()) body["system"] = encoded.System;
  // Comes before the custom model's recipe, which therefore works on a body that already holds the
  // options.
  QUELT_RETURN_IF_ERROR(applyAnthropicOptions(&body, tools, temperature));
  // A custom model's recipe is looked up under the model name as the caller gave it.
  if (applyCustomModelReasoning(ctx, model, body)) {
    QUELT_RETURN_IF_ERROR(normalizeCustomAnthropicThinking(&body, max_tokens));
  }

  Result<std::string> encoded_body = json::Marshal(body);
  if (!encoded_body.ok()) return NewProtocolError("request cannot be encoded");
  // Checks the final text rather than the map, so it also covers what the options and the recipe
  // put in.
  QUELT_RETURN_IF_ERROR(validateAnthropicCache(*encoded_body));

  net::HTTPRequest req;
  req.method = "POST";
  req.url = apiBase() + "/messages";
  req.body = std::move(encoded_body).value();
  // A redirect answer comes back as it is and is reported as an HTTP error.
  req.max_redirects = 0;
  req.header.Set("Content-Type", "application/json");
  req.header.Set("anthropic-version", "2023-06-01");
  // The key travels in exactly one of the two headers, depending on the configuration.
  if (bearer_) {
    req.header.Set("Authorization", "Bearer " + apiKey());
  } else {
    req.header.Set("x-api-key", apiKey());
  }
  // Several names share one header, separated by commas: "a" and "b" become "a,b". With no names
  // the header is not set at all.
  if (!beta_.empty()) {
    std::string joined;
    for (const std::string& b : beta_) joined += (joined.empty() ? "" : ",") + b;
    req.header.Set("anthropic-beta", std::move(joined));
  }
  return req;
}

// Maps an HTTP error answer to an APIError. The server's message text is only searched, not copied
// into the error; the type and the request ID pass through redaction with the given secrets.
Error anthropicHTTPError(int status, const net::Header& header, std::string_view body,
                         const std::vector<std::string>& secrets) {
  ErrorEnvelope answer;
  // A body that is not the expected JSON is no failure here. The reset drops whatever was decoded
  // before the error, and the status alone then describes the problem.
  if (json::Unmarshal(body, &answer)) answer = ErrorEnvelope{};
  // Tested first: an exhausted quota gets a fixed type and returns without request ID or retry
  // delay.
  if (quotaErrorBody(status, body)) {
    return MakeError<APIError>(NewAPIError(status, "insufficient_quota"));
  }
  APIError err = NewAPIError(status, redactErrorText(answer.Error.Type, secrets));
  err.RequestID = diagnosticID(header.Get("request-id"), secrets);
  err.RetryAfter = safeCatalogRetryAfter(header.Get("Retry-After"));
  // All three conditions must hold. The message is lowered first, so "Prompt is too long: 9 > 8"
  // matches as well.
  err.ContextLengthExceeded =
      status == 400 && answer.Error.Type == "invalid_request_error" &&
      AsciiLower(answer.Error.Message).find("prompt is too long") != std::string::npos;
  return MakeError<APIError>(std::move(err));
}

Result<std::shared_ptr<StreamReader>> AnthropicProvider::ChatStream(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature) {
  streamCallPlan plan;
  // Captures the arguments by reference, so the plan must not build a request after ChatStream has
  // returned. The statusError callbacks below own a copy of the secrets instead.
  plan.build = [&](const Context& call_ctx) {
    return buildRequest(call_ctx, messages, tools, model, max_tokens, temperature, true);
  };
  if (catalog()) {
    plan.statusError = [secrets = secrets()](const Context& call_ctx, net::HTTPResponse& resp) {
      return catalogHTTPError(call_ctx, resp, secrets);
    };
    // A request schema that refuses the streamed request with tools gets one request that is
    // not streamed.
    if (!tools.empty()) {
      plan.buildFailed =
          [&](const Context& caller,
              const Error& build_err) -> std::optional<Result<std::shared_ptr<StreamReader>>> {
        // Any other build error yields nullopt, meaning there is no replacement answer.
        if (!catalog()->IsRequestSchemaMismatch(build_err)) return std::nullopt;
        return catalogToolsJSON(caller, messages, tools, model, max_tokens, temperature);
      };
    }
  } else {
    plan.statusError = [secrets = secrets()](const Context& call_ctx, net::HTTPResponse& resp) {
      ErrorBody body = ReadErrorBody(call_ctx, resp, secrets);
      return anthropicHTTPError(resp.status, resp.header, body.raw, secrets);
    };
  }
  plan.notEventStream = NewProtocolError("expected text/event-stream response");
  plan.parser = std::make_unique<anthropicStreamParser>(secrets());
  plan.reportCallerEnd = true;
  return runStreamCall(ctx, std::move(plan));
}

// Fetches the whole answer in one call and wraps it in a reader with at most two chunks, text
// first and then the Done chunk.
Result<std::shared_ptr<StreamReader>> AnthropicProvider::catalogToolsJSON(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature) const {
  Result<Response> answer = runWholeCall<Response>(
      ctx,
      [&](const Context& call_ctx) {
        return buildRequest(call_ctx, messages, tools, model, max_tokens, temperature, false);
      },
      [&](const Context& call_ctx, net::HTTPResponse& resp) -> Result<Response> {
        if (resp.status != 200) return catalogHTTPError(call_ctx, resp, secrets());
        // A prefix match, so "application/json; charset=utf-8" is accepted too.
        if (!resp.header.Get("Content-Type").starts_with("application/json")) {
          return NewProtocolError("expected application/json response");
        }
        std::string body;
        std::vector<char> buf(64 * 1024);
        // The limit is 16 << 20 = 16777216 bytes. A body of exactly that size reads once more and
        // meets the end; one more byte ends the loop and is refused below. As a read adds at most
        // 65536 bytes, the body never grows past 16842752.
        while (body.size() <= kCatalogJSONResponseLimit) {
          Result<size_t> n = resp.Read(call_ctx, std::span<char>(buf));
          if (!n.ok()) {
            if (Is(n.err(), ErrEOF)) break;
            return Errorf("read response: %w", n.err());
          }
          body.append(buf.data(), *n);
        }
        if (body.size() > kCatalogJSONResponseLimit) {
          return NewProtocolError("JSON response too large");
        }
        Result<Response> decoded = decodeAnthropicResponse(body, secrets());
        if (!decoded.ok()) return withResponseDiagnostics(decoded.err(), &resp, secrets());
        return decoded;
      });
  if (!answer.ok()) return answer.err();

  // Room for both chunks, since they are queued before anyone has the reader to take them out.
  Chan<StreamChunk> queue(2);
  // An answer made of tool calls alone skips this chunk and yields just the Done chunk.
  if (!answer->Content.empty() || !answer->Thinking.empty()) {
    StreamChunk text;
    text.Content = std::move(answer->Content);
    text.Thinking = std::move(answer->Thinking);
    (void)queue.TrySend(std::move(text));
  }
  // Carries all that is left except the text, which Chat would otherwise append twice.
  StreamChunk done;
  done.Done = true;
  done.ToolCalls = std::move(answer->ToolCalls);
  done.FinishReason = std::move(answer->FinishReason);
  done.RawAssistant = std::move(answer->RawAssistant);
  done.RawProtocol = std::move(answer->RawProtocol);
  done.Usage = std::move(answer->Usage);
  done.Extras = std::move(answer->Extras);
  (void)queue.TrySend(std::move(done));
  queue.Close();
  return NewStreamReader(queue);
}

Result<Response> AnthropicProvider::Chat(const Context& ctx, const std::vector<Message>& messages,
                                         const std::vector<Tool>& tools, const std::string& model,
                                         int64_t max_tokens, double temperature) {
  QUELT_ASSIGN_OR_RETURN(std::shared_ptr<StreamReader> reader,
                         ChatStream(ctx, messages, tools, model, max_tokens, temperature));
  Response resp;
  // Text is collected from each chunk, the Done chunk included; the remaining fields are taken
  // only from a Done chunk.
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
  // Next also stops when the stream fails, so the error must be checked before resp is returned;
  // on failure the text gathered so far is dropped.
  if (Error err = reader->Err()) return err;
  return resp;
}

}  // namespace quelt::provider
