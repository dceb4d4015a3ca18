/*
 * Shrinks a conversation in two stages after an iteration. Bulky tool results ahead of the tail
 * are first replaced by short digests, and if the token estimate is still at or over the
 * threshold, the model condenses what precedes the tail into one message. The previous summary and
 * the count of ineffective attempts carry over between calls, so one object has to serve the whole
 * run. A failed summary request still yields the digested list.
 */
#include "agent/agentctx/hermes_strategy.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "agent/agentctx/strategy_text.h"
#include "agent/agentctx/summary_content.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/agentctx/tool_pairs.h"
#include "base/format.h"
#include "base/log.h"

namespace quelt::agentctx {

using provider::Message;

namespace {

// The comparison is strict: a 200-byte result stays whole, a 201-byte one is digested.
constexpr size_t kDigestibleBytes = 200;
constexpr int64_t kCommandBytes = 80;
constexpr int64_t kTranscriptContentBytes = 2000;
constexpr int64_t kMaxIneffective = 2;

// Arguments that are not an object, a missing key and a non-string value all give the empty
// string, so a digest can be built from malformed arguments.
std::string argString(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string digestToolResult(std::string_view name, std::string_view arguments,
                             std::string_view content) {
  // Counts newlines plus one: "a\nb\nc" gives 3, empty content gives 1, and a trailing newline
  // adds one.
  const int64_t lines = std::count(content.begin(), content.end(), '\n') + 1;
  const int64_t size = static_cast<int64_t>(content.size());
  // With exceptions turned off, unparsable text gives a discarded value, which argString treats as
  // having no keys.
  const nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
  if (name == "exec") {
    std::string command = cutWithEllipsis(argString(args, "command"), kCommandBytes);
    if (content.find("[Command timed out]") != std::string_view::npos) {
      return Sprintf("[exec] ran `%s` → timed out (%d lines)", command, lines);
    }
    return Sprintf("[exec] ran `%s` → %d lines output", command, lines);
  }
  if (name == "list_dir") {
    std::string path = argString(args, "path");
    return Sprintf("[list_dir] listed %s → %d entries", path.empty() ? "." : path, lines);
  }
  if (name == "read_file") {
    return Sprintf("[read_file] read %s (%d chars, %d lines)", argString(args, "path"), size,
                   lines);
  }
  if (name == "web_fetch") return Sprintf("[web_fetch] fetched %d chars", size);
  if (name == "web_search") return Sprintf("[web_search] %d chars of results", size);
  if (name == "write_file") return std::string(content);
  return Sprintf("[%s] %d chars output", name, size);
}

std::vector<Message> HermesStrategy::digestOldToolResults(
    const std::vector<Message>& messages) const {
  // With 24 messages and a tail of 20 the cutoff is 4, so indexes 0 to 3 are candidates; with 20
  // or fewer nothing is.
  const int64_t cutoff = static_cast<int64_t>(messages.size()) - tailSize_;
  if (cutoff <= 0) return messages;
  // A tool result does not carry its call's arguments, so they are collected by call ID first. If
  // an ID repeats, the last call before the cutoff wins.
  std::unordered_map<std::string, std::string> arguments;
  for (int64_t i = 0; i < cutoff; ++i) {
    for (const provider::ToolCall& call : messages[i].ToolCalls) {
      arguments[call.ID] = call.Function.Arguments;
    }
  }
  std::vector<Message> out = messages;
  for (int64_t i = 0; i < cutoff; ++i) {
    const Message& m = out[i];
    if (m.Role != "tool" || m.Content.size() <= kDigestibleBytes) continue;
    auto it = arguments.find(m.ToolCallID);
    // Built from an empty message, so fields not copied here, such as ContentParts and Timestamp,
    // are dropped. The call ID must be kept, because it ties the result to its call.
    Message digest;
    digest.Role = "tool";
    digest.Content =
        digestToolResult(m.Name, it == arguments.end() ? std::string() : it->second, m.Content);
    digest.ToolCallID = m.ToolCallID;
    digest.Name = m.Name;
    digest.ToolResultError = m.ToolResultError;
    out[i] = std::move(digest);
  }
  return out;
}

Result<std::vector<Message>> HermesStrategy::iterativeSummarize(
    const Context& ctx, const std::vector<Message>& messages) {
  if (static_cast<int64_t>(messages.size()) <= tailSize_ + 1) return messages;
  const bool has_system = messages.front().Role == "system";
  const int64_t start = has_system ? 1 : 0;
  // The plain cut at size minus 20 goes through completeToolBoundary, so the kept tail may not be
  // exactly 20 messages long. If nothing is left between a system message and the tail, no request
  // is made.
  const int64_t tail_start =
      completeToolBoundary(messages, static_cast<int64_t>(messages.size()) - tailSize_);
  if (tail_start <= start) return messages;
  std::string transcript;
  // The transcript takes role and text, not the tool calls; a call's arguments show up just where
  // a digest quotes them.
  for (int64_t i = start; i < tail_start; ++i) {
    transcript += Sprintf("[%s] %s\n", messages[i].Role,
                          cutWithEllipsis(messages[i].Content, kTranscriptContentBytes));
  }
  std::string prompt;
  if (prevSummary_.empty()) {
    prompt =
        "Summarize this conversation, preserving: task goals, file paths, commands run, "
        "errors encountered, decisions made. Stay under 2000 tokens.\n\n" +
        transcript;
  } else {
    prompt = "Update the following conversation summary with new events.\n\nPREVIOUS SUMMARY:\n" +
             prevSummary_ + "\n\nNEW EVENTS:\n" + transcript +
             "\nProduce an updated summary preserving: task goals, file paths, commands run, "
             "errors encountered, decisions made. Stay under 2000 tokens.";
  }
  Message system;
  system.Role = "system";
  system.Content = std::string(kCodingSummarizerSystem);
  Message user;
  user.Role = "user";
  user.Content = std::move(prompt);
  Result<provider::Response> resp = strategySummary(ctx, deps_, {std::move(system), user});
  // Returning before prevSummary_ is assigned keeps the earlier summary for the next attempt.
  if (!resp.ok()) return Errorf("hermes summarize: %w", resp.err());
  prevSummary_ = resp->Content;
  std::vector<Message> out;
  // Room for the tail plus the system message and the summary.
  out.reserve(messages.size() - tail_start + 2);
  if (has_system) out.push_back(messages.front());
  Message summary;
  summary.Role = "user";
  summary.Content = std::string(kConversationSummaryMarker) + "\n" + resp->Content;
  out.push_back(std::move(summary));
  out.insert(out.end(), messages.begin() + tail_start, messages.end());
  return out;
}

Result<std::vector<Message>> HermesStrategy::OnIterationEnd(const Context& ctx,
                                                            const std::vector<Message>& messages,
                                                            int64_t iteration) {
  std::vector<Message> list =
      static_cast<int64_t>(messages.size()) > tailSize_ ? digestOldToolResults(messages) : messages;
  const int64_t tokens = EstimateTokensForProvider(list, deps_.Provider.get());
  // Both exits return the digested list, so digesting goes on after summarising has stopped.
  if (tokens < threshold_ || ineffectiveCount_ >= kMaxIneffective) return list;
  log::Info("hermes compression triggered", "iteration", iteration, "tokens", tokens);
  deps_.Log(std::string(kStrategyLogSection),
            Sprintf("hermes compression: tokens=%d, threshold=%d", tokens, threshold_));
  Result<std::vector<Message>> summarized = iterativeSummarize(ctx, list);
  if (!summarized.ok()) {
    log::Warn("hermes summary failed", "error", summarized.err());
    return list;
  }
  const int64_t new_tokens = EstimateTokensForProvider(*summarized, deps_.Provider.get());
  // Going from 100000 to 95000 tokens gives 0.05 and counts as ineffective; 85000 gives 0.15 and
  // resets the count. A list returned unchanged gives 0 and counts too. The threshold check above
  // keeps the divisor from being zero.
  const double reduction = static_cast<double>(tokens - new_tokens) / static_cast<double>(tokens);
  if (reduction < 0.1) {
    ++ineffectiveCount_;
    log::Info("hermes compression ineffective", "reduction", reductionPercent(reduction));
  } else {
    // The count covers consecutive attempts. Once it reaches kMaxIneffective the early return
    // above keeps this line from running, so the stop lasts as long as the object.
    ineffectiveCount_ = 0;
  }
  // Runs after the estimate, so the measured reduction does not include what the repair changes.
  std::vector<Message> repaired = fixOrphanPairsInMessages(*summarized);
  log::Info("hermes compression done", "before_tokens", tokens, "after_tokens", new_tokens);
  return repaired;
}

std::unique_ptr<HermesStrategy> NewHermesStrategy(const StrategyDeps& deps) {
  return std::make_unique<HermesStrategy>(deps);
}

}  // namespace quelt::agentctx
