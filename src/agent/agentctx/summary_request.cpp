/*
 * Turns conversation history into a model-written summary. requestSummary first tries the loop's
 * own request, obtained from a builder carried in the context, through sharedPrefixSummary; when
 * that is barred, refused or fails, transcriptSummary renders the older messages as text and
 * shortens them while the provider calls them too long. Both send through chatSummaryWith, which
 * retries transient failures, so the two error classifiers divide the work: retryableSummaryError
 * decides whether to repeat a request and summaryRequestTooLong whether to shrink it. The code
 * keeps no mutable state between calls.
 */
#include "agent/agentctx/summary_request.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "agent/agentctx/summary_content.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloudnet/network_error.h"
#include "provider/anthropic_stream.h"
#include "provider/api_error.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {

using provider::Message;
using provider::Response;

const std::string_view kSummarySectionInstructions =
    "Write the summary with exactly these sections, as terse bullets (\"(none)\" when empty):\n"
    "## User requests and intent\n"
    "Every deliverable, count, field and constraint the user asked for, close to their wording, "
    "with later corrections.\n"
    "## Files and artifacts\n"
    "Exact paths created, modified or relied on, and what each holds.\n"
    "## Completed work\n"
    "Only verified results (tool output, checks run); mark anything merely planned or attempted "
    "as such.\n"
    "## Errors and failed checks\n"
    "Exact error messages and failed checks, and how each was resolved or left open.\n"
    "## Pending work\n"
    "Unfinished and unresolved requirements. An assistant's fallback or placeholder is not the "
    "user's permission to reduce scope.\n"
    "## Current state and next step\n"
    "What was in progress at the end and the next concrete step.\n"
    "\n"
    "Preserve exact file paths, commands, identifiers, numbers and error text. Do not invent "
    "counts or claim an unperformed lookup succeeded.";

const std::string kSummaryCheckpointMessage =
    "[Context checkpoint] The conversation above has reached the context limit and will be "
    "replaced by your summary. The most recent messages stay visible after the summary, but "
    "summarize the whole conversation. Respond with TEXT ONLY. Do not call any tools and do not "
    "continue the task.\n\n" +
    std::string(kSummarySectionInstructions);

namespace {

// The key of the summary request builder in a context.
const char kSummaryRequestKey = 0;

// Counts calls, the first included, so there are at most two waits: 750 ms and 1500 ms.
constexpr int kSummaryAttempts = 3;
// Counts the retries after the first request, unlike kSummaryAttempts; each shortened request gets
// its own set of attempts.
constexpr int kTranscriptShortenings = 3;
constexpr std::chrono::milliseconds kSummaryBackoffStep{750};
constexpr int64_t kTranscriptContentBytes = 2000;
constexpr int64_t kTranscriptArgumentBytes = 1000;

// s cut to n bytes on a character boundary, with "..." when something was cut.
std::string CutForTranscript(std::string_view s, int64_t n) {
  if (static_cast<int64_t>(s.size()) <= n) return std::string(s);
  return textutil::PrefixBytes(s, n) + "...";
}

void AppendMessage(std::string& out, const Message& m) {
  // A named tool result is labelled "tool:read_file"; one without a name falls back to the bare
  // role.
  const std::string role = m.Role == "tool" && !m.Name.empty() ? "tool:" + m.Name : m.Role;
  // An assistant message that only calls tools has no text line, just its call lines.
  if (!m.Content.empty()) {
    out += Sprintf("[%s] %s\n", role, CutForTranscript(m.Content, kTranscriptContentBytes));
  }
  for (const provider::ToolCall& call : m.ToolCalls) {
    out += Sprintf("[assistant tool_call:%s] %s\n", call.Function.Name,
                   CutForTranscript(call.Function.Arguments, kTranscriptArgumentBytes));
  }
}

}  // namespace

Context WithSummaryRequest(const Context& ctx, SummaryRequestBuilder builder) {
  // Returning ctx unchanged also leaves a builder attached further out in force.
  if (!builder) return ctx;
  // The entry is found by the key's address; its value 0 plays no part.
  return WithValue(ctx, &kSummaryRequestKey, std::move(builder));
}

const SummaryRequestBuilder* summaryRequestFrom(const Context& ctx) {
  return ctx.ValueAs<SummaryRequestBuilder>(&kSummaryRequestKey);
}

