// Asking a model for a summary of conversation history.
//
// Every summary the context policy needs comes through here. The older part of a conversation is
// summarised either by repeating the loop's own next request word for word, tools included, with
// one checkpoint instruction appended (so the provider can reuse its cached prefix), or from a
// plain-text transcript in a fresh two-message request that is shortened when the provider finds
// it too long. chatSummaryWith is the one call wrapper: temperature 0.3 and up to three attempts
// with a short back-off for transient failures.
//
// Summary calls run in the caller's task; the only wait is the back-off, taken on the given clock
// and ended early by the context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agentctx {

// The request the loop is about to send, offered for a shared-prefix summary.
struct SummaryRequest {
  std::vector<provider::Message> messages;
  std::vector<provider::Tool> tools;
  bool ok = false;
};
// Answers with ok true only for the very history list (same storage and length) the request was
// built for; any other list, even an equal one, gets ok false.
using SummaryRequestBuilder =
    std::function<SummaryRequest(const std::vector<provider::Message>& history)>;

// Options of one compaction.
struct CompactOptions {
  std::string Workspace;  // folder under which the history log is written
  std::shared_ptr<provider::Provider> Provider;
  std::string Model;
  int64_t Threshold = 0;        // tokens; 0 or less means 80000
  bool NoSharedPrefix = false;  // summarise from a transcript only
};

// Output-token limits of the summaries.
inline constexpr int64_t kHistorySummaryMaxTokens = 8192;
inline constexpr int64_t kShortSummaryMaxTokens = 2048;
inline constexpr double kSummaryTemperature = 0.3;

// The section instructions shared by both ways of summarising.
extern const std::string_view kSummarySectionInstructions;
// The user message appended to the loop's request for a shared-prefix summary.
extern const std::string kSummaryCheckpointMessage;
inline constexpr std::string_view kTranscriptSummarySystemMessage =
    "You are a conversation summarizer for an AI agent that will continue the task from your "
    "summary. Do not continue the conversation and do not call tools; output only the summary.";
inline constexpr std::string_view kTranscriptTruncatedLine =
    "[earlier conversation truncated for compaction retry]\n";

// ctx with the builder attached; ctx itself when the builder is empty.
Context WithSummaryRequest(const Context& ctx, SummaryRequestBuilder builder);
// The attached builder, or nullptr.
const SummaryRequestBuilder* summaryRequestFrom(const Context& ctx);

// A summary of older, the part of full being compacted: by the shared prefix when allowed and the
// context's builder accepts full, else (or when that fails) from a transcript.
Result<std::string> requestSummary(const Context& ctx, const std::vector<provider::Message>& full,
                                   const std::vector<provider::Message>& older,
                                   const CompactOptions& opts, const Clock& clock = RealClock());

Result<std::string> sharedPrefixSummary(const Context& ctx, provider::Provider& provider,
                                        const std::vector<provider::Message>& messages,
                                        const std::vector<provider::Tool>& tools,
                                        const std::string& model, const Clock& clock = RealClock());

// At most four requests: the transcript loses its oldest fifth each time the provider finds it
// too long.
Result<std::string> transcriptSummary(const Context& ctx, provider::Provider& provider,
                                      const std::vector<provider::Message>& older,
                                      const std::string& model, const Clock& clock = RealClock());

// The plain-text transcript of a summary request; earlier summaries are kept as such.
std::string summaryTranscript(const std::vector<provider::Message>& messages, bool truncated);
// One line per message text and per tool call, cut on character boundaries; summary messages are
// skipped.
std::string formatMessagesForSummary(const std::vector<provider::Message>& messages);

// older without its oldest fifth (at least one message); a leading earlier summary stays.
std::vector<provider::Message> dropOldestForSummary(const std::vector<provider::Message>& older);
// The provider refused the request as longer than the model takes.
bool summaryRequestTooLong(const Error& err);

// One summary call: up to three attempts, 750 ms times the attempt number between them.
Result<provider::Response> chatSummaryWith(const Context& ctx, provider::Provider& provider,
                                           const std::vector<provider::Message>& messages,
                                           const std::string& model,
                                           const std::vector<provider::Tool>& tools,
                                           int64_t max_tokens, const Clock& clock = RealClock());
// chatSummaryWith without tools and with 2048 output tokens.
Result<provider::Response> chatSummary(const Context& ctx, provider::Provider& provider,
                                       const std::vector<provider::Message>& messages,
                                       const std::string& model, const Clock& clock = RealClock());

// A failure worth another attempt: rate limits, server errors, overloads, cut streams and
// transient network failures; never cancellation, credentials, quota, permission, an unknown
// model or an over-long conversation.
bool retryableSummaryError(const Error& err);

}  // namespace quelt::agentctx
