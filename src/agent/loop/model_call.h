// One model request of a loop iteration, streamed and retried under fixed limits.
//
// loopChatWithBudget always streams. It shows reply text as it arrives (tool-call markup cut out)
// and reasoning, and retries failures: at most three requests per loop iteration (the caller's
// counter, shared with the iteration's follow-up calls), a schedule of its own for a provider
// that cannot be reached, and a recovery window that bounds how long an overloaded service is
// waited for. Text a retry repeats is not shown twice. On failure it hands back what the user has
// already seen, so the loop can store it as partial content.
//
// A call runs on the loop's task; the stream's callbacks run there too. Only the recovery timer
// runs elsewhere (the clock's timer task), and it only sets an atomic flag and cancels the
// attempt. Times come from the clock the context carries (RealClock() when none), so tests drive
// waits and the window on fake time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/loop/loop_config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agent {

// Fails a call made after the iteration's three requests were spent; nothing is sent.
inline const Error& ErrLLMRequestBudgetExhausted =
    *new Error(NewError("LLM request budget exhausted"));

// Requests one loop iteration may make.
inline constexpr int kLoopRequestBudget = 3;
// The longest wait a Retry-After may impose while no recovery window bounds it, so a far-off
// HTTP date cannot stall a turn.
inline constexpr std::chrono::seconds kMaxUnboundedRetryWait{60};

// A child context whose model calls take their times from clock, which must outlive it.
Context WithLoopClock(const Context& ctx, const Clock& clock);
// The clock of the context's model calls: the one WithLoopClock put there, else RealClock().
const Clock& loopClock(const Context& ctx);

// What a model call hands back: the reply (absent when the budget was spent, the stream could not
// be opened for an authentication, quota, permission or missing-model failure, or the attempts
// ran out with nothing shown; otherwise on failure its only content is the text shown, with the
// failed stream's usage) and the error.
using ModelCallResult = std::pair<std::optional<provider::Response>, Error>;

// One model request with its retries; requests is the iteration's counter, raised per request.
ModelCallResult loopChatWithBudget(const Context& ctx, const LoopConfig& cfg,
                                   const std::vector<provider::Message>& messages,
                                   const std::vector<provider::Tool>& tools, int& requests);
// The same with a counter of its own (the loop's final call without tools).
ModelCallResult loopChat(const Context& ctx, const LoopConfig& cfg,
                         const std::vector<provider::Message>& messages,
                         const std::vector<provider::Tool>& tools);

// "quelt-" and 24 hex digits of the SHA-256 of the session folder; "" without a session folder.
std::string promptCacheKey(const LoopConfig& cfg);

// Keeps a retried stream from showing again the text an earlier attempt already showed.
struct replayFilter {
  // The part of the earlier text a repeated stream has not reproduced yet.
  std::string pending;
  // The part of delta to show: nothing while it repeats pending; once it diverges, the rest after
  // a blank line (or as it is when pending was used up), and every later delta unchanged.
  std::string filter(std::string_view delta);
};

// A tool call the provider layer could not assemble, or one the gateway rejected.
bool rejectedToolCall(const Error& err);

// Reads a stream to its end on the calling task: content and reasoning callbacks for every
// non-empty piece in arrival order, then the assembled reply and the stream's error.
std::pair<provider::Response, Error> consumeStream(
    provider::StreamReader& stream, const std::function<void(std::string_view)>& on_content,
    const std::function<void(std::string_view)>& on_reasoning);

// Stores how the reply was requested with the session (nothing without one); a failure is only
// logged.
void recordNextAssistantTrainingContext(const Context& ctx, const LoopConfig& cfg,
                                        const std::vector<provider::Message>& messages,
                                        const std::vector<provider::Tool>& tools);

}  // namespace quelt::agent
