/*
 * Runs the loop's emit functions and compares the exact JSON they put on a turn's event queue.
 * Each emitter takes a context, which carries the queue and perhaps an operation id, and most also
 * take a source that says whether the loop belongs to a sub-agent; that choice decides the event
 * type and the extra agent fields. The table runs its calls once per kind of source, and two
 * smaller tests check the id used without an operation and the retry status texts.
 */
#include "agent/loop/loop_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "base/chan.h"
#include "protocol/protocol.h"

namespace quelt::agent {
namespace {

// The JSON of every event a call emits on a turn context with the operation id "op-1".
std::vector<std::string> Emitted(const std::function<void(const Context&)>& call) {
  // The call runs to its end before the drain starts, so the capacity must hold all events of one
  // call; the drain then stops at the first empty TryRecv.
  Chan<MutableEventPtr> queue(16);
  call(ContextWithChatEvents(ContextWithOpID(Background(), "op-1"), queue));
  std::vector<std::string> out;
  while (std::optional<MutableEventPtr> ev = queue.TryRecv()) {
    Result<std::string> data = protocol::MarshalEvent(ev->get());
    EXPECT_TRUE(data.ok());
    out.push_back(data.ok() ? *data : "");
  }
  return out;
}

// Passed where a LoopEventSource is expected, so the tests also depend on that implicit conversion
// from a config with these three fields.
struct Config {
  bool IsSubAgent = false;
  std::string SubAgentID;
  std::string AgentType;
};

TEST(LoopEventsTest, MainAndSubAgentForms) {
  const Config main;
  const Config sub{true, "sa-7", "explore"};
  struct Case {
    const char* name;
    std::function<void(const Context&, const LoopEventSource&)> call;
    // Whole lists are compared, so an empty list asserts that nothing is emitted, as for reasoning
    // from a sub-agent.
    std::vector<std::string> main, sub;
  };
  // The "end ok" row shows that an empty name and a false error flag are left out of the JSON; the
  // "output" row shows a sub-agent's tool output sent as an ordinary subagent_delta, without its
  // call id.
  const std::vector<Case> cases = {
      {"delta",
       [](auto& ctx, auto& src) { emitLoopDelta(ctx, src, "hi \"x\""); },
       {R"({"delta":"hi \"x\"","id":"op-1","type":"agent_message_delta"})"},
       {R"({"agent":"explore","delta":"hi \"x\"","id":"op-1","subagent_id":"sa-7","type":"subagent_delta"})"}},
      {"reasoning",
       [](auto& ctx, auto& src) { emitLoopReasoningDelta(ctx, src, "hmm"); },
       {R"({"delta":"hmm","id":"op-1","type":"agent_reasoning_delta"})"},
       {}},
      {"begin",
       [](auto& ctx, auto& src) { emitLoopToolCallBegin(ctx, src, "c1", "exec", "{}"); },
       {R"({"call_id":"c1","id":"op-1","input":"{}","name":"exec","type":"tool_call_begin"})"},
       {R"({"agent":"explore","call_id":"c1","id":"op-1","input":"{}","name":"exec","subagent_id":"sa-7","type":"subagent_tool_call_begin"})"}},
      {"end",
       [](auto& ctx, auto& src) { emitLoopToolCallEnd(ctx, src, "c1", "exec", "out", true); },
       {R"({"call_id":"c1","id":"op-1","is_error":true,"name":"exec","output":"out","type":"tool_call_end"})"},
       {R"({"agent":"explore","call_id":"c1","id":"op-1","is_error":true,"name":"exec","output":"out","subagent_id":"sa-7","type":"subagent_tool_call_end"})"}},
      {"end ok",
       [](auto& ctx, auto& src) { emitLoopToolCallEnd(ctx, src, "c2", "", "ok", false); },
       {R"({"call_id":"c2","id":"op-1","output":"ok","type":"tool_call_end"})"},
       {R"({"agent":"explore","call_id":"c2","id":"op-1","output":"ok","subagent_id":"sa-7","type":"subagent_tool_call_end"})"}},
      {"output",
       [](auto& ctx, auto& src) { emitLoopToolCallOutputDelta(ctx, src, "c1", "line\n"); },
       {R"({"call_id":"c1","delta":"line\n","id":"op-1","type":"tool_call_output_delta"})"},
       {R"({"agent":"explore","delta":"line\n","id":"op-1","subagent_id":"sa-7","type":"subagent_delta"})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Emitted([&](const Context& ctx) { c.call(ctx, main); }), c.main) << c.name;
    EXPECT_EQ(Emitted([&](const Context& ctx) { c.call(ctx, sub); }), c.sub) << c.name;
  }
}

TEST(LoopEventsTest, SubAgentEventsCarryTheSubAgentIDWithoutAnOperation) {
  Chan<MutableEventPtr> queue(4);
  emitLoopDelta(ContextWithChatEvents(Background(), queue), Config{true, "sa-7", "explore"}, "x");
  std::optional<MutableEventPtr> ev = queue.TryRecv();
  ASSERT_TRUE(ev.has_value());
  // With no operation id in the context, id falls back to the sub-agent id, so both fields read
  // sa-7.
  EXPECT_EQ(
      *protocol::MarshalEvent(ev->get()),
      R"({"agent":"explore","delta":"x","id":"sa-7","subagent_id":"sa-7","type":"subagent_delta"})");
}

TEST(LoopEventsTest, RetryStatus) {
  EXPECT_EQ(
      Emitted([](const Context& ctx) {
        emitNetworkRetryStatus(ctx, 2, 3);
        emitUnreachableRetryStatus(ctx, 6, 6);
        // The clear event carries no attempt numbers, and its message is present but empty.
        emitNetworkRetryStatusClear(ctx);
      }),
      (std::vector<std::string>{
          R"({"attempt":2,"id":"op-1","kind":"network_retry","max_attempts":3,"message":"网络连接异常，正在重试 2/3…","type":"agent_status"})",
          R"({"attempt":6,"id":"op-1","kind":"network_retry","max_attempts":6,"message":"无法连接模型服务，正在重试 6/6…","type":"agent_status"})",
          R"({"clear":true,"id":"op-1","kind":"network_retry","message":"","type":"agent_status"})"}));
}

}  // namespace
}  // namespace quelt::agent
