/*
 * Keeps a conversation inside the context window by replacing its older part with a summary from
 * the model. After an iteration, OnIterationEnd first shrinks old tool output and estimates the
 * tokens; at or above the threshold it calls autoCompact, which sends the older messages as a
 * transcript and puts the reply in front of the untouched tail. The last summary and the failure
 * count live in the object between calls, so one instance has to serve one conversation. A failed
 * summary is not passed on as an error by OnIterationEnd; the shrunken messages are returned
 * instead.
 */
#include "agent/agentctx/claude_code_strategy.h"

#include <nlohmann/json.hpp>
#include <set>

#include "agent/agentctx/strategy_text.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/agentctx/tool_pairs.h"
#include "base/format.h"
#include "base/log.h"

namespace quelt::agentctx {

using provider::Message;

namespace {

constexpr int64_t kDefaultWindow = 200000;
// With the default window the threshold is 200000 - 15000 = 185000 tokens.
constexpr int64_t kThresholdOffset = 15000;
constexpr int64_t kBreakerFailures = 3;
// Counted in messages, and only a starting point, since the cut may move to suit tool calls.
constexpr int64_t kTail = 16;
constexpr int64_t kTranscriptContentBytes = 1500;

constexpr std::string_view kSummarizerSystem =
    "You are a conversation summarizer for an AI coding agent. Be concise but preserve actionable "
    "details. Output in the same language as the conversation.";
constexpr std::string_view kPreserveDrop =
    "Preserve: task goals, file paths written/read, commands run and outcomes, errors "
    "encountered, decisions made, current progress. Drop: redundant tool outputs, intermediate "
    "read_file contents, repeated attempts. Stay under 2000 tokens.";

// The set is ordered, so the same paths give the same text whatever order the calls came in.
std::string joinPaths(const std::set<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace

std::string extractPathArg(std::string_view arguments) {
  if (arguments.empty()) return "";
  // Parsing without exceptions lets broken arguments from the model count as having no path.
  nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return "";
  auto it = args.find("path");
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string extractContextRecovery(const std::vector<Message>& older,
                                   const std::vector<Message>& tail) {
  std::set<std::string> tail_paths;
  for (const Message& m : tail) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (std::string p = extractPathArg(call.Function.Arguments); !p.empty()) {
        tail_paths.insert(std::move(p));
      }
    }
  }
  std::set<std::string> written, read;
  // The tail's calls never qualify: every path they name is a tail path.
  for (const Message& m : older) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      std::string p = extractPathArg(call.Function.Arguments);
      // A path the tail still mentions needs no reminder, as those calls stay in the conversation.
      if (p.empty() || tail_paths.contains(p)) continue;
      const std::string& name = call.Function.Name;
      // Only the call is looked at, not its result, so a write that failed is listed as well.
      if (name == "edit_file" || name == "write_file") {
        written.insert(std::move(p));
      } else if (name == "read_file") {
        read.insert(std::move(p));
      }
    }
  }
  if (written.empty() && read.empty()) return "";
  // Writing outranks reading: a path that was read and later edited appears only under the written
  // files.
  for (const std::string& p : written) read.erase(p);
  std::string out = "[Context Recovery — files from compacted history]\n";
  if (!written.empty()) out += "Files written: " + joinPaths(written) + "\n";
  if (!read.empty()) out += "Files read: " + joinPaths(read) + "\n";
  return out;
}

// The window is read from the member because the parameter has been moved from by then; this
// relies on deps_ being declared before contextWindow_.
ClaudeCodeStrategy::ClaudeCodeStrategy(StrategyDeps deps)
    : deps_(std::move(deps)),
      contextWindow_(deps_.ContextWindow > 0 ? deps_.ContextWindow : kDefaultWindow) {}

std::unique_ptr<ClaudeCodeStrategy> NewClaudeCodeStrategy(const StrategyDeps& deps) {
  return std::make_unique<ClaudeCodeStrategy>(deps);
}