Result<std::string> requestSummary(const Context& ctx, const std::vector<Message>& full,
                                   const std::vector<Message>& older, const CompactOptions& opts,
                                   const Clock& clock) {
  if (!opts.Provider) return NewError("no model provider for the summary");
  if (!opts.NoSharedPrefix) {
    if (const SummaryRequestBuilder* builder = summaryRequestFrom(ctx)) {
      // Pass full itself, not a copy: the builder recognises the list by its storage and would
      // refuse an equal one.
      SummaryRequest req = (*builder)(full);
      if (req.ok) {
        Result<std::string> summary =
            sharedPrefixSummary(ctx, *opts.Provider, req.messages, req.tools, opts.Model, clock);
        if (summary.ok()) return summary;
        // A cancelled caller gets the context's error here, instead of a transcript request it no
        // longer wants.
        if (ctx.Err()) return ctx.Err();
        log::Warn("shared-prefix summary failed; summarizing a transcript instead", "error",
                  summary.err());
      }
    }
  }
  return transcriptSummary(ctx, *opts.Provider, older, opts.Model, clock);
}

Result<std::string> sharedPrefixSummary(const Context& ctx, provider::Provider& provider,
                                        const std::vector<Message>& messages,
                                        const std::vector<provider::Tool>& tools,
                                        const std::string& model, const Clock& clock) {
  std::vector<Message> request = messages;
  // Appended last so that everything before it stays identical to the loop's request; a change
  // earlier would spoil reuse of the cached prefix.
  request.push_back(Message{.Role = "user", .Content = kSummaryCheckpointMessage});
  Result<Response> resp =
      chatSummaryWith(ctx, provider, request, model, tools, kHistorySummaryMaxTokens, clock);
  if (!resp.ok()) return resp.err();
  const std::string_view summary = TrimSpace(resp->Content);
  // The tools are offered, so the model may answer with calls alone; that error makes
  // requestSummary turn to the transcript.
  if (summary.empty()) {
    return Errorf("shared-prefix summary returned no text (tool calls: %d)",
                  resp->ToolCalls.size());
  }
  return std::string(summary);
}

Result<std::string> transcriptSummary(const Context& ctx, provider::Provider& provider,
                                      const std::vector<Message>& older, const std::string& model,
                                      const Clock& clock) {
  bool truncated = false;
  int attempt = 0;
  std::vector<Message> current = older;
  for (;;) {
    const std::vector<Message> request = {
        Message{.Role = "system", .Content = std::string(kTranscriptSummarySystemMessage)},
        Message{
            .Role = "user",
            .Content = Sprintf("Summarize this conversation:\n\n%s\n%s",
                               summaryTranscript(current, truncated), kSummarySectionInstructions)},
    };
    Result<Response> resp =
        chatSummaryWith(ctx, provider, request, model, {}, kHistorySummaryMaxTokens, clock);
    if (!resp.ok()) {
      const Error& err = resp.err();
      // A list of fewer than two messages is not shortened, as dropping its one message would
      // leave nothing to summarise.
      if (!summaryRequestTooLong(err) || attempt >= kTranscriptShortenings || current.size() < 2) {
        return err;
      }
      current = dropOldestForSummary(current);
      ++attempt;
      log::Warn("summary request too long; dropped oldest messages", "attempt", attempt,
                "remaining", current.size(), "error", err);
      // Set once and kept, so all later transcripts open with the truncation line.
      truncated = true;
      continue;
    }
    const std::string_view summary = TrimSpace(resp->Content);
    if (summary.empty()) return NewError("summary returned no text");
    return std::string(summary);
  }
}

std::string summaryTranscript(const std::vector<Message>& messages, bool truncated) {
  std::string out;
  if (truncated) out += kTranscriptTruncatedLine;
  for (const Message& m : messages) {
    if (isContextSummaryContent(m.Content)) {
      // Written in full, unlike other messages: it already stands for dropped history, and a cut
      // at 2000 bytes would lose part of that.
      out += Sprintf("[previous summary] %s\n", m.Content);
    } else {
      AppendMessage(out, m);
    }
  }
  return out;
}

std::string formatMessagesForSummary(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) {
    if (!isContextSummaryContent(m.Content)) AppendMessage(out, m);
  }
  return out;
}

