/*
 * Sends a model request and repeats it until it succeeds, fails for good or runs out of requests
 * or time. run() drives the loop: it calls attempt(), which opens a stream and passes its pieces
 * through the markup filter and then the replay filter before they are emitted, and run() then
 * sorts the resulting error into return, retry or give up. Text shown by earlier attempts stays in
 * the call object, so a later attempt can skip it and a failure can return it. The retry decisions
 * depend on the order of the checks after an attempt, with cancellation by the caller tested
 * first.
 */
#include "agent/loop/model_call.h"

#include <atomic>
#include <memory>

#include "agent/agentctx/context_manager.h"
#include "agent/logs/chat_log.h"
#include "agent/loop/loop_events.h"
#include "agent/loop/provider_failure.h"
#include "agent/loop/tool_text_filter.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "provider/anthropic.h"
#include "provider/anthropic_encode.h"
#include "provider/api_error.h"
#include "session/training.h"

namespace quelt::agent {
namespace {

// The address serves as the context key and the value is not read, so storing and looking up must
// use this same object.
const char kLoopClockKey = 0;

constexpr std::chrono::seconds kDefaultRecoveryWindow{60};
constexpr std::chrono::milliseconds kRetryDelayStep{750};
// The first attempt plus one for each wait in the backoff table: five waits make six attempts.
constexpr int kUnreachableAttempts = static_cast<int>(unreachableRetryBackoff.size()) + 1;

// The reply of a failed call: the text shown, with the usage of the stream that failed.
provider::Response visibleReply(const std::string& visible,
                                const std::optional<provider::Usage>& usage) {
  provider::Response out;
  out.Content = visible;
  out.Usage = usage;
  return out;
}

// Opening the stream failed for a reason no retry can mend.
bool finalOpenFailure(const Error& err) {
  return provider::IsAuthError(err) || provider::IsQuotaError(err) ||
         provider::IsPermissionError(err) || provider::IsModelNotFound(err);
}

// The state of one model call; nothing is shared between calls.
class ModelCall {
 public:
  ModelCall(const Context& ctx, const LoopConfig& cfg,
            const std::vector<provider::Message>& messages,
            const std::vector<provider::Tool>& tools, int& requests)
      : ctx_(ctx),
        cfg_(cfg),
        messages_(messages),
        tools_(tools),
        requests_(requests),
        clock_(loopClock(ctx)),
        anthropic_(dynamic_cast<provider::AnthropicProvider*>(cfg.Provider.get()) != nullptr),
        window_(cfg.providerRecoveryWindow.count() > 0 ? cfg.providerRecoveryWindow
                                                       : kDefaultRecoveryWindow) {}

  // Covers the exits that leave a retry status standing, such as a cancelled sleep or exhausted
  // retries. clearStatus() resets the flag, so a status already cleared is not cleared twice.
  ~ModelCall() {
    if (retryStatusActive_) emitNetworkRetryStatusClear(ctx_);
  }

  ModelCallResult run();

 private:
  // What one attempt's stream left behind.
  struct AttemptOutcome {
    std::optional<provider::Response> reply;  // the whole reply of a stream that ended well
    Error err;
    bool opened = false;  // the stream was opened (it may have failed later)
    // Set by newly shown text, and by reasoning from the Anthropic provider. It makes a failure
    // final, apart from the exceptions in run().
    bool partialOutput = false;
  };

  AttemptOutcome attempt(const Context& request_ctx, const std::function<void()>& first_output);
  void clearStatus() {
    if (!retryStatusActive_) return;
    emitNetworkRetryStatusClear(ctx_);
    retryStatusActive_ = false;
  }
  ModelCallResult shown(Error err) const {
    return {visibleReply(visible_, lastUsage_), std::move(err)};
  }
  bool windowOpen() const { return recoveryDeadline_.has_value(); }

  const Context& ctx_;
  const LoopConfig& cfg_;
  const std::vector<provider::Message>& messages_;
  const std::vector<provider::Tool>& tools_;
  // Refers to the caller's counter, so what this call spends is also gone for the iteration's
  // follow-up calls.
  int& requests_;
  const Clock& clock_;
  const bool anthropic_;
  const std::chrono::nanoseconds window_;