Result<std::vector<Message>> ClaudeCodeStrategy::autoCompact(const Context& ctx,
                                                             const std::vector<Message>& messages) {
  // Up to 17 messages, a system message and a full tail, leave nothing worth summarising.
  if (static_cast<int64_t>(messages.size()) <= kTail + 1) return messages;
  const bool has_system = messages.front().Role == "system";
  const int64_t start = has_system ? 1 : 0;
  // With 40 messages the proposed cut is index 24; completeToolBoundary has the final say on where
  // the tail begins.
  const int64_t tail_start =
      completeToolBoundary(messages, static_cast<int64_t>(messages.size()) - kTail);
  // The cut can end up at the start of the conversation, which leaves no older part.
  if (tail_start <= start) return messages;
  const std::vector<Message> older(messages.begin() + start, messages.begin() + tail_start);
  const std::vector<Message> tail(messages.begin() + tail_start, messages.end());

  std::string transcript;
  for (const Message& m : older) {
    // A named tool result is labelled with its tool, such as "[tool:read_file]"; other messages
    // carry just their role.
    std::string role = m.Role == "tool" && !m.Name.empty() ? "tool:" + m.Name : m.Role;
    transcript += Sprintf("[%s] %s\n", role, cutWithEllipsis(m.Content, kTranscriptContentBytes));
  }
  std::string prompt;
  // A later round asks for an update of the stored summary. The summary message already in the
  // conversation is cut to 1500 bytes in the transcript like any other, so the full text has to
  // come from prevSummary_.
  if (prevSummary_.empty()) {
    prompt =
        "Summarize this AI agent conversation. " + std::string(kPreserveDrop) + "\n\n" + transcript;
  } else {
    prompt = "Update the following conversation summary with new events.\n\nPREVIOUS SUMMARY:\n" +
             prevSummary_ + "\n\nNEW EVENTS:\n" + transcript + "\nProduce an updated summary. " +
             std::string(kPreserveDrop);
  }
  Message system;
  system.Role = "system";
  system.Content = std::string(kSummarizerSystem);
  Message user;
  user.Role = "user";
  user.Content = std::move(prompt);
  Result<provider::Response> resp = strategySummary(ctx, deps_, {std::move(system), user});
  // Returning before the assignment below keeps the previous summary intact for the next attempt.
  if (!resp.ok()) return Errorf("claude-code-legacy summarize: %w", resp.err());
  prevSummary_ = resp->Content;

  std::string content = std::string(kClaudeCodeSummaryMarker) + "\n" + resp->Content;
  // The file list is added only to the message and not to prevSummary_, so it covers just the
  // calls summarised in this round.
  if (std::string recovery = extractContextRecovery(older, tail); !recovery.empty()) {
    content += "\n\n" + recovery;
  }
  std::vector<Message> out;
  out.reserve(tail.size() + 2);
  if (has_system) out.push_back(messages.front());
  Message summary;
  summary.Role = "user";
  summary.Content = std::move(content);
  out.push_back(std::move(summary));
  out.insert(out.end(), tail.begin(), tail.end());
  // Removing the older part can separate calls from their results, so the pairs are repaired last,
  // on the assembled list.
  return fixOrphanPairsInMessages(out);
}

Result<std::vector<Message>> ClaudeCodeStrategy::OnIterationEnd(
    const Context& ctx, const std::vector<Message>& messages, int64_t iteration) {
  int64_t after_micro = 0;
  std::vector<Message> micro =
      strategyMicrocompact(messages, deps_, "claude-code-legacy", iteration, &after_micro);
  const int64_t threshold = contextWindow_ - kThresholdOffset;
  // The estimate is taken after the shrinking, so a conversation that this alone brings below the
  // threshold costs no model call.
  if (after_micro < threshold) return micro;
  // Once three failures are reached the count stays there, because only an effective summary
  // resets it and none is attempted any more; from then on this object only shrinks tool output.
  if (consecutiveFailures_ >= kBreakerFailures) {
    log::Warn("claude-code-legacy circuit breaker: skipping compact after consecutive failures",
              "failures", consecutiveFailures_);
    return micro;
  }
  log::Info("claude-code-legacy auto-compact triggered", "iteration", iteration, "tokens",
            after_micro, "threshold", threshold);
  deps_.Log(std::string(kStrategyLogSection),
            Sprintf("auto-compact triggered: tokens=%d, threshold=%d", after_micro, threshold));
  Result<std::vector<Message>> compacted = autoCompact(ctx, micro);
  if (!compacted.ok()) {
    log::Warn("claude-code-legacy auto-compact failed", "error", compacted.err());
    ++consecutiveFailures_;
    return micro;
  }
  const int64_t after_compact = EstimateTokensForProvider(*compacted, deps_.Provider.get());
  // A small window can make the threshold zero or negative, so an estimate of 0 can get here and
  // must not be divided by.
  const double reduction = after_micro > 0 ? static_cast<double>(after_micro - after_compact) /
                                                 static_cast<double>(after_micro)
                                           : 0.0;
  // Going from 190000 to 175000 tokens saves about 8 percent and counts as a failure, while 57000
  // would save 70 percent and clear the count. An unchanged conversation saves nothing and counts
  // too. The compacted messages are returned in either case.
  if (reduction < 0.1) {
    ++consecutiveFailures_;
    log::Info("claude-code-legacy auto-compact ineffective", "reduction",
              reductionPercent(reduction), "failures", consecutiveFailures_);
  } else {
    consecutiveFailures_ = 0;
  }
  log::Info("claude-code-legacy auto-compact done", "before", after_micro, "after", after_compact,
            "reduction", reductionPercent(reduction));
  return compacted;
}

}  // namespace quelt::agentctx
