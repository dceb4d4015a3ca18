/*
 * Shrinks a long conversation by having a model condense its older messages into one memory text,
 * which then stands in for them in the list. Each OnIterationEnd asks due whether to act, logs the
 * token count and calls fold, which carries memory_ from one fold to the next so that later
 * prompts extend the earlier text. The CC variant first passes the list through
 * strategyMicrocompact, and everything after that step works on the reduced list. The caller's own
 * list is not modified.
 */
#include "agent/agentctx/memagent_strategy.h"

#include "agent/agentctx/strategy_text.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/agentctx/tool_pairs.h"
#include "base/format.h"
#include "base/log.h"

namespace quelt::agentctx {

using provider::Message;

namespace {

// The limit applies to one message, not to the prompt, which still grows with the number of folded
// messages.
constexpr int64_t kEventContentBytes = 2000;
constexpr std::string_view kCompressionNote =
    "memagent compression: iteration=%d, messages=%d, tokens=%d";

}  // namespace

// With a period of 3 the folds fall on iterations 2, 5 and 8. The 2 extra messages leave room for
// the system prompt and the memory message: a folded list of 1 + 1 + 20 = 22 is not due again
// until it has grown.
bool MemAgentFold::due(int64_t iteration, size_t size) const {
  return (iteration + 1) % compressEvery_ == 0 && static_cast<int64_t>(size) > windowSize_ + 2;
}

std::vector<Message> MemAgentFold::fold(const Context& ctx, const std::vector<Message>& messages,
                                        int64_t beforeTokens) {
  const bool has_system = !messages.empty() && messages.front().Role == "system";
  size_t older_start = has_system ? 1 : 0;
  // A memory message from an earlier fold is stepped over, so it is neither an event nor copied to
  // the output. Earlier memory reaches the prompt only through memory_.
  if (older_start < messages.size() &&
      messages[older_start].Content.starts_with(kAgentMemoryMarker)) {
    ++older_start;
  }
  // The boundary moves back when a plain cut would part tool results from their call, so the kept
  // window can exceed 20 messages. If it reaches older_start, nothing is left to fold and no model
  // call is made.
  const int64_t window_start =
      completeToolBoundary(messages, static_cast<int64_t>(messages.size()) - windowSize_);
  if (window_start <= static_cast<int64_t>(older_start)) return messages;

  std::string events;
  for (int64_t i = static_cast<int64_t>(older_start); i < window_start; ++i) {
    const Message& m = messages[i];
    events += "[" + m.Role;
    if (!m.Name.empty()) events += ":" + m.Name;
    events += "] " + cutWithEllipsis(m.Content, kEventContentBytes) + "\n";
  }
  std::string prompt;
  if (memory_.empty()) {
    prompt =
        "You are a memory compression agent. Compress these conversation events into a "
        "memory.\n\nEVENTS:\n" +
        events +
        "\nRules:\n1. Preserve all file paths, commands, and exact values\n2. Preserve "
        "current task goal and progress\n3. Preserve errors and their resolutions\n4. Stay "
        "under 2000 tokens\n\nMemory:";
  } else {
    prompt =
        "You are a memory compression agent. Update the current memory with new "
        "events.\n\nCURRENT MEMORY:\n" +
        memory_ + "\n\nNEW EVENTS:\n" + events +
        "\nRules:\n1. Preserve all file paths, commands, and exact values\n2. Preserve "
        "current task goal and progress\n3. Preserve errors and their resolutions\n4. Drop "
        "redundant or superseded information\n5. Stay under 2000 tokens\n\nUpdated memory:";
  }
  Message request;
  request.Role = "user";
  request.Content = std::move(prompt);
  Result<provider::Response> resp = strategySummary(ctx, deps_, {std::move(request)});
  // A failure is logged and not passed on: the caller gets the input list as a good result, and
  // memory_ keeps its last text for the next attempt.
  if (!resp.ok()) {
    log::Warn(cc_ ? "memagent_cc compression failed" : "memagent compression failed", "error",
              resp.err());
    return messages;
  }
  memory_ = resp->Content;
  std::vector<Message> out;
  out.reserve(1 + messages.size() - window_start + 1);
  if (has_system) out.push_back(messages.front());
  Message memory;
  memory.Role = "user";
  memory.Content = std::string(kAgentMemoryMarker) + "\n" + memory_;
  out.push_back(std::move(memory));
  out.insert(out.end(), messages.begin() + window_start, messages.end());
  log::Info(cc_ ? "memagent_cc compressed" : "memagent compressed", "before_msgs", messages.size(),
            "after_msgs", out.size(), "before_tokens", beforeTokens, "after_tokens",
            EstimateTokensForProvider(out, deps_.Provider.get()));
  return out;
}

Result<std::vector<Message>> MemAgentStrategy::OnIterationEnd(const Context& ctx,
                                                              const std::vector<Message>& messages,
                                                              int64_t iteration) {
  if (!due(iteration, messages.size())) return messages;
  const int64_t tokens = EstimateTokensForProvider(messages, deps_.Provider.get());
  log::Info("memagent compression", "iteration", iteration, "messages", messages.size(), "tokens",
            tokens);
  deps_.Log(std::string(kStrategyLogSection),
            Sprintf(kCompressionNote, iteration, messages.size(), tokens));
  return fold(ctx, messages, tokens);
}

Result<std::vector<Message>> MemAgentCCStrategy::OnIterationEnd(
    const Context& ctx, const std::vector<Message>& messages, int64_t iteration) {
  int64_t after_micro = 0;
  std::vector<Message> micro =
      strategyMicrocompact(messages, deps_, "memagent_cc", iteration, &after_micro);
  // From here on micro replaces messages, so the clearing is kept even when no fold is due or the
  // fold fails.
  if (!due(iteration, micro.size())) return micro;
  log::Info("memagent_cc compression", "iteration", iteration, "messages", micro.size(), "tokens",
            after_micro);
  deps_.Log(std::string(kStrategyLogSection),
            Sprintf(kCompressionNote, iteration, micro.size(), after_micro));
  return fold(ctx, micro, after_micro);
}

std::unique_ptr<MemAgentStrategy> NewMemAgentStrategy(const StrategyDeps& deps) {
  return std::make_unique<MemAgentStrategy>(deps);
}

std::unique_ptr<MemAgentCCStrategy> NewMemAgentCCStrategy(const StrategyDeps& deps) {
  return std::make_unique<MemAgentCCStrategy>(deps);
}

}  // namespace quelt::agentctx