std::vector<Message> dropOldestForSummary(const std::vector<Message>& older) {
  // With just two messages the summary may go: keeping it would mean dropping the sole newer
  // message.
  const bool keep_first = older.size() > 2 && isContextSummaryContent(older.front().Content);
  const size_t start = keep_first ? 1 : 0;
  const size_t rest = older.size() - start;
  // The division rounds down: 11 messages lose 2, and 9 lose 1. The lower bound of 1 lets each
  // retry make progress, and the outer minimum yields 0 for an empty list.
  const size_t drop = std::min(rest, std::max<size_t>(1, rest / 5));
  std::vector<Message> out;
  out.reserve(older.size() - drop);
  if (keep_first) out.push_back(older.front());
  out.insert(out.end(), older.begin() + static_cast<std::ptrdiff_t>(start + drop), older.end());
  return out;
}

bool summaryRequestTooLong(const Error& err) {
  if (!err) return false;
  // The typed marks come first; the phrases catch providers whose error carries just text.
  if (const auto* api = As<provider::APIError>(err); api && api->ContextLengthExceeded) {
    return true;
  }
  if (provider::IsRequestTooLarge(err)) return true;
  static constexpr std::array<std::string_view, 8> kPhrases = {
      "context length",  "context_length",     "context window",    "maximum context",
      "too many tokens", "prompt is too long", "input is too long", "exceeds the context"};
  // Lowered once for the comparison, so new phrases must be written in lower case.
  const std::string text = ToLower(err.Message());
  return std::any_of(kPhrases.begin(), kPhrases.end(), [&](std::string_view phrase) {
    return text.find(phrase) != std::string::npos;
  });
}

Result<Response> chatSummaryWith(const Context& ctx, provider::Provider& provider,
                                 const std::vector<Message>& messages, const std::string& model,
                                 const std::vector<provider::Tool>& tools, int64_t max_tokens,
                                 const Clock& clock) {
  // The loop has no bound of its own; the attempt count in the return condition ends it.
  for (int attempt = 1;; ++attempt) {
    if (ctx.Err()) return ctx.Err();
    Result<Response> resp =
        provider.Chat(ctx, messages, tools, model, max_tokens, kSummaryTemperature);
    // Checked again after the call, so cancellation wins over the provider's own error, and even
    // over a response that arrived.
    if (ctx.Err()) return ctx.Err();
    if (resp.ok() || attempt == kSummaryAttempts || !retryableSummaryError(resp.err())) {
      return resp;
    }
    const std::chrono::milliseconds backoff = kSummaryBackoffStep * attempt;
    log::Warn("context summary transient failure; retrying", "attempt", attempt, "next_attempt",
              attempt + 1, "backoff", backoff, "error", resp.err());
    if (Error err = clock.Sleep(ctx, backoff)) return err;
  }
}

Result<Response> chatSummary(const Context& ctx, provider::Provider& provider,
                             const std::vector<Message>& messages, const std::string& model,
                             const Clock& clock) {
  return chatSummaryWith(ctx, provider, messages, model, {}, kShortSummaryMaxTokens, clock);
}

bool retryableSummaryError(const Error& err) {
  // Wrapped cancellations count too, so a stopped call is not tried again.
  if (Is(err, Canceled) || Is(err, DeadlineExceeded)) return false;
  // Must come before the status test: a quota failure can arrive as 429, which would otherwise be
  // retried.
  if (provider::IsAuthError(err) || provider::IsQuotaError(err) ||
      provider::IsPermissionError(err) || provider::IsModelNotFound(err)) {
    return false;
  }
  if (const auto* api = As<provider::APIError>(err)) {
    // Repeating an over-long request unchanged cannot help, whatever its status; transcriptSummary
    // shortens it instead.
    if (api->ContextLengthExceeded) return false;
    return api->StatusCode == 429 || api->StatusCode >= 500;
  }
  if (const auto* stream = As<provider::AnthropicStreamError>(err)) {
    return stream->Type == "overloaded_error" || stream->Type == "api_error" ||
           stream->Type == "rate_limit_error";
  }
  if (Is(err, provider::ErrIncompleteStream)) return true;
  return cloudnet::IsTransient(err);
}

}  // namespace quelt::agentctx
