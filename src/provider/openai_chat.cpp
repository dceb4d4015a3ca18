// The two calls of OpenAIProvider: Chat collects a streamed answer whole, ChatStream hands it to
// the caller piece by piece from a producer task, under an idle watchdog.
#include <array>
#include <span>
#include <utility>

#include "base/format.h"
#include "provider/error_envelope.h"
#include "provider/openai.h"
#include "provider/openai_stream.h"
#include "provider/quota_gate.h"

namespace quelt::provider {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

bool IsJSONAnswer(const net::HTTPResponse& resp) {
  return resp.header.Get("Content-Type").rfind("application/json", 0) == 0;
}

// A status other than 200: the body, read through the error-body limit with every secret
// redacted, becomes the APIError (and an entry of the HTTP log).
Error StatusError(const Context& ctx, net::HTTPResponse& resp,
                  const std::vector<std::string>& secrets) {
  std::string body = ReadErrorBody(ctx, resp, secrets).text;
  const std::string log_path = HTTPLogPathFromContext(ctx);
  if (!log_path.empty()) {
    appendHTTPLog(log_path, Sprintf("<<<<<<<< RESPONSE (HTTP %d ERROR) <<<<<<<<", resp.status),
                  body);
  }
  return MakeError<APIError>(NewAPIError(resp.status, std::move(body)));
}

// The stream's error envelopes, interpreted with the call's secrets kept out of the texts.
openAIStreamState::EnvelopeFunc EnvelopeFor(std::vector<std::string> secrets) {
  return [secrets = std::move(secrets)](std::string_view payload) {
    return streamEnvelopeError(payload, secrets);
  };
}

// What ends an answer whose body ended (cleanly) before "[DONE]": an answer that never gave a
// finish reason was cut off and must not pass for a complete one.
Error EndWithoutDone(const openAIStreamState& state) {
  return state.finish_reason().empty() ? ErrTruncatedStream : Error();
}

}  // namespace

// ---- Chat ----

Result<Response> OpenAIProvider::parseSSE(const Context& ctx, net::HTTPResponse& body,
                                          httpLogTee& tee) const {
  openAIStreamState state(EnvelopeFor({apiKey_}));
  sseLineReader lines;
  std::array<char, kReadChunk> buf;
  auto handle = [&](std::string_view line) -> Error {
    openAIStreamState::LineResult r = state.HandleLine(line);
    if (r.kind == openAIStreamState::LineResult::Kind::kError) return r.err;
    return {};
  };
  while (!state.done()) {
    Result<size_t> n = body.Read(ctx, std::span<char>(buf));
    if (!n.ok()) {
      if (!Is(n.err(), ErrEOF)) return Errorf("read stream: %w", n.err());
      if (auto rest = lines.Rest()) {
        if (Error err = handle(*rest)) return err;
      }
      break;
    }
    std::string_view data(buf.data(), *n);
    tee.Write(data);
    lines.Feed(data);
    while (!state.done()) {
      std::optional<std::string_view> line = lines.NextLine();
      if (!line) break;
      if (Error err = handle(*line)) return err;
    }
    if (lines.too_long()) return Errorf("read stream: %w", ErrSSELineTooLong);
  }
  if (!state.done()) {
    if (Error err = EndWithoutDone(state)) return err;
  }
  return state.BuildResponse();
}

Result<Response> OpenAIProvider::Chat(const Context& ctx, const std::vector<Message>& messages,
                                      const std::vector<Tool>& tools, const std::string& model,
                                      int64_t max_tokens, double temperature) {
  Result<QuotaFinish> finish = beginQuotaRequest(ctx, apiBase_, apiKey_);
  if (!finish.ok()) return finish.err();
  Result<Response> result = chatOnce(ctx, messages, tools, model, max_tokens, temperature);
  (*finish)(result.ok() ? Error() : result.err());
  return result;
}

Result<Response> OpenAIProvider::chatOnce(const Context& ctx, const std::vector<Message>& messages,
                                          const std::vector<Tool>& tools, const std::string& model,
                                          int64_t max_tokens, double temperature) const {
  auto [call_ctx, cancel] = WithTimeout(ctx, 4 * idleTimeout());
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  QUELT_ASSIGN_OR_RETURN(net::HTTPRequest req, buildRequest(call_ctx, messages, tools, model,
                                                            max_tokens, temperature, true));
  Result<std::unique_ptr<net::HTTPResponse>> resp = client_->RoundTrip(call_ctx, std::move(req));
  if (!resp.ok()) return Errorf("send request: %w", resp.err());
  net::HTTPResponse& r = **resp;
  const std::vector<std::string> secrets{apiKey_};
  if (r.status != 200) return StatusError(call_ctx, r, secrets);
  if (IsJSONAnswer(r)) return unexpectedJSONResponse(call_ctx, r, secrets);

  httpLogTee tee = httpLogTee::Open(HTTPLogPathFromContext(ctx));
  Result<Response> parsed = parseSSE(call_ctx, r, tee);
  if (!parsed.ok()) return withResponseDiagnostics(parsed.err(), &r, secrets);
  return parsed;
}

// ---- ChatStream ----

