/*
 * Compaction splits a conversation at a cut index into an older part and a tail, has the older
 * part summarised, and rebuilds the list as system message, summary, carried user requests and
 * tail. CompactHistory chooses the cut by estimated tokens and compressOlderMessages by message
 * count; after that both use the same request and assembly steps. The summary message ends with
 * file lists that the next compaction reads back, so the tags compactedFileLists writes must stay
 * in the form taggedLines parses. Input messages are taken by const reference, which lets
 * CompactHistory fall back to pruning the original list when the summary fails.
 */
#include "agent/agentctx/history_compaction.h"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "agent/agentctx/context_manager.h"
#include "agent/agentctx/summary_content.h"
#include "agent/agentctx/token_estimate.h"
#include "agent/agentctx/tool_pairs.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {

using provider::Message;

// Marks an ordinary outcome rather than a failure: CompactHistory matches it with Is, prunes only
// and leaves SummaryErr empty.
const Error errNothingToSummarize = NewError("no history older than the kept tail");

namespace {

constexpr int64_t kDefaultThreshold = 80000;
// Counts messages for pruning and for the light compaction. In the latter the kept tail can be
// longer, because the cut moves back to a whole tool-call batch.
constexpr size_t kKeptRecentMessages = 20;
constexpr size_t kPrunableToolBytes = 200;
constexpr size_t kCarriedRequests = 3;
constexpr size_t kLongRequestBytes = 2000;
// The byte limit decides whether a request is shortened, this one how far. A request of 5000
// one-byte letters comes out at 2000 bytes.
constexpr int64_t kLongRequestTokens = 500;
constexpr size_t kMaxListedPaths = 40;
// Same-second logs get a numbered name; this many attempts is far beyond any real collision.
constexpr int kMaxLogNameAttempts = 1000;

// CompactMessagesWithThresholdContext applies this before CompactHistory does so again; the second
// pass changes nothing because the first result is already positive.
int64_t effectiveThreshold(int64_t threshold) {
  return threshold > 0 ? threshold : kDefaultThreshold;
}

// A leading system message stays where it is; summaries start after it.
size_t summaryStart(const std::vector<Message>& messages) {
  // The 0 or 1 is both the first index that may be summarised and the flag withLeadingSystem reads
  // to know whether a system message must be put back. A system message further in gets no special
  // treatment.
  return !messages.empty() && messages.front().Role == "system" ? 1 : 0;
}

std::vector<Message> withLeadingSystem(const std::vector<Message>& messages, size_t start,
                                       std::vector<Message> rest) {
  // A nonzero start promises that messages is not empty, so front() below needs no check of its
  // own.
  if (start == 0) return rest;
  std::vector<Message> out;
  out.reserve(rest.size() + 1);
  out.push_back(messages.front());
  for (Message& m : rest) out.push_back(std::move(m));
  return out;
}

std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key, a value of another type and an empty string all give "", which lets
  // toolCallFiles fall through to its second key. Without the type check, get would throw on a
  // number.
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::vector<Message> pruneOldToolResults(const std::vector<Message>& messages) {
  // Besides the shortcut, this keeps the unsigned subtraction below from wrapping. With 23
  // messages end is 3, so indices 0 to 2 are looked at.
  if (messages.size() <= kKeptRecentMessages) return messages;
  std::vector<Message> out = messages;
  const size_t end = out.size() - kKeptRecentMessages;
  for (size_t i = 0; i < end; ++i) {
    const Message& m = out[i];
    if (m.Role != "tool" || m.Content.size() <= kPrunableToolBytes) continue;
    // Built fresh, so fields not copied here, such as the timestamp and metadata, are dropped.
    // ToolCallID must survive, or the result would no longer match the call it answers.
    Message pruned;
    pruned.Role = "tool";
    pruned.Content = std::string(kPrunedToolResult);
    pruned.ToolCallID = m.ToolCallID;
    pruned.Name = m.Name;
    pruned.ToolResultError = m.ToolResultError;
    // m refers to this same element, so everything needed from it has to be read before this
    // assignment.
    out[i] = std::move(pruned);
  }
  return out;
}

int64_t recentTailStart(const std::vector<Message>& messages, int64_t tailTokens) {
  int64_t cut = 0;
  int64_t total = 0;
  // The index is signed so that i >= 0 can end the loop; an empty list starts at -1 and skips it.
  for (int64_t i = static_cast<int64_t>(messages.size()) - 1; i >= 0; --i) {
    total += estimateOneMessageTokens(messages[i]);
    // The message that crosses the target belongs to the tail, so one huge newest message forms a
    // tail by itself. If the target is never reached, cut stays 0 and the whole list is tail.
    if (total >= tailTokens) {
      cut = i;
      break;
    }
  }
  return completeToolBoundary(messages, cut);
}

// Walks from newest to oldest so that the limit keeps the latest requests, then emits them in
// reverse to restore conversation order.
std::vector<Message> compactUserRequests(const std::vector<Message>& older) {
  std::vector<std::string> taken;
  for (auto it = older.rbegin(); it != older.rend() && taken.size() < kCarriedRequests; ++it) {
    if (it->Role != "user") continue;
    // full owns the bytes that text views, so it must stay a named variable for the whole
    // iteration.
    std::string full = it->TextContent();
    std::string_view text = TrimSpace(full);
    // Earlier summaries carry the user role too; without this check one would take up a slot and
    // be repeated beside the new summary.
    if (text.empty() || isContextSummaryContent(text)) continue;
    // Reminders, finished background tasks and goal continuations also arrive with the user role,
    // but they do not count as requests.
    if (text.starts_with("<system-reminder>") || text.starts_with("[后台任务完成") ||
        text.starts_with("[目标自动继续")) {
      continue;
    }
    // Compares trimmed, unshortened text, so "  same  " and "same" are one request and the newest
    // mention keeps its place.
    if (std::find(taken.begin(), taken.end(), text) != taken.end()) continue;
    taken.emplace_back(text);
  }
  std::vector<Message> out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    Message m;
    m.Role = "user";
    m.Content = it->size() > kLongRequestBytes
                    ? truncateContentForApproxTokens(*it, kLongRequestTokens)
                    : *it;
    out.push_back(std::move(m));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> toolCallFiles(
    std::string_view name, std::string_view arguments) {
  // The last argument turns exceptions off: malformed JSON yields a discarded value, and the call
  // then contributes no files.
  nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
  if (args.is_discarded() || !args.is_object()) return {};
  std::string path = stringField(args, "path");
  // Also reached when path is present but unusable: {"path":3,"file_path":"c.txt"} gives c.txt.
  if (path.empty()) path = stringField(args, "file_path");
  std::vector<std::string> read, modified;
  if (name == "read_file") {
    if (!path.empty()) read.push_back(path);
  } else if (name == "edit_file" || name == "write_file") {
    if (!path.empty()) modified.push_back(path);
  } else if (name == "apply_patch") {
    // A moved file is listed under both names, its old one from the update line and its new one
    // from the move line.
    static constexpr std::string_view kPrefixes[] = {
        "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
    // The lines below are views into this string, so it has to outlive the loop.
    const std::string patch = stringField(args, "patch");
    for (std::string_view line : SplitLines(patch)) {
      line = TrimSpace(line);
      for (std::string_view prefix : kPrefixes) {
        // Requires at least one character after the prefix. A header without a path loses its
        // trailing space to TrimSpace and no longer matches at all.
        if (line.size() > prefix.size() && line.starts_with(prefix)) {
          modified.emplace_back(line.substr(prefix.size()));
        }
      }
    }
  }
  return {std::move(read), std::move(modified)};
}

std::vector<std::string> taggedLines(std::string_view content, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // The search runs from the end because the file lists are appended after the summary text; a tag
  // quoted earlier in that text is passed over.
  size_t start = content.rfind(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = content.find(close, start);
  if (end == std::string_view::npos) return {};
  std::vector<std::string> out;
  for (std::string_view line : SplitLines(content.substr(start, end - start))) {
    line = TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> recentUnique(const std::vector<std::string>& paths,
                                      const std::vector<std::string>& exclude) {
  // One set serves both purposes: it starts with the excluded paths and grows by each path taken,
  // so a single lookup rejects either kind.
  std::unordered_set<std::string_view> skip(exclude.begin(), exclude.end());
  std::vector<std::string> taken;
  for (auto it = paths.rbegin(); it != paths.rend() && taken.size() < kMaxListedPaths; ++it) {
    if (skip.contains(*it)) continue;
    // The view must point into paths, not into taken, whose strings can move when the vector
    // grows.
    skip.insert(*it);
    taken.push_back(*it);
  }
  // For a, b, a the loop takes a, then b, and this turns them into b, a.
  std::reverse(taken.begin(), taken.end());
  return taken;
}

std::string compactedFileLists(const std::vector<Message>& older) {
  std::vector<std::string> read_all, modified_all;
  auto append = [](std::vector<std::string>& to, std::vector<std::string> from) {
    for (std::string& p : from) to.push_back(std::move(p));
  };
  for (const Message& m : older) {
    // Reading an earlier summary's lists back in at its position keeps files known across repeated
    // compactions, although the calls that named them are gone.
    if (isContextSummaryContent(m.Content)) {
      append(read_all, taggedLines(m.Content, "read-files"));
      append(modified_all, taggedLines(m.Content, "modified-files"));
      continue;
    }
    for (const provider::ToolCall& call : m.ToolCalls) {
      auto [read, modified] = toolCallFiles(call.Function.Name, call.Function.Arguments);
      append(read_all, std::move(read));
      append(modified_all, std::move(modified));
    }
  }
  // Modified paths come first because they are the exclusion list for the read ones: a file read
  // and then edited appears only as modified.
  std::vector<std::string> modified = recentUnique(modified_all, {});
  std::vector<std::string> read = recentUnique(read_all, modified);
  std::string out;
  auto block = [&out](std::string_view tag, const std::vector<std::string>& paths) {
    // No tags are written for an empty list, so a conversation without file calls adds nothing to
    // the summary.
    if (paths.empty()) return;
    out += Sprintf("\n\n<%s>\n", tag);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += "\n";
      out += paths[i];
    }
    out += Sprintf("\n</%s>", tag);
  };
  block("read-files", read);
  block("modified-files", modified);
  return out;
}

std::vector<Message> assembleCompacted(std::string_view summary, const std::vector<Message>& older,
                                       const std::vector<Message>& tail) {
  std::vector<Message> out;
  std::vector<Message> requests = compactUserRequests(older);
  out.reserve(1 + requests.size() + tail.size());
  Message head;
  head.Role = "user";
  // The marker has to open the content, since later compactions recognise a summary by it and then
  // reuse its file lists instead of carrying it as a request.
  head.Content = std::string(kConversationSummaryMarker) + "\n" + std::string(TrimSpace(summary)) +
                 compactedFileLists(older);
  out.push_back(std::move(head));
  for (Message& m : requests) out.push_back(std::move(m));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Result<std::vector<Message>> summarizeBeforeTail(const Context& ctx,
                                                 const std::vector<Message>& messages,
                                                 const CompactOptions& opts, int64_t tailTokens,
                                                 const Clock& clock) {
  const size_t start = summaryStart(messages);
  const int64_t cut = recentTailStart(messages, tailTokens);
  // Covers cut 0 and a cut right after the system message. It also keeps the range below from
  // running backwards, as it would with start 1 and cut 0.
  if (cut <= static_cast<int64_t>(start)) return errNothingToSummarize;
  std::vector<Message> older(messages.begin() + start, messages.begin() + cut);
  Result<std::string> summary = requestSummary(ctx, messages, older, opts, clock);
  // Wrapping with %w keeps the cause visible to Is, so a cancelled context can still be recognised
  // by the caller.
  if (!summary.ok()) return Errorf("summarize conversation: %w", summary.err());
  std::vector<Message> tail(messages.begin() + cut, messages.end());
  return withLeadingSystem(messages, start, assembleCompacted(*summary, older, tail));
}

// Unlike CompactHistory, this returns the input unchanged when there is nothing to summarise and
// hands a failed summary back as an error, without pruning.
Result<std::vector<Message>> compressOlderMessages(const Context& ctx,
                                                   const std::vector<Message>& messages,
                                                   std::shared_ptr<provider::Provider> provider,
                                                   std::string_view model, const Clock& clock) {
  if (messages.size() <= kKeptRecentMessages) return messages;
  const size_t start = summaryStart(messages);
  // With 50 messages the cut starts at 30 and moves back if that falls inside a tool-call batch.
  const int64_t cut =
      completeToolBoundary(messages, static_cast<int64_t>(messages.size() - kKeptRecentMessages));
  if (cut <= static_cast<int64_t>(start)) return messages;
  std::vector<Message> older(messages.begin() + start, messages.begin() + cut);
  CompactOptions opts{
      .Provider = std::move(provider), .Model = std::string(model), .NoSharedPrefix = true};
  Result<std::string> summary = requestSummary(ctx, messages, older, opts, clock);
  if (!summary.ok()) return Errorf("summarize conversation: %w", summary.err());
  std::vector<Message> tail(messages.begin() + cut, messages.end());
  return withLeadingSystem(messages, start, assembleCompacted(*summary, older, tail));
}

std::pair<std::string, Error> writeHistoryLog(const std::vector<Message>& messages,
                                              std::string_view workspace, const Clock& clock) {
  const std::string dir = filepath::Join(workspace, "memory", "logs");
  if (Error err = MkdirAll(dir, 0755)) return {"", Errorf("create log dir: %w", err)};
  const std::string stem = "history_" + clock.Now().Local().Format("20060102_150405");
  // Exclusive create: a log of the same second, from this session or another sharing the folder,
  // is never overwritten; the later one takes the next free number.
  std::string path;
  Result<File> file = NewError("no free history log name");
  for (int attempt = 0; attempt < kMaxLogNameAttempts; ++attempt) {
    path =
        filepath::Join(dir, attempt == 0 ? stem + ".jsonl" : Sprintf("%s_%d.jsonl", stem, attempt));
    file = File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // Only a taken name is worth another attempt; any other error would repeat for each number.
    // When the names run out, file still holds the last error and the check below reports it.
    if (file.ok() || !Is(file.err(), ErrExist)) break;
  }
  if (!file.ok()) return {"", Errorf("create log file: %w", file.err())};
  for (const Message& m : messages) {
    Result<std::string> line = json::MarshalLine(m);
    Error err = line.ok() ? file->Write(*line) : line.err();
    // The file exists by now and may hold earlier lines, so its path is returned along with the
    // error.
    if (err) return {path, Errorf("encode message: %w", err)};
  }
  // Checked because a write failure may only show up on closing.
  if (Error err = file->Close()) return {path, Errorf("encode message: %w", err)};
  log::Info("wrote history log", "file", path, "messages", messages.size());
  return {path, Error()};
}

// Does not compare the estimate with the threshold, so a direct call compacts whatever the size;
// the threshold only sets the length of the tail.
CompactResult CompactHistory(const Context& ctx, const std::vector<Message>& messages,
                             const CompactOptions& opts, const Clock& clock) {
  const int64_t tokens = EstimateTokensForProvider(messages, opts.Provider.get());
  const int64_t threshold = effectiveThreshold(opts.Threshold);
  log::Info("context compaction triggered", "tokens", tokens, "threshold", threshold,
            "message_count", messages.size());
  // Runs before anything is shortened, so the log has the full content. A failure is only logged
  // and compaction goes on.
  auto [log_file, log_err] = writeHistoryLog(messages, opts.Workspace, clock);
  if (log_err) log::Warn("failed to write history log", "error", log_err);

  // Multiplying before dividing keeps small thresholds exact: 150 gives 15, where dividing first
  // would give 10. The default of 80000 leaves a tail target of 8000 tokens.
  Result<std::vector<Message>> compacted =
      summarizeBeforeTail(ctx, messages, opts, threshold * 10 / 100, clock);
  if (compacted.ok()) {
    log::Info("after compression", "tokens_before", tokens, "tokens_after",
              EstimateTokensForProvider(*compacted, opts.Provider.get()), "message_count",
              compacted->size());
    return CompactResult{.Messages = std::move(*compacted),
                         .Pruned = true,
                         .LogFile = std::move(log_file),
                         .Summarized = true};
  }
  std::vector<Message> pruned = pruneOldToolResults(messages);
  if (Is(compacted.err(), errNothingToSummarize)) {
    log::Info("nothing older than the recent tail to summarize; pruning only", "tokens_before",
              tokens, "tokens_after", EstimateTokensForProvider(pruned, opts.Provider.get()));
    return CompactResult{
        .Messages = std::move(pruned), .Pruned = true, .LogFile = std::move(log_file)};
  }
  log::Warn("compression failed, using pruned messages", "error", compacted.err());
  return CompactResult{.Messages = std::move(pruned),
                       .Pruned = true,
                       .LogFile = std::move(log_file),
                       .SummaryErr = compacted.err()};
}

Result<CompactResult> CompactMessagesWithThresholdContext(
    const Context& ctx, const std::vector<Message>& messages, std::string_view workspace,
    std::shared_ptr<provider::Provider> provider, std::string_view model, int64_t threshold,
    const Clock& clock) {
  // Must precede the comparison: with a raw 0 no estimate would be below it, and even a tiny
  // conversation would be compacted.
  threshold = effectiveThreshold(threshold);
  if (EstimateTokensForProvider(messages, provider.get()) < threshold) {
    return CompactResult{.Messages = messages};
  }
  // provider is moved here, after its last use in the estimate above.
  return CompactHistory(ctx, messages,
                        CompactOptions{.Workspace = std::string(workspace),
                                       .Provider = std::move(provider),
                                       .Model = std::string(model),
                                       .Threshold = threshold},
                        clock);
}

}  // namespace quelt::agentctx
