// History compaction: the older part of a conversation becomes one summary message, a recent
// tail stays verbatim, the user's latest requests and the files read and changed so far are
// carried into the summary, and a full copy of the conversation is written to disk first. When
// no summary can be had, old tool results are shortened instead.
//
// A leading system message is never summarised: it stays first, ahead of the summary.
//
// Everything runs on the caller's task; the only waits are the summary requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agentctx/summary_request.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agentctx {

struct CompactResult {
  std::vector<provider::Message> Messages;
  // Compaction ran (also when nothing could be removed); false only when the conversation was
  // under the threshold.
  bool Pruned = false;
  // The history log written for this compaction; "" when none was written.
  std::string LogFile;
  // Messages holds a new summary.
  bool Summarized = false;
  // Why no summary was made, unless the tail covered everything. Callers decide whether this
  // stops the turn.
  Error SummaryErr;
};

// "no history older than the kept tail"
extern const Error errNothingToSummarize;

inline constexpr std::string_view kPrunedToolResult = "[Result truncated - see memory logs]";

// Compacts when the provider's estimate of messages reaches threshold (0 or less: 80000);
// otherwise the messages come back unchanged with every flag false. Never fails: summary
// failures travel in SummaryErr.
Result<CompactResult> CompactMessagesWithThresholdContext(
    const Context& ctx, const std::vector<provider::Message>& messages, std::string_view workspace,
    std::shared_ptr<provider::Provider> provider, std::string_view model, int64_t threshold,
    const Clock& clock = RealClock());

// The full compaction: history log, summary of everything before a tail of 10 % of the
// threshold, pruned tool results when that fails.
CompactResult CompactHistory(const Context& ctx, const std::vector<provider::Message>& messages,
                             const CompactOptions& opts, const Clock& clock = RealClock());

// The light compaction of the mid-turn strategy: everything before the last 20 messages becomes a
// transcript summary; no history log, no threshold.
Result<std::vector<provider::Message>> compressOlderMessages(
    const Context& ctx, const std::vector<provider::Message>& messages,
    std::shared_ptr<provider::Provider> provider, std::string_view model,
    const Clock& clock = RealClock());

// Tool results longer than 200 bytes before the last 20 messages become a short marker.
std::vector<provider::Message> pruneOldToolResults(const std::vector<provider::Message>& messages);

// Where the tail of about tailTokens begins, moved back so no tool-call batch is split.
int64_t recentTailStart(const std::vector<provider::Message>& messages, int64_t tailTokens);

Result<std::vector<provider::Message>> summarizeBeforeTail(
    const Context& ctx, const std::vector<provider::Message>& messages, const CompactOptions& opts,
    int64_t tailTokens, const Clock& clock = RealClock());

// The summary message, up to three earlier user requests, then the tail.
std::vector<provider::Message> assembleCompacted(std::string_view summary,
                                                 const std::vector<provider::Message>& older,
                                                 const std::vector<provider::Message>& tail);
std::vector<provider::Message> compactUserRequests(const std::vector<provider::Message>& older);
std::string compactedFileLists(const std::vector<provider::Message>& older);
// (read paths, modified paths) a tool call names.
std::pair<std::vector<std::string>, std::vector<std::string>> toolCallFiles(
    std::string_view name, std::string_view arguments);
// The trimmed, non-blank lines between the last <tag> and the </tag> after it.
std::vector<std::string> taggedLines(std::string_view content, std::string_view tag);
// The last 40 distinct paths not in exclude, each at the place of its last mention, oldest first.
std::vector<std::string> recentUnique(const std::vector<std::string>& paths,
                                      const std::vector<std::string>& exclude);

// Writes the conversation as JSON lines to memory/logs/history_<local time>.jsonl under
// workspace (the current folder when empty). The file is created exclusively with mode 0600; a
// log of the same second gets a numbered name instead of replacing it.
// Returns the path (also of a partly written file) and the failure, if any.
std::pair<std::string, Error> writeHistoryLog(const std::vector<provider::Message>& messages,
                                              std::string_view workspace,
                                              const Clock& clock = RealClock());

}  // namespace quelt::agentctx
