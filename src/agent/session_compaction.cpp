/*
 * Handles a manual compaction request from admission to answer. dispatchCompactSession first
 * registers a run for the session, then opens the content session, takes provider and model from
 * one catalog snapshot and hands them to compactSessionNow. That function loads, estimates,
 * summarises and stores the history, and its result becomes the answering event. Registration has
 * to come before the history is read, because the summary later replaces that history as a whole.
 */
#include "agent/session_compaction.h"

#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/agentctx/history_compaction.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/logs/chat_log.h"
#include "agent/loop/tool_call_repair.h"
#include "agent/run/run_admission.h"
#include "agent/run/run_session_id.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "protocol/turn_events.h"

namespace quelt::agent {

using provider::Message;

namespace {
// Short histories gain nothing from a summary.
constexpr size_t kMinCompactableMessages = 20;
}  // namespace

Result<SessionCompaction> compactSessionNow(const Context& ctx, session::Session& session,
                                            std::shared_ptr<provider::Provider> provider,
                                            std::string_view model) {
  if (!provider || model.empty()) return errCompactUnavailable;
  if (Error err = session.EnsureHistory(ctx); err) return err;
  const std::vector<Message> messages = session.GetMessages(ctx);
  // Both estimates go through the same provider, so before and after are comparable. The unchanged
  // result repeats this figure for both fields.
  const int64_t before = agentctx::EstimateTokensForProvider(messages, provider.get());
  const SessionCompaction unchanged{before, before, false};
  if (messages.size() <= kMinCompactableMessages) return unchanged;

  agentctx::CompactResult result =
      agentctx::CompactHistory(ctx, messages,
                               agentctx::CompactOptions{.Workspace = session.Dir(),
                                                        .Provider = provider,
                                                        .Model = std::string(model),
                                                        .Threshold = before});
  if (result.SummaryErr) return Errorf("summary request failed: %w", result.SummaryErr);
  // Tool calls are normalized before measuring, so the second estimate describes exactly the
  // messages that would be stored.
  std::vector<Message> compacted = normalizeToolCallTranscript(std::move(result.Messages)).first;
  // The result is dropped when neither the message count nor the estimate fell. A history of 30
  // messages that stays at 30 but goes from 9000 to 7000 tokens is still stored.
  const int64_t after = agentctx::EstimateTokensForProvider(compacted, provider.get());
  // An unchanged or grown history is never stored.
  if (compacted.size() >= messages.size() && after >= before) return unchanged;
  if (Error err = session.ReplaceMessages(ctx, compacted); err) return err;
  return SessionCompaction{before, after, true};
}

std::pair<std::shared_ptr<inFlightTurn>, bool> Agent::tryRegisterInFlight(
    std::string_view session_id, std::function<void()> cancel) {
  Result<std::string> sid = canonicalRunSessionID(session_id);
  if (!sid.ok()) return {nullptr, false};
  RunAdmissionResult admitted = runAdmission_->admitRun(*sid, newRunID(), std::move(cancel), false);
  // An admission error, a missing owner and a duplicate all end as false, and the caller reports
  // each of them as a busy session.
  if (admitted.err || !admitted.owner || admitted.duplicate) return {nullptr, false};
  return {admitted.owner, true};
}

void Agent::dispatchCompactSession(const Context& submit_ctx, const protocol::OpCompactSession& op,
                                   const std::string& id) {
  if (runtimeProfile_ == kRuntimeProfileWeb) {
    answerError(id, "compact_unsupported", std::string(kCompactUnsupportedMessage));
    return;
  }
  Result<std::string> sid = canonicalRunSessionID(op.SessionID);
  if (!sid.ok()) {
    emitRunControlError(id, sid.err());
    return;
  }
  // The compaction outlives the submitter but not an interrupt of the session.
  auto [ctx, cancel] = WithCancel(WithoutCancel(submit_ctx));
  // The run receives its own copy of cancel, which is how an interrupt reaches the context used
  // below. On refusal no run holds it, so this function cancels the context itself.
  auto [owner, ok] = tryRegisterInFlight(*sid, cancel);
  if (!ok) {
    answerError(id, "session_busy", std::string(kCompactSessionBusyMessage));
    cancel();
    return;
  }
  // Scope exits run in reverse order: the content session declared further down is released first,
  // and the run finishes after that.
  ScopeExit end_run{[&, owner = owner, cancel = cancel] {
    runLifecycle_->finishRun(*sid, owner);
    cancel();
  }};

  Result<ContentSession> content = acquireContentSession(*sid);
  if (!content.ok()) {
    emitRunControlError(id, content.err());
    return;
  }
  ScopeExit release_session{[fn = content->release] {
    if (fn) fn();
  }};

  const providerRuntimeSnapshot execution = executionCatalogSnapshot(ctx);
  Result<SessionCompaction> done =
      compactSessionNow(ctx, *content->session, execution.provider, execution.model);
  if (!done.ok()) {
    answerError(id, "compact_failed", done.err().Message());
    return;
  }
  if (done->compacted) {
    chatLog(content->session->Dir(), "CONTEXT_COMPACT",
            Sprintf("Manual compaction: estimated tokens %d -> %d.", done->tokensBefore,
                    done->tokensAfter));
  }
  // An unchanged history is answered with this event too, with Compacted false and two equal token
  // counts.
  auto event = std::make_shared<protocol::EventSessionCompacted>();
  event->ID = id;
  event->SessionID = *sid;
  event->Compacted = done->compacted;
  event->TokensBefore = done->tokensBefore;
  event->TokensAfter = done->tokensAfter;
  answer(std::move(event));
}

}  // namespace quelt::agent