  // Text shown so far across the attempts of this call. It seeds the next attempt's replay filter
  // and becomes the partial reply on failure.
  std::string visible_;
  std::optional<Time> recoveryDeadline_;
  Error lastServiceError_;
  // Doubles as the index of the next wait in the backoff table, so it must be checked against the
  // table's size before use.
  int unreachableRetries_ = 0;
  bool catalogToolRetried_ = false;
  bool retryStatusActive_ = false;
  std::optional<provider::Usage> lastUsage_;
};

ModelCall::AttemptOutcome ModelCall::attempt(const Context& request_ctx,
                                             const std::function<void()>& first_output) {
  AttemptOutcome out;
  // Without the reset, an attempt that fails to open would report the usage of the attempt before
  // it.
  lastUsage_.reset();
  Result<std::shared_ptr<provider::StreamReader>> stream = cfg_.Provider->ChatStream(
      request_ctx, messages_, tools_, cfg_.Model, cfg_.MaxTokens, cfg_.Temperature);
  if (!stream.ok()) {
    out.err = stream.err();
    return out;
  }
  out.opened = true;
  // The filter takes its own copy of the shown text, because visible_ grows while the filter
  // consumes what is pending.
  replayFilter replay{visible_};
  toolTextFilter text_filter;
  // Steps 2 to 6 of a content piece, once the markup filter released it.
  auto show = [&](std::string_view released) {
    if (released.empty()) return;
    // Runs before the replay filter on purpose: repeated text proves that the service is
    // answering, so it stops the window timer and clears the status even though nothing new is
    // shown and partialOutput stays false.
    first_output();
    clearStatus();
    std::string text = replay.filter(released);
    if (text.empty()) return;
    visible_ += text;
    out.partialOutput = true;
    emitLoopDelta(ctx_, cfg_, text);
  };
  auto on_content = [&](std::string_view piece) { show(text_filter.Push(piece)); };
  auto on_reasoning = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (anthropic_) out.partialOutput = true;
    first_output();
    clearStatus();
    emitLoopReasoningDelta(ctx_, cfg_, piece);
  };
  auto [reply, err] = consumeStream(**stream, on_content, on_reasoning);
  // Text the markup filter releases at the end takes the same path, and does so before the error
  // is examined, so a failed stream's last text also reaches visible_.
  show(text_filter.Finish());
  // Must be copied before the reply is moved out below; shown() reports it if the call fails.
  lastUsage_ = reply.Usage;
  if (!err) {
    out.reply = std::move(reply);
    return out;
  }
  out.err = std::move(err);
  return out;
}

ModelCallResult ModelCall::run() {
  if (requests_ > kLoopRequestBudget - 1) return {std::nullopt, ErrLLMRequestBudgetExhausted};
  const std::string log_dir = cfg_.logWorkspace();
  Error last_err;
  while (requests_ < kLoopRequestBudget) {
    if (Error err = ctx_.Err()) return shown(err);
    if (windowOpen() && !clock_.Now().Before(*recoveryDeadline_)) {
      return shown(MakeError<providerRetryBudgetError>(lastServiceError_));
    }
    // While the window is open the attempt runs under a child context that a timer cancels when
    // the window ends; the timer stops at the attempt's first output, so the window never cuts
    // a reply that is already streaming.
    Context request_ctx = ctx_;
    // A no-op by default, so the cleanup after the attempt can call it whether or not a window is
    // open.
    CancelFunc cancel = [] {};
    std::unique_ptr<Timer> timer;
    // Shared ownership lets the timer callback, which runs on another task, keep the flag alive
    // independently of this loop pass.
    auto budget_hit = std::make_shared<std::atomic<bool>>(false);
    if (windowOpen()) {
      std::tie(request_ctx, cancel) = WithCancel(ctx_);
      timer = clock_.AfterFunc(clock_.Until(*recoveryDeadline_), [budget_hit, cancel] {
        budget_hit->store(true);
        cancel();
      });
    }
    auto first_output = [&timer] {
      if (timer) timer->Stop();
    };
    // Remembered so that an unreachable provider can have its request refunded below.
    const int before = requests_;
    const int attempt_no = ++requests_;
    AttemptOutcome out = attempt(request_ctx, first_output);
    if (timer) timer->Stop();
    cancel();
    if (out.reply) {
      clearStatus();
      recordNextAssistantTrainingContext(ctx_, cfg_, messages_, tools_);
      return {std::move(out.reply), Error()};
    }
    Error err = out.err;
    last_err = err;
    // Looks at the caller's context, not the attempt's child: a cancelled caller ends the call
    // here, while a cancellation by the window timer leaves ctx_ untouched and is recognised by
    // budget_hit further down.
    if (Error done = ctx_.Err()) return shown(done);
    if (!out.opened && finalOpenFailure(err)) return {std::nullopt, err};
    // Once output counts as shown, two failures may still be retried: invalid stream JSON, and a
    // rejected tool call that has not used its one retry.
    if (out.opened && out.partialOutput && !Is(err, provider::ErrInvalidStreamJSON) &&
        !(rejectedToolCall(err) && !catalogToolRetried_)) {
      return shown(err);
    }
    // The attempt's own error merely reflects the cancellation, so the last service failure is
    // reported in its place.
    if (budget_hit->load()) return shown(MakeError<providerRetryBudgetError>(lastServiceError_));
    if (const auto* api = As<provider::APIError>(err)) {
      log::Warn("model HTTP request failed", "status", api->StatusCode, "category", api->Category,
                "request_id", api->RequestID, "retry_after", api->RetryAfter);
    }
    if (temporaryProviderFailure(err)) {
      // The first temporary failure fixes the deadline; later ones update the reported error but
      // do not extend the time.
      if (!windowOpen()) recoveryDeadline_ = clock_.Now().Add(window_);
      lastServiceError_ = err;
    }
    std::chrono::nanoseconds wait{0};
    if (provider::IsUnreachable(err)) {
      // Leaving before the refund below keeps the last attempt counted. Starting from 1, six
      // unreachable attempts end at 2.
      if (unreachableRetries_ >= static_cast<int>(unreachableRetryBackoff.size())) break;
      requests_ = before;
      wait = unreachableRetryBackoff[unreachableRetries_];
      // Retry index 0 is the second attempt, hence the offset of two.
      const int shown_attempt = unreachableRetries_ + 2;
      ++unreachableRetries_;
      emitUnreachableRetryStatus(ctx_, shown_attempt, kUnreachableAttempts);
      retryStatusActive_ = true;
      log::Warn("LLM provider unreachable; retrying", "retry", unreachableRetries_, "backoff", wait,
                "error", err);
      chatLog(log_dir, "STATUS",
              Sprintf("LLM provider unreachable (%v); retrying %d/%d in %s...", err, shown_attempt,
                      kUnreachableAttempts, FormatDuration(wait)));
    } else {
      // attempt_no is the iteration's count, so a call entered with two requests spent has
      // attempt_no 3 and stops here after one failure, before a status or wait.
      if ((anthropic_ && As<provider::ProtocolError>(err) != nullptr) ||
          !isTransientLLMError(err) || attempt_no == kLoopRequestBudget) {
        break;
      }
      if (rejectedToolCall(err)) {
        if (catalogToolRetried_) break;
        catalogToolRetried_ = true;
      }
      wait = providerRetryDelay(err, attempt_no * kRetryDelayStep, clock_.Now());
      if (windowOpen()) {
        // A wait that reaches the deadline could not be followed by another attempt, so the call
        // ends now. With 120 seconds asked for and a 60-second window, nothing is slept.
        if (wait >= clock_.Until(*recoveryDeadline_)) {
          return shown(MakeError<providerRetryBudgetError>(lastServiceError_));
        }
      } else if (wait > kMaxUnboundedRetryWait) {
        wait = kMaxUnboundedRetryWait;
      }
      emitNetworkRetryStatus(ctx_, attempt_no + 1, kLoopRequestBudget);
      retryStatusActive_ = true;
      log::Warn("LLM chat transient failure; retrying", "attempt", attempt_no, "next_attempt",
                attempt_no + 1, "backoff", wait, "error", err);
      chatLog(log_dir, "STATUS",
              Sprintf("LLM request failed transiently (%v); retrying attempt %d/%d...", err,
                      attempt_no + 1, kLoopRequestBudget));
    }
    // Sleeps under the caller's context, so cancelling the call also ends the wait.
    if (Error done = clock_.Sleep(ctx_, wait)) return shown(done);
  }
  if (visible_.empty()) return {std::nullopt, last_err};
  return shown(last_err);
}

}  // namespace

