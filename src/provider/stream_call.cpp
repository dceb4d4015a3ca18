#include "provider/stream_call.h"

#include <limits>
#include <span>

#include "base/chan.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "provider/api_error.h"
#include "provider/error_envelope.h"
#include "provider/http_log.h"
#include "provider/stream_watchdog.h"

namespace quelt::provider {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Everything one streamed call shares between the call, its producer task and its watchdog.
struct streamCall {
  streamCallPlan plan;
  Context caller;  // the caller's context
  Context ctx;     // the derived context: the request and all waiting are bound to it
  CancelFunc cancel;
  std::chrono::nanoseconds idle{0};
  std::unique_ptr<idleWatchdog> watchdog;
  QuotaFinish finish;
  std::vector<std::string> secrets;
  // Cancels ctx when the provider is destroyed first.
  AfterDoneHandle on_provider_end;

  // What the caller sees of a failure: an idle expiry as StreamIdleError, the end of the
  // caller's context as its error where the provider reports it so, anything else as it is.
  Error Map(const Error& err, bool got_head) const {
    if (watchdog && watchdog->fired()) {
      return MakeError<StreamIdleError>(idle, !got_head && plan.idleBeforeHeadIsNoResponse);
    }
    if (plan.reportCallerEnd && caller.Done()) return caller.Err();
    return err;
  }
};

// The producer: reads the body, hands the chunks to the queue, records the final error and ends
// the call in its fixed order. Returns when the answer ends or fails, or the call's context ends.
void produceStream(streamCall& call, net::HTTPResponse& resp, const Chan<StreamChunk>& queue,
                   StreamReader& reader) {
  httpLogTee tee;
  if (call.plan.teeHTTPLog) tee = httpLogTee::Open(HTTPLogPathFromContext(call.caller));
  bool send_ended = false;
  // Each read's chunks go out together: a reader that wakes up takes several at once instead of
  // one per wake-up. Within a read nothing waits, so no chunk is held back for long; the
  // watchdog restarts before the hand-over, since waiting for the reader is not progress.
  streamBatchFunc deliver = [&](std::vector<StreamChunk>& batch, bool alive) -> Error {
    if (alive) call.watchdog->Restart();
    if (batch.empty()) return {};
    Error err = queue.SendBatch(call.ctx, std::span<StreamChunk>(batch));
    send_ended = static_cast<bool>(err);
    return err;
  };
  Error err = readStreamBody(call.ctx, resp, *call.plan.parser, &tee, deliver);
  if (err && send_ended && call.plan.quietEndWhileSending) err = Error();
  if (err) err = call.Map(withResponseDiagnostics(err, &resp, call.secrets), true);

  tee.Close();
  resp.Close();
  reader.SetErr(err);
  call.finish(err ? err : call.ctx.Err());
  queue.Close();
  call.watchdog->Stop();
  call.cancel();
  call.on_provider_end.Stop();
}

bool HasPrefix(const net::HTTPResponse& resp, std::string_view prefix) {
  return resp.header.Get("Content-Type").starts_with(prefix);
}

}  // namespace

std::chrono::nanoseconds resolveStreamIdleTimeout(const config::EnvLookup& env) {
  std::optional<std::string> raw = env("QUELT_STREAM_IDLE_TIMEOUT_MS");
  if (!raw) return kDefaultStreamIdleTimeout;
  Result<int64_t> ms = ParseInt(*raw, 10, 64);
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  if (!ms.ok() || *ms <= 0 || *ms > kMaxMillis) return kDefaultStreamIdleTimeout;
  return std::chrono::milliseconds(*ms);
}

Error readStreamBody(const Context& ctx, net::HTTPResponse& body, streamBodyParser& parser,
                     httpLogTee* tee, const streamBatchFunc& deliver) {
  std::vector<char> buf(kReadChunk);
  std::vector<StreamChunk> batch;
  auto hand_over = [&](bool alive) -> Error {
    Error err = deliver ? deliver(batch, alive) : Error();
    batch.clear();
    return err;
  };
  while (true) {
    Result<size_t> n = body.Read(ctx, std::span<char>(buf));
    if (!n.ok()) {
      if (!Is(n.err(), ErrEOF)) return Errorf("read stream: %w", n.err());
      Error end = parser.End(batch);
      if (Error err = hand_over(false)) return err;
      return end;
    }
    if (*n == 0) continue;
    std::string_view data(buf.data(), *n);
    if (tee != nullptr) tee->Write(data);
    streamBodyParser::Step step = parser.Feed(data, batch);
    if (Error err = hand_over(step.alive)) return err;
    if (step.err || step.done) return step.err;
  }
}

