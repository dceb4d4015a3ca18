// The few functions through which a turn loop reports what the user sees while it runs: reply
// text, reasoning, the steps of tool calls and the retry status of a model call.
//
// Every emitter sends one event through emit (events.h), which stamps the operation id and queues
// it on the turn's event queue. A loop that runs a sub-agent sends the sub-agent forms instead:
// they carry the sub-agent's id and type so the parent's front end can tell the runs apart, and a
// sub-agent's reasoning is not shown at all.
//
// The emitters hold no state; they run on whichever task reports (the loop's, or a tool's task
// for streamed tool output).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"

namespace quelt::agent {

// Whom a loop's events speak for. Built from a loop configuration (anything with IsSubAgent,
// SubAgentID and AgentType), so callers pass their configuration as it is.
struct LoopEventSource {
  bool IsSubAgent = false;
  std::string SubAgentID;
  std::string AgentType;

  LoopEventSource() = default;
  LoopEventSource(bool is_sub_agent, std::string sub_agent_id, std::string agent_type)
      : IsSubAgent(is_sub_agent),
        SubAgentID(std::move(sub_agent_id)),
        AgentType(std::move(agent_type)) {}
  template <class Config>
  LoopEventSource(const Config& cfg)  // NOLINT(google-explicit-constructor): passed as a config
      : LoopEventSource(cfg.IsSubAgent, cfg.SubAgentID, cfg.AgentType) {}
};

// Reply text: "agent_message_delta", or "subagent_delta" for a sub-agent.
void emitLoopDelta(const Context& ctx, const LoopEventSource& src, std::string_view delta);
// Reasoning text: "agent_reasoning_delta"; nothing for a sub-agent.
void emitLoopReasoningDelta(const Context& ctx, const LoopEventSource& src, std::string_view delta);
// A tool call starts: "tool_call_begin" or "subagent_tool_call_begin".
void emitLoopToolCallBegin(const Context& ctx, const LoopEventSource& src, std::string_view call_id,
                           std::string_view tool_name, std::string_view input);
// A tool call ended: "tool_call_end" or "subagent_tool_call_end".
void emitLoopToolCallEnd(const Context& ctx, const LoopEventSource& src, std::string_view call_id,
                         std::string_view tool_name, std::string_view output, bool is_error);
// Live output of a running tool call: "tool_call_output_delta"; a sub-agent's output goes out as
// "subagent_delta", without the call id.
void emitLoopToolCallOutputDelta(const Context& ctx, const LoopEventSource& src,
                                 std::string_view call_id, std::string_view delta);

// The "network_retry" status of a model call: a transient failure is being retried (attempt of
// max), the provider cannot be reached and is being retried, or the status is cleared. The texts
// are deliberately not localised.
void emitNetworkRetryStatus(const Context& ctx, int64_t attempt, int64_t max_attempts);
void emitUnreachableRetryStatus(const Context& ctx, int64_t attempt, int64_t max_attempts);
void emitNetworkRetryStatusClear(const Context& ctx);

}  // namespace quelt::agent