namespace {

// Everything one streamed call shares between the call, its producer task and its watchdog.
struct streamCall {
  Context ctx;  // the derived context: the request and all waiting are bound to it
  CancelFunc cancel;
  std::unique_ptr<idleWatchdog> watchdog;
  QuotaFinish finish;
  std::vector<std::string> secrets;
  std::string log_path;
  // Cancels ctx when the provider is destroyed first.
  AfterDoneHandle on_provider_end;
};

// The producer: reads the body, sends the pieces and the final chunk, records the final error
// and closes the queue. Returns when the answer ends, fails, or the derived context ends.
void produceStream(streamCall& call, net::HTTPResponse& resp, Chan<StreamChunk>& queue,
                   StreamReader& reader) {
  httpLogTee tee = httpLogTee::Open(call.log_path);
  openAIStreamState state(EnvelopeFor(call.secrets));
  sseLineReader lines;
  std::vector<char> buf(kReadChunk);
  Error err;

  // The pieces of the lines of one read go out together after the read is parsed: a reader
  // that wakes up then takes several at once instead of one per wake-up. Within a read nothing
  // waits, so no piece is held back for long.
  std::vector<StreamChunk> pending;
  // Sends what is pending; false when the derived context ended first (the task then ends
  // without an error of its own: nobody is reading any more).
  auto flush = [&]() -> bool {
    for (StreamChunk& chunk : pending) {
      if (queue.Send(call.ctx, std::move(chunk))) {
        pending.clear();
        err = Error();
        return false;
      }
    }
    pending.clear();
    return true;
  };
  // Handles one line; false when the answer ended (err says why, if it failed).
  auto handle = [&](std::string_view line) -> bool {
    openAIStreamState::LineResult r = state.HandleLine(line);
    using Kind = openAIStreamState::LineResult::Kind;
    switch (r.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kError:
        err = withResponseDiagnostics(r.err, &resp, call.secrets);
        return false;
      case Kind::kDone:
        pending.push_back(state.BuildFinalChunk());
        return false;
      case Kind::kChunk:
        break;
    }
    if (r.alive) call.watchdog->Restart();
    // Built in place: a chunk is a large record, and each move of it costs.
    if (!r.thinking.empty()) pending.emplace_back().Thinking = std::move(r.thinking);
    if (!r.content.empty()) pending.emplace_back().Content = std::move(r.content);
    return true;
  };

  auto run = [&] {
    while (true) {
      Result<size_t> n = resp.Read(call.ctx, std::span<char>(buf));
      if (!n.ok()) {
        if (!Is(n.err(), ErrEOF)) {
          err = call.watchdog->fired() ? MakeError<StreamIdleError>(call.watchdog->span(), false)
                                       : Errorf("read stream: %w", n.err());
          return;
        }
        if (auto rest = lines.Rest(); rest && !handle(*rest)) {
          flush();
          return;
        }
        err = EndWithoutDone(state);
        // A finish reason without the end mark: the answer is whole, so it is delivered.
        if (!err) pending.push_back(state.BuildFinalChunk());
        flush();
        return;
      }
      std::string_view data(buf.data(), *n);
      tee.Write(data);
      lines.Feed(data);
      while (std::optional<std::string_view> line = lines.NextLine()) {
        if (!handle(*line)) {
          flush();
          return;
        }
      }
      if (lines.too_long()) err = Errorf("read stream: %w", ErrSSELineTooLong);
      if (!flush() || err) return;
    }
  };
  run();

  tee.Close();
  reader.SetErr(err);
  call.finish(err ? err : call.ctx.Err());
  queue.Close();
  resp.Close();
  call.watchdog->Stop();
  call.cancel();
  call.on_provider_end.Stop();
}

}  // namespace

Result<std::shared_ptr<StreamReader>> OpenAIProvider::ChatStream(
    const Context& ctx, const std::vector<Message>& messages, const std::vector<Tool>& tools,
    const std::string& model, int64_t max_tokens, double temperature) {
  Result<QuotaFinish> finish = beginQuotaRequest(ctx, apiBase_, apiKey_);
  if (!finish.ok()) return finish.err();

  auto call = std::make_shared<streamCall>();
  const std::chrono::nanoseconds span = idleTimeout();
  std::tie(call->ctx, call->cancel) = WithCancel(ctx);
  call->watchdog = std::make_unique<idleWatchdog>(span, call->cancel);
  call->finish = std::move(*finish);
  call->secrets = {apiKey_};
  call->log_path = HTTPLogPathFromContext(ctx);
  call->on_provider_end = live_.AfterDone(call->cancel);

  auto fail = [&call](Error err) -> Error {
    call->watchdog->Stop();
    call->cancel();
    call->on_provider_end.Stop();
    call->finish(err);
    return err;
  };

  Result<net::HTTPRequest> req =
      buildRequest(call->ctx, messages, tools, model, max_tokens, temperature, true);
  if (!req.ok()) return fail(req.err());
  Result<std::unique_ptr<net::HTTPResponse>> sent = client_->RoundTrip(call->ctx, std::move(*req));
  if (!sent.ok()) {
    call->watchdog->Stop();
    return fail(call->watchdog->fired() ? MakeError<StreamIdleError>(span, true)
                                        : Errorf("send request: %w", sent.err()));
  }
  std::shared_ptr<net::HTTPResponse> resp = std::move(*sent);
  if (resp->status != 200) {
    Error err = StatusError(call->ctx, *resp, call->secrets);
    resp->Close();
    return fail(err);
  }
  if (IsJSONAnswer(*resp)) {
    Error err = unexpectedJSONResponse(call->ctx, *resp, call->secrets);
    resp->Close();
    return fail(err);
  }

  Chan<StreamChunk> queue(kStreamQueueCapacity);
  std::shared_ptr<StreamReader> reader = NewStreamReader(queue);
  tasks_.Go([call, resp, queue, reader]() mutable { produceStream(*call, *resp, queue, *reader); });
  return reader;
}

}  // namespace quelt::provider
