/*
 * Turns what a running loop reports into protocol events and hands each one to emit. The source
 * passed in decides the form: for a sub-agent the event is built with its id and type already
 * filled in, otherwise the main agent's event is used. Retry notices take a separate path through
 * one helper and do not depend on the source. Text arriving as a view is copied into the event,
 * because the event is queued and may outlive the caller's buffer.
 */
#include "agent/loop/loop_events.h"

#include <memory>

#include "agent/events/events.h"
#include "base/format.h"
#include "protocol/turn_events.h"

namespace quelt::agent {
namespace {

// Shared by both retry notices and the clearing one, so all three speak of the same status.
constexpr std::string_view kNetworkRetryKind = "network_retry";

// The sub-agent fields every sub-agent event carries.
template <class Event>
std::shared_ptr<Event> subAgentEvent(const LoopEventSource& src) {
  // The same id goes into both SubagentID and ID; the caller then adds only the fields of its own
  // event type.
  auto ev = std::make_shared<Event>();
  ev->SubagentID = src.SubAgentID;
  ev->ID = src.SubAgentID;
  ev->Agent = src.AgentType;
  return ev;
}

// With clear set, the message is empty and both counts are zero; otherwise the counts repeat the
// numbers already written in the message.
void emitStatus(const Context& ctx, std::string message, int64_t attempt, int64_t max_attempts,
                bool clear) {
  auto ev = std::make_shared<protocol::EventAgentStatus>();
  ev->Kind = std::string(kNetworkRetryKind);
  ev->Message = std::move(message);
  ev->Attempt = attempt;
  ev->MaxAttempts = max_attempts;
  ev->Clear = clear;
  emit(ctx, std::move(ev));
}

}  // namespace

void emitLoopDelta(const Context& ctx, const LoopEventSource& src, std::string_view delta) {
  if (src.IsSubAgent) {
    auto ev = subAgentEvent<protocol::EventSubagentDelta>(src);
    ev->Delta = std::string(delta);
    emit(ctx, std::move(ev));
    return;
  }
  auto ev = std::make_shared<protocol::EventAgentMessageDelta>();
  ev->Delta = std::string(delta);
  emit(ctx, std::move(ev));
}

void emitLoopReasoningDelta(const Context& ctx, const LoopEventSource& src,
                            std::string_view delta) {
  // Dropped before an event is made, so nothing reaches the queue.
  if (src.IsSubAgent) return;
  auto ev = std::make_shared<protocol::EventAgentReasoningDelta>();
  ev->Delta = std::string(delta);
  emit(ctx, std::move(ev));
}

void emitLoopToolCallBegin(const Context& ctx, const LoopEventSource& src, std::string_view call_id,
                           std::string_view tool_name, std::string_view input) {
  // Both forms carry the call id, which ties this event to the matching end event.
  if (src.IsSubAgent) {
    auto ev = subAgentEvent<protocol::EventSubagentToolCallBegin>(src);
    ev->CallID = std::string(call_id);
    ev->Name = std::string(tool_name);
    ev->Input = std::string(input);
    emit(ctx, std::move(ev));
    return;
  }
  auto ev = std::make_shared<protocol::EventToolCallBegin>();
  ev->CallID = std::string(call_id);
  ev->Name = std::string(tool_name);
  ev->Input = std::string(input);
  emit(ctx, std::move(ev));
}

void emitLoopToolCallEnd(const Context& ctx, const LoopEventSource& src, std::string_view call_id,
                         std::string_view tool_name, std::string_view output, bool is_error) {
  if (src.IsSubAgent) {
    auto ev = subAgentEvent<protocol::EventSubagentToolCallEnd>(src);
    ev->CallID = std::string(call_id);
    ev->Name = std::string(tool_name);
    ev->Output = std::string(output);
    // A failed call ends with the same event type as a successful one; only this flag tells them
    // apart.
    ev->IsError = is_error;
    emit(ctx, std::move(ev));
    return;
  }
  auto ev = std::make_shared<protocol::EventToolCallEnd>();
  ev->CallID = std::string(call_id);
  ev->Name = std::string(tool_name);
  ev->Output = std::string(output);
  ev->IsError = is_error;
  emit(ctx, std::move(ev));
}

void emitLoopToolCallOutputDelta(const Context& ctx, const LoopEventSource& src,
                                 std::string_view call_id, std::string_view delta) {
  if (src.IsSubAgent) {
    // Goes out as ordinary sub-agent text, so a receiver cannot tell it from reply text or trace
    // it to a call.
    emitLoopDelta(ctx, src, delta);
    return;
  }
  auto ev = std::make_shared<protocol::EventToolCallOutputDelta>();
  ev->CallID = std::string(call_id);
  ev->Delta = std::string(delta);
  emit(ctx, std::move(ev));
}

void emitNetworkRetryStatus(const Context& ctx, int64_t attempt, int64_t max_attempts) {
  // Attempt 2 of 5 puts "2/5" in the text and also 2 and 5 in the event's own fields.
  emitStatus(ctx, Sprintf("网络连接异常，正在重试 %d/%d…", attempt, max_attempts), attempt,
             max_attempts, false);
}

void emitUnreachableRetryStatus(const Context& ctx, int64_t attempt, int64_t max_attempts) {
  emitStatus(ctx, Sprintf("无法连接模型服务，正在重试 %d/%d…", attempt, max_attempts), attempt,
             max_attempts, false);
}

// Clear is what marks this event as the end of the notice, not the empty message.
void emitNetworkRetryStatusClear(const Context& ctx) { emitStatus(ctx, "", 0, 0, true); }

}  // namespace quelt::agent
