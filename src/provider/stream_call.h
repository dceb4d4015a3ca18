// What the HTTP model providers share: the endpoint record (key, base, client, idle limit, clock),
// and the one lifecycle of a streamed call around a provider's body parser.
//
// A streamed call passes the quota gate, derives a cancellable context, builds its request, arms
// the idle watchdog, sends the request and checks the answer's head (status, a JSON answer where
// a stream was asked for, the content type). A producer task then reads the body through the
// parser, handing each network read's chunks to the reader's queue in one batch, and ends in a
// fixed order: log file closed, body closed, final error recorded, quota gate told, queue closed,
// watchdog stopped, context cancelled. Providers differ only in the hooks and policies of
// streamCallPlan.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/scope_exit.h"
#include "base/task.h"
#include "config/env_reading.h"
#include "net/http_client.h"
#include "provider/catalog_policy.h"
#include "provider/http_client.h"
#include "provider/provider.h"
#include "provider/quota_gate.h"

namespace quelt::provider {

// Idle limit of a streamed answer when QUELT_STREAM_IDLE_TIMEOUT_MS gives none.
inline constexpr std::chrono::nanoseconds kDefaultStreamIdleTimeout = std::chrono::seconds(300);
// Chunks a streamed call buffers ahead of a slow reader.
inline constexpr size_t kStreamQueueCapacity = 64;

// QUELT_STREAM_IDLE_TIMEOUT_MS as decimal milliseconds; 300 seconds when unset, unparsable, zero,
// negative, or too long to count in nanoseconds.
std::chrono::nanoseconds resolveStreamIdleTimeout(
    const config::EnvLookup& env = config::ProcessEnv());

class httpLogTee;

// Parses one streamed answer's body as it arrives. Made per call; used by one task.
class streamBodyParser {
 public:
  struct Step {
    bool alive = false;  // the bytes carried something that keeps the stream alive
    bool done = false;   // the answer is complete: nothing more is read
    Error err;           // the answer failed
  };

  virtual ~streamBodyParser() = default;
  // Parses the next bytes of the body, appending the chunks they complete to out (also when the
  // answer fails: the chunks before the failure are delivered).
  virtual Step Feed(std::string_view data, std::vector<StreamChunk>& out) = 0;
  // The body ended before the answer was done: appends what is still due and returns the
  // failure, if ending there is one.
  virtual Error End(std::vector<StreamChunk>& out) = 0;
};

// Takes the chunks of one network read (and whether the read kept the stream alive); an error
// ends the reading with it.
using streamBatchFunc = std::function<Error(std::vector<StreamChunk>& batch, bool alive)>;

// Reads body through parser until the answer is done or fails or the body ends, copying the bytes
// into tee (when not null) and handing each read's chunks to deliver (when set). A read failure
// is "read stream: <cause>".
Error readStreamBody(const Context& ctx, net::HTTPResponse& body, streamBodyParser& parser,
                     httpLogTee* tee, const streamBatchFunc& deliver);

// How one provider's streamed call goes.
struct streamCallPlan {
  // Builds the request on the call's context; nothing is sent when it fails.
  std::function<Result<net::HTTPRequest>(const Context& ctx)> build;
  // The error of an answer whose status is not 200; may read the body.
  std::function<Error(const Context& ctx, net::HTTPResponse& resp)> statusError;
  // When set, called with the caller's context when the request cannot be built: an answer it
  // gives (a reader, or the error that replaces the build failure) is the call's result, and the
  // quota gate is told that result's outcome.
  std::function<std::optional<Result<std::shared_ptr<StreamReader>>>(const Context& caller,
                                                                     const Error& build_err)>
      buildFailed;
  // When set, the error of a 200 answer that is neither JSON nor an event stream.
  Error notEventStream;
  // The parser of the body.
  std::unique_ptr<streamBodyParser> parser;
  // Copy the body into the HTTP log file the caller's context names.
  bool teeHTTPLog = false;
  // An idle expiry before the answer's head is reported with NoResponse set.
  bool idleBeforeHeadIsNoResponse = false;
  // Once the caller's context has ended, a failure is reported as that context's error.
  bool reportCallerEnd = false;
  // A stream whose context ends while a chunk waits for the reader ends without an error (the
  // caller stopped reading); otherwise that end is a failure like any other.
  bool quietEndWhileSending = false;
};

// The base of the providers that talk HTTP to a model endpoint. Immutable once built (the client
// and clock may be replaced only before the provider is shared), so any number of calls may run
// on it at once. Destroying it ends the streams still running and joins their producer tasks;
// those tasks never reach the provider itself.
class httpProvider : public Provider, public QuotaGatedProvider {
 public:
  ~httpProvider() override;
  httpProvider(const httpProvider&) = delete;
  httpProvider& operator=(const httpProvider&) = delete;

