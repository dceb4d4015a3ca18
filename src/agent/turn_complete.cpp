/*
 * Fills turn-complete events; for a loop's turn it starts from an empty one and lays the result,
 * then the error, then the usage over it, so later steps can replace earlier values.
 */
#include "agent/turn_complete.h"

#include "agent/run/run_execution.h"

namespace quelt::agent {

std::shared_ptr<protocol::EventTurnComplete> NewTurnComplete(std::string id, std::string reason,
                                                             std::string final_text) {
  auto done = std::make_shared<protocol::EventTurnComplete>();
  done->ID = std::move(id);
  done->Reason = std::move(reason);
  done->FinalText = std::move(final_text);
  return done;
}

std::shared_ptr<protocol::EventTurnComplete> LoopTurnComplete(
    const Context& ctx, session::Session& session, const std::string& model,
    const std::optional<LoopResult>& result, const Error& loop_err) {
  std::shared_ptr<protocol::EventTurnComplete> done = NewTurnComplete("", "");
  if (result) {
    done->FinalText = result->Content;
    done->Outcome = result->Outcome;
    done->ProviderStopReason = result->ProviderStopReason;
  }
  // The error is tested before the context, so a loop that returned none is not reported as
  // cancelled even if ctx has ended since.
  if (!loop_err) {
    if (result) done->CompletedAt = result->PersistedReplyTime;
  } else if (ctx.Err()) {
    done->Reason = "cancelled";
    // Replaces an outcome the result gave, unlike the error branch below.
    done->Outcome = "cancelled";
  } else {
    done->Reason = "error";
    if (done->Outcome.empty()) done->Outcome = "error";
  }
  // Usage of a run whose model selection changed meanwhile belongs to no selection shown.
  if (result && runUsageMatchesCurrentSelection(ctx, session, model)) done->Usage = result->Usage;
  return done;
}

}  // namespace quelt::agent