Context WithLoopClock(const Context& ctx, const Clock& clock) {
  return WithValue(ctx, &kLoopClockKey, &clock);
}

const Clock& loopClock(const Context& ctx) {
  if (const auto* clock = ctx.ValueAs<const Clock*>(&kLoopClockKey); clock && *clock) {
    return **clock;
  }
  return RealClock();
}

ModelCallResult loopChatWithBudget(const Context& ctx, const LoopConfig& cfg,
                                   const std::vector<provider::Message>& messages,
                                   const std::vector<provider::Tool>& tools, int& requests) {
  Context call_ctx = ctx;
  // Without a session folder the key is empty and the context passes through unchanged.
  if (std::string key = promptCacheKey(cfg); !key.empty()) {
    call_ctx = provider::WithPromptCacheKey(ctx, key);
  }
  return ModelCall(call_ctx, cfg, messages, tools, requests).run();
}

ModelCallResult loopChat(const Context& ctx, const LoopConfig& cfg,
                         const std::vector<provider::Message>& messages,
                         const std::vector<provider::Tool>& tools) {
  int requests = 0;
  return loopChatWithBudget(ctx, cfg, messages, tools, requests);
}

std::string promptCacheKey(const LoopConfig& cfg) {
  if (!cfg.Session || cfg.Session->Dir().empty()) return "";
  const std::string digest = Sha256Hex(cfg.Session->Dir());
  return "quelt-" + digest.substr(0, 24);
}