  // The endpoint's key and base (no trailing "/"), which also name its quota gate.
  const std::string& apiKey() const { return apiKey_; }
  const std::string& apiBase() const { return apiBase_; }
  const std::shared_ptr<HTTPTransport>& client() const { return client_; }
  // The configured idle span, or kDefaultStreamIdleTimeout when it is not positive.
  std::chrono::nanoseconds idleTimeout() const;
  std::pair<std::string, std::string> QuotaEndpoint() const override { return {apiBase_, apiKey_}; }

  // Replaces the HTTP client (the public-network-only client of providers whose settings ask for
  // it). Only while the provider is being built, before any call.
  void SetHTTPClient(std::shared_ptr<HTTPTransport> client) { client_ = std::move(client); }
  // Pins the provider to one catalogue model: the policy builds every request and judges the
  // answers more strictly. Only while the provider is being built, before any call.
  void SetCatalog(std::shared_ptr<CatalogPolicy> catalog) { catalog_ = std::move(catalog); }
  // The policy of a pinned provider; null for an ordinary one.
  const std::shared_ptr<CatalogPolicy>& catalog() const { return catalog_; }
  // Replaces the clock of the idle watchdog (tests use a fake one, which must outlive the
  // provider). Only before any call.
  void SetClock(const Clock& clock) { clock_ = &clock; }

 protected:
  // api_base loses every trailing "/"; a null client is replaced by newProviderHTTPClient for
  // the base.
  httpProvider(std::string api_key, std::string_view api_base,
               std::shared_ptr<HTTPTransport> client, std::chrono::nanoseconds stream_idle_timeout);

  // The texts no error may show: the key.
  std::vector<std::string> secrets() const { return {apiKey_}; }

  // Runs one streamed call.
  Result<std::shared_ptr<StreamReader>> runStreamCall(const Context& ctx, streamCallPlan plan);
  // The failure a streamed answer's head shows, as a streamed call judges it: a status other than
  // 200, a JSON answer, a content type the call does not accept. May read the body; the caller
  // closes it.
  Error checkStreamHead(const Context& ctx, net::HTTPResponse& resp,
                        const streamCallPlan& plan) const;
  // Runs one call whose answer is read whole rather than handed on piece by piece: on a context
  // that ends four idle spans from now (or with the caller's), build makes the request, which is
  // sent, and read takes the answer, which is closed when read returns. A failed send is
  // "send request: <cause>".
  template <class T>
  Result<T> runWholeCall(
      const Context& ctx, const std::function<Result<net::HTTPRequest>(const Context&)>& build,
      const std::function<Result<T>(const Context&, net::HTTPResponse&)>& read) const;

 private:
  std::string apiKey_;
  std::string apiBase_;
  std::shared_ptr<HTTPTransport> client_;
  std::chrono::nanoseconds streamIdleTimeout_;
  std::shared_ptr<CatalogPolicy> catalog_;
  const Clock* clock_;
  // Ends when the provider is destroyed, and with it every stream still running.
  Context live_;
  CancelFunc endLive_;
  // The producer tasks of streamed calls, joined by the destructor.
  TaskGroup tasks_;
};

template <class T>
Result<T> httpProvider::runWholeCall(
    const Context& ctx, const std::function<Result<net::HTTPRequest>(const Context&)>& build,
    const std::function<Result<T>(const Context&, net::HTTPResponse&)>& read) const {
  std::pair<Context, CancelFunc> bounded = WithTimeout(ctx, 4 * idleTimeout());
  const Context& call_ctx = bounded.first;
  ScopeExit cancel_on_exit{[&bounded] { bounded.second(); }};

  QUELT_ASSIGN_OR_RETURN(net::HTTPRequest req, build(call_ctx));
  Result<std::unique_ptr<net::HTTPResponse>> sent = client()->RoundTrip(call_ctx, std::move(req));
  if (!sent.ok()) return Errorf("send request: %w", sent.err());
  std::unique_ptr<net::HTTPResponse> resp = std::move(sent).value();
  ScopeExit close_on_exit{[&r = *resp] { r.Close(); }};
  return read(call_ctx, *resp);
}

}  // namespace quelt::provider