// ---- httpProvider ----

httpProvider::httpProvider(std::string api_key, std::string_view api_base,
                           std::shared_ptr<HTTPTransport> client,
                           std::chrono::nanoseconds stream_idle_timeout)
    : apiKey_(std::move(api_key)),
      client_(std::move(client)),
      streamIdleTimeout_(stream_idle_timeout),
      clock_(&RealClock()) {
  api_base = TrimTrailingSlashes(api_base);
  apiBase_ = std::string(api_base);
  if (!client_) client_ = newProviderHTTPClient(apiBase_);
  std::tie(live_, endLive_) = WithCancel(Background());
}

httpProvider::~httpProvider() {
  endLive_();
  tasks_.Wait();
}

std::chrono::nanoseconds httpProvider::idleTimeout() const {
  return streamIdleTimeout_.count() > 0 ? streamIdleTimeout_ : kDefaultStreamIdleTimeout;
}

Error httpProvider::checkStreamHead(const Context& ctx, net::HTTPResponse& resp,
                                    const streamCallPlan& plan) const {
  if (resp.status != 200) return plan.statusError(ctx, resp);
  if (HasPrefix(resp, "application/json")) return unexpectedJSONResponse(ctx, resp, secrets());
  if (plan.notEventStream && !HasPrefix(resp, "text/event-stream")) return plan.notEventStream;
  return {};
}

Result<std::shared_ptr<StreamReader>> httpProvider::runStreamCall(const Context& ctx,
                                                                  streamCallPlan plan) {
  QUELT_ASSIGN_OR_RETURN(QuotaFinish finish, beginQuotaRequest(ctx, apiBase_, apiKey_));
  auto call = std::make_shared<streamCall>();
  call->plan = std::move(plan);
  call->caller = ctx;
  std::tie(call->ctx, call->cancel) = WithCancel(ctx);
  call->idle = idleTimeout();
  call->finish = std::move(finish);
  call->secrets = secrets();
  call->on_provider_end = live_.AfterDone(call->cancel);
  // Ends a call that never reached its producer task.
  auto fail = [&call](Error err) -> Error {
    call->finish(err);
    call->cancel();
    call->on_provider_end.Stop();
    return err;
  };

  Result<net::HTTPRequest> req = call->plan.build(call->ctx);
  if (!req.ok()) {
    if (call->plan.buildFailed) {
      call->cancel();
      std::optional<Result<std::shared_ptr<StreamReader>>> other =
          call->plan.buildFailed(ctx, req.err());
      if (other.has_value()) {
        call->finish(other->ok() ? Error() : other->err());
        call->on_provider_end.Stop();
        return std::move(*other);
      }
    }
    return fail(req.err());
  }
  // Armed before sending, so the wait for the answer's head counts against the idle span.
  call->watchdog = std::make_unique<idleWatchdog>(*clock_, call->idle, call->cancel);
  Result<std::unique_ptr<net::HTTPResponse>> sent =
      client_->RoundTrip(call->ctx, std::move(req).value());
  if (!sent.ok()) {
    call->watchdog->Stop();
    return fail(call->Map(Errorf("send request: %w", sent.err()), false));
  }
  std::shared_ptr<net::HTTPResponse> resp = std::move(sent).value();
  if (Error err = checkStreamHead(call->ctx, *resp, call->plan)) {
    resp->Close();
    call->watchdog->Stop();
    return fail(call->Map(err, true));
  }

  Chan<StreamChunk> queue(kStreamQueueCapacity);
  std::shared_ptr<StreamReader> reader = NewStreamReader(queue);
  tasks_.Go([call, resp, queue, reader] { produceStream(*call, *resp, queue, *reader); });
  return reader;
}

}  // namespace quelt::provider
