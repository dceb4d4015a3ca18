// How the turn loop judges a failed model request, and what it tells the user about it.
//
// Three questions are asked of every failure: may the same request simply be sent again
// (isTransientLLMError), is the model service itself overloaded or failing, which opens the
// model call's bounded recovery window (temporaryProviderFailure), and did the connection break
// while a streamed reply was being read (streamTransportFailure). Next to the predicates sit the
// wait before a retry, the error that ends retrying once the recovery window is spent, the
// localised failure texts, the terminal outcome of an Anthropic reply and the stamp of the
// provider settings revision on login failures.
//
// Everything here is a pure function of its arguments, safe on any task, except
// stampProviderErrorRevision, which reads the running turn's provider state through the reader
// it is given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_types.h"
#include "base/time.h"
#include "protocol/protocol.h"
#include "provider/message.h"

namespace quelt::agent {

// Ends a model call whose provider recovery window is spent. It unwraps to the last service
// failure, so the error tests and the failure texts see the failure behind it.
class providerRetryBudgetError final : public ErrorBase {
 public:
  explicit providerRetryBudgetError(Error last) : Last(std::move(last)) {}
  std::string Message() const override { return "model service recovery time budget exhausted"; }
  std::vector<Error> Unwrap() const override { return {Last}; }

  const Error Last;
};

// The waits before the retries of an unreachable provider: five retries, six attempts in all.
inline constexpr std::array<std::chrono::seconds, 5> unreachableRetryBackoff = {
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
    std::chrono::seconds(8), std::chrono::seconds(15)};

// The terminal outcomes of a reply, stored under the metadata keys "outcome" and
// "provider_stop_reason".
inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeRefused = "refused";
inline constexpr std::string_view kOutcomeTruncated = "truncated";
inline constexpr std::string_view kOutcomeUnsupported = "unsupported";

// True when the same request may be sent again.
bool isTransientLLMError(const Error& err);
// True when the model service itself is overloaded or failing (429, 5xx, an Anthropic overload):
// such a failure opens the model call's recovery window.
bool temporaryProviderFailure(const Error& err);
// True when the connection broke while a streamed reply was being read.
bool streamTransportFailure(const Error& err);

// The wait before the next attempt: the Retry-After of an APIError (whole seconds up to a day,
// or an HTTP date measured from now), else fallback.
std::chrono::nanoseconds providerRetryDelay(const Error& err, std::chrono::nanoseconds fallback,
                                            Time now = Time::Now());

// The user texts, in the turn's response language. partial: the failed reply had already shown
// text to the user.
std::string providerServiceFailureMessage(const Error& err, std::string_view language);
std::string unreachableProviderMessage(const Error& err, std::string_view language);
std::string streamIdleMessage(const Error& err, bool partial, std::string_view language);
std::string streamTransportMessage(bool partial, std::string_view language);
std::string incompleteStreamMessage(bool partial, std::string_view language);

// "completed" for any reply that is not an Anthropic one; for an Anthropic reply, by its content
// and finish reason.
std::string_view anthropicTerminalOutcome(const provider::Response& response);
// metadata with "outcome" and "provider_stop_reason" set (as JSON strings, replacing earlier
// values).
std::map<std::string, json::RawMessage> mergeTerminalMetadata(
    std::map<std::string, json::RawMessage> metadata, std::string_view outcome,
    std::string_view stop_reason);

// The provider state of the running turn: how it authenticates and which revision of the
// provider settings it was built from.
struct TurnProviderState {
  std::string authType;
  uint64_t revision = 0;
};
// Reads the provider state of the turn a context runs in, under the agent's in-flight lock;
// nullopt outside a running turn or when the turn has no provider state.
using TurnProviderStateReader = std::function<std::optional<TurnProviderState>(const Context&)>;

// Sets the provider settings revision on an "auth_required" error event of a turn that signs in
// with the maker's account ("halvikai"), so a front end knows which settings the failed run used.
// Every other event passes unchanged.
void stampProviderErrorRevision(const Context& ctx, protocol::Event& event,
                                const TurnProviderStateReader& state);

}  // namespace quelt::agent