// Compares delta with the front of pending byte by byte. With "Hello world." pending, "Hello " is
// swallowed and leaves "world."; "world. More" then matches six bytes and yields " More".
std::string replayFilter::filter(std::string_view delta) {
  if (pending.empty() || delta.empty()) return std::string(delta);
  size_t n = 0;
  while (n < delta.size() && n < pending.size() && delta[n] == pending[n]) ++n;
  if (n == delta.size()) {
    pending.erase(0, n);
    return "";
  }
  const bool used_up = n == pending.size();
  // Emptied for a divergence as well as for a full match, which makes later deltas take the early
  // return unchanged.
  pending.clear();
  // Back to the start of the character at n, so a shared lead byte is not split off.
  while (n > 0 && (static_cast<unsigned char>(delta[n]) & 0xC0) == 0x80) --n;
  if (used_up) return std::string(delta.substr(n));
  return "\n\n" + std::string(delta.substr(n));
}

bool rejectedToolCall(const Error& err) {
  return Is(err, provider::ErrIncompleteCatalogToolCall) || provider::IsRejectedToolCall(err);
}

// Content and thinking accumulate, while the other fields keep the latest non-empty value a chunk
// brought. The partial reply is returned beside an error too, since attempt() takes its usage.
std::pair<provider::Response, Error> consumeStream(
    provider::StreamReader& stream, const std::function<void(std::string_view)>& on_content,
    const std::function<void(std::string_view)>& on_reasoning) {
  provider::Response out;
  while (std::optional<provider::StreamChunk> chunk = stream.Next()) {
    if (!chunk->Content.empty()) {
      out.Content += chunk->Content;
      on_content(chunk->Content);
    }
    if (!chunk->Thinking.empty()) {
      out.Thinking += chunk->Thinking;
      on_reasoning(chunk->Thinking);
    }
    if (!chunk->ToolCalls.empty()) out.ToolCalls = std::move(chunk->ToolCalls);
    if (!chunk->FinishReason.empty()) out.FinishReason = std::move(chunk->FinishReason);
    if (chunk->Usage) out.Usage = std::move(chunk->Usage);
    // The raw message and its protocol are replaced together, so they come from the same chunk.
    if (!chunk->RawAssistant.empty()) {
      out.RawAssistant = std::move(chunk->RawAssistant);
      out.RawProtocol = std::move(chunk->RawProtocol);
    }
    if (!chunk->Extras.empty()) out.Extras = std::move(chunk->Extras);
  }
  return {std::move(out), stream.Err()};
}

void recordNextAssistantTrainingContext(const Context& ctx, const LoopConfig& cfg,
                                        const std::vector<provider::Message>& messages,
                                        const std::vector<provider::Tool>& tools) {
  if (!cfg.Session) return;
  session::TrainingContext tc;
  tc.Model = cfg.Model;
  tc.Temperature = cfg.Temperature;
  tc.MaxTokens = cfg.MaxTokens;
  tc.ReasoningEffort = provider::ReasoningEffortFromContext(ctx);
  tc.ContextManager = cfg.ContextManager ? cfg.ContextManager->Name() : "vanilla";
  for (const provider::Message& m : messages) {
    // The first system message supplies the prompt; later ones are ignored.
    if (m.Role != "system") continue;
    tc.SystemPrompt = m.TextContent();
    break;
  }
  tc.Tools = tools;
  if (Result<std::string> id = cfg.Session->SetNextAssistantTrainingContext(std::move(tc));
      !id.ok()) {
    log::Warn("failed to persist assistant training context", "agent", cfg.AgentName, "error",
              id.err());
  }
}

}  // namespace quelt::agent
