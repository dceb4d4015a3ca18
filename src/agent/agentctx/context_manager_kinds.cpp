/*
 * Implements the managers that shorten a conversation by their own rules before a model request.
 * OwnLogicManager::BeforeRequest runs the manager's reduce and passes its outcome, or its error,
 * to finishBeforeRequest, where the loop's reducer follows. Apart from the one that just clears
 * tool output, the managers compare a token estimate with a threshold fixed at construction and
 * need a provider once a summary is due. The iterative manager also remembers its last summary,
 * and the claude-code one its run of failures, so those instances must live as long as the run.
 */
#include "agent/agentctx/context_manager_kinds.h"

#include <algorithm>
#include <span>
#include <utility>

#include "agent/agentctx/history_compaction.h"
#include "agent/agentctx/microcompact.h"
#include "agent/agentctx/summary_content.h"
#include "agent/agentctx/summary_request.h"
#include "agent/agentctx/tool_pairs.h"
#include "base/format.h"
#include "base/strings.h"
#include "provider/history_hygiene.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {

using provider::Message;

const std::string_view kCodexHandoffLeadIn =
    "Another language model started to solve this problem and produced a summary of its thinking "
    "process. The tools it used are still available to you, in the state it left them. Build on "
    "the work already done instead of repeating it. Here is the summary produced by the other "
    "language model:\n\n[Codex Context Summary]\n";

namespace {

constexpr std::string_view kCodexSummarySystem =
    "You are a context compaction worker for an AI agent. Create a concise handoff summary that "
    "preserves task goals, user constraints, files, commands, errors, decisions, and current "
    "progress.";
constexpr std::string_view kCodexSummaryUserLead =
    "Summarize the assistant/tool history below for continuation. Preserve facts needed to "
    "continue the task, but do not introduce new instructions.\n\n";

constexpr int64_t kIterativeTranscriptBytes = 2000;
// Assumed when the window is unknown; the threshold then comes to 200000 - 33000 = 167000.
constexpr int64_t kClaudeCodeDefaultWindow = 200000;
// Room the claude-code threshold keeps below the window for the answer and the summary.
constexpr int64_t kClaudeCodeOutputRoom = 33000;
// After this many failed or ineffective summaries in a row no more are requested, though tool
// output is still cleared.
constexpr int64_t kClaudeCodeMaxFailures = 3;
constexpr std::string_view kIterativeSummarySystem =
    "You are a conversation summarizer for an AI coding agent. Be concise but preserve actionable "
    "details.";

// One line per message, tool calls left out; every message gets a line, empty ones too.
std::string iterativeTranscript(std::span<const Message> messages) {
  std::string out;
  for (const Message& m : messages) {
    // The limit is in bytes. Comparing sizes afterwards tells whether anything was cut, so a text
    // of exactly 2000 bytes gets no dots.
    std::string content = textutil::PrefixBytes(m.Content, kIterativeTranscriptBytes);
    if (content.size() < m.Content.size()) content += "...";
    out += Sprintf("[%s] %s\n", m.Role, content);
  }
  return out;
}

bool leadingSystem(const std::vector<Message>& messages) {
  return !messages.empty() && messages.front().Role == "system";
}

}  // namespace

Result<ManagerResult> OwnLogicManager::BeforeRequest(const Context& ctx, const View& view,
                                                     const PreflightReducer& reduce_fn) {
  Result<Reduction> own = reduce(ctx, view);
  // An error travels with an empty Reduction, so no half-made result can be used. With a reducer
  // present it leads to a forced reduction of the original messages; without one it is returned.
  if (!own.ok()) return finishBeforeRequest(ctx, view, reduce_fn, Reduction{}, own.err());
  return finishBeforeRequest(ctx, view, reduce_fn, std::move(own).value(), Error());
}

// Walks from the newest message back, so the budget goes to the latest requests. With 100 tokens,
// a newest message of 200 bytes costs 50; an older one of 400 bytes costs 100, more than the 50
// left, so it is cut to 200 bytes and the walk ends.
std::vector<Message> selectRecentUserMessages(const std::vector<Message>& messages,
                                              int64_t maxTokens) {
  std::vector<Message> taken;
  int64_t remaining = maxTokens;
  for (auto it = messages.rbegin(); it != messages.rend() && remaining > 0; ++it) {
    const Message& m = *it;
    // Earlier summaries also have the user role. Skipping them keeps them from using up the budget
    // meant for what the user really wrote.
    if (m.Role != "user" || TrimSpace(m.Content).empty() || isContextSummaryContent(m.Content)) {
      continue;
    }
    // The floor of 1 makes even a message under four bytes use up budget.
    const int64_t cost = std::max<int64_t>(static_cast<int64_t>(m.Content.size()) / 4, 1);
    if (cost > remaining) {
      Message cut = m;
      cut.Content = truncateContentForApproxTokens(m.Content, remaining);
      // The copy's parts and raw form belong to the uncut message, so they must not survive beside
      // the shortened text.
      cut.ContentParts.clear();
      provider::InvalidateRaw(cut);
      taken.push_back(std::move(cut));
      remaining = 0;
      break;
    }
    taken.push_back(m);
    remaining -= cost;
  }
  // The messages were gathered newest first; the conversation needs them oldest first.
  std::reverse(taken.begin(), taken.end());
  return taken;
}

Message codexSummaryMessage(std::string_view summary) {
  std::string text(kCodexHandoffLeadIn);
  // A blank summary still yields a message, with a fixed notice in place of the text, so the
  // lead-in never ends in nothing.
  text += TrimSpace(summary).empty() ? std::string_view("(no summary available)") : summary;
  return Message{.Role = "user", .Content = std::move(text)};
}

// The threshold is computed from the member because the parameter has already been moved from.
// That relies on deps_ being declared before threshold_; the other constructors of this form do
// too.
CodexManager::CodexManager(ManagerDeps deps)
    : deps_(std::move(deps)), threshold_(managerThreshold(deps_)) {}

Result<Reduction> CodexManager::reduce(const Context& ctx, const View& view) {
  const std::vector<Message>& messages = view.Messages;
  // This test comes before the provider check, so a manager without a provider fails only once a
  // summary is due.
  if (EstimateTokensForProvider(messages, deps_.Provider.get()) < threshold_) return Reduction{};
  if (!deps_.Provider) return NewError("codex requires provider");
  const std::vector<Message> request = {
      Message{.Role = "system", .Content = std::string(kCodexSummarySystem)},
      Message{.Role = "user",
              .Content = std::string(kCodexSummaryUserLead) + formatMessagesForSummary(messages)},
  };
  auto resp = chatSummary(ctx, *deps_.Provider, request, deps_.Model);
  if (!resp.ok()) return Errorf("codex summarize: %w", resp.err());
  // The new conversation is the system prompt if there was one, the recent user messages, and the
  // summary last. Assistant and tool messages live on only inside the summary, so no call can be
  // left without its result.
  Reduction out{.Changed = true};
  if (leadingSystem(messages)) out.Messages.push_back(messages.front());
  for (Message& m : selectRecentUserMessages(messages, maxUserTokens_)) {
    out.Messages.push_back(std::move(m));
  }
  out.Messages.push_back(codexSummaryMessage(TrimSpace(resp->Content)));
  return out;
}

QueltManager::QueltManager(ManagerDeps deps)
    : deps_(std::move(deps)), threshold_(managerThreshold(deps_)) {}

// Decides whether compaction is due and how far it should go, then leaves the work to
// CompactHistory. When the loop has declared summaries to be thrashing, it does nothing at all.
Result<Reduction> QueltManager::reduce(const Context& ctx, const View& view) {
  if (view.NoSummary) return Reduction{};
  const int64_t history = EstimateTokensForProvider(view.Messages, deps_.Provider.get());
  const int64_t input = view.Budget.Request.InputTokens();
  bool due = false;
  int64_t threshold = threshold_;
  // The loop's figures are preferred when both are known, since they cover the whole request. With
  // a threshold of 100000, an input of 105000 and a history of 90000, 15000 tokens are not
  // history, so the history is held to 85000. Otherwise the manager's own threshold decides, and a
  // forced reduction is left to the loop's reducer.
  if (view.Budget.Threshold > 0 && input > 0) {
    due = view.Force || input >= view.Budget.Threshold;
    // The request's threshold less what of the request is not history.
    threshold = std::max<int64_t>(view.Budget.Threshold - std::max<int64_t>(input - history, 0), 1);
  } else {
    due = history >= threshold_;
  }
  if (!due) return Reduction{};
  if (!deps_.Provider) return NewError("quelt requires provider");
  // A forced reduction follows a provider's refusal of the very request a shared-prefix summary
  // would repeat, so it summarises from a transcript.
  CompactResult result = CompactHistory(ctx, view.Messages,
                                        CompactOptions{.Workspace = deps_.Workspace,
                                                       .Provider = deps_.Provider,
                                                       .Model = deps_.Model,
                                                       .Threshold = threshold,
                                                       .NoSharedPrefix = view.Force});
  // Nothing was pruned, so the caller is told to keep its list.
  if (!result.Pruned) return Reduction{};
  return Reduction{std::move(result.Messages), true};
}

SummarizeKeepRecentManager::SummarizeKeepRecentManager(ManagerDeps deps)
    : deps_(std::move(deps)), threshold_(managerThreshold(deps_)) {}

Result<Reduction> SummarizeKeepRecentManager::reduce(const Context& ctx, const View& view) {
  const std::vector<Message>& messages = view.Messages;
  if (EstimateTokensForProvider(messages, deps_.Provider.get()) < threshold_) return Reduction{};
  if (!deps_.Provider) return NewError("summarize-keep-recent requires provider");
  Result<CompactResult> result = CompactMessagesWithThresholdContext(
      ctx, messages, deps_.Workspace, deps_.Provider, deps_.Model, threshold_);
  // This compaction can report an error, which BeforeRequest then turns into a forced run of the
  // loop's reducer if there is one.
  if (!result.ok()) return result.err();
  if (!result->Pruned) return Reduction{};
  return Reduction{std::move(result->Messages), true};
}

IterativeSummarizeManager::IterativeSummarizeManager(ManagerDeps deps)
    : deps_(std::move(deps)), threshold_(managerThreshold(deps_)) {}

// Keeps the last tailSize_ messages, and more if a tool exchange crosses the cut, and folds
// everything older into one running summary. Each later round updates that summary instead of
// starting afresh.
Result<Reduction> IterativeSummarizeManager::reduce(const Context& ctx, const View& view) {
  const std::vector<Message>& messages = view.Messages;
  if (EstimateTokensForProvider(messages, deps_.Provider.get()) < threshold_) return Reduction{};
  if (!deps_.Provider) return NewError("iterative-summarize requires provider");
  const auto count = static_cast<int64_t>(messages.size());
  // At most one message would lie before the tail, too little to be worth a model call.
  if (count <= tailSize_ + 1) return Reduction{};
  // A leading system prompt stays first; only what follows it is summarised.
  const int64_t start = leadingSystem(messages) ? 1 : 0;
  const int64_t cut = completeToolBoundary(messages, count - tailSize_);
  // The boundary may have moved back as far as the start, leaving nothing to summarise. Returning
  // here also keeps the length of the span below above zero.
  if (cut <= start) return Reduction{};

  const std::string transcript =
      iterativeTranscript(std::span<const Message>(messages).subspan(start, cut - start));
  // The remembered summary goes in whole, whereas a summary message met in the history is cut to
  // 2000 bytes like the rest of the transcript.
  const std::string prompt =
      prevSummary_.empty()
          ? Sprintf(
                "Summarize this AI agent conversation. Preserve task goals, file paths, "
                "commands, errors, decisions, and current progress. Stay under 2000 "
                "tokens.\n\n%s",
                transcript)
          : Sprintf(
                "Update the previous conversation summary with the new events.\n\nPREVIOUS "
                "SUMMARY:\n%s\n\nNEW EVENTS:\n%s\n\nPreserve task goals, file paths, "
                "commands, errors, decisions, and current progress. Stay under 2000 tokens.",
                prevSummary_, transcript);
  const std::vector<Message> request = {
      Message{.Role = "system", .Content = std::string(kIterativeSummarySystem)},
      Message{.Role = "user", .Content = prompt},
  };
  auto resp = chatSummary(ctx, *deps_.Provider, request, deps_.Model);
  if (!resp.ok()) return Errorf("iterative summarize: %w", resp.err());
  // Stored only once the request has succeeded, so after a failure the next round still builds on
  // the last good summary.
  prevSummary_ = resp->Content;

  std::vector<Message> out;
  // The two extra places are for the system prompt and the summary message.
  out.reserve(messages.size() - cut + 2);
  if (start == 1) out.push_back(messages.front());
  out.push_back(
      Message{.Role = "user", .Content = Sprintf("[Conversation Summary]\n%s", prevSummary_)});
  out.insert(out.end(), messages.begin() + cut, messages.end());
  // Runs on the assembled list because dropping the older part can leave a tool call or a result
  // without its partner.
  return Reduction{fixOrphanPairsInMessages(out), true};
}

// Has no threshold and asks no model, so it runs before each request and never returns an error.
Result<Reduction> ClearToolOutputManager::reduce(const Context&, const View& view) {
  std::optional<std::vector<Message>> reduced = ccMicrocompactIfChanged(view.Messages);
  if (!reduced) return Reduction{};
  return Reduction{std::move(*reduced), true};
}

// Fills only the gaps: settings made for the strategy itself win over the manager's.
StrategyDeps managerStrategyDeps(const ManagerDeps& deps) {
  StrategyDeps out = deps.StrategyDeps;
  if (!out.Provider) out.Provider = deps.Provider;
  if (out.Model.empty()) out.Model = deps.Model;
  if (out.ContextWindow <= 0) out.ContextWindow = deps.ContextWindow;
  if (out.LogDir.empty()) out.LogDir = deps.Workspace;
  return out;
}

// A configured limit wins outright. A window of 50000 less the reserved room leaves 17000, under
// half the window, so 70 % of it, 35000, is used instead. A window of 66000 leaves exactly half
// and keeps 33000.
int64_t claudeCodeManagerThreshold(const ManagerDeps& deps) {
  if (deps.AutoCompact > 0) return deps.AutoCompact;
  const int64_t window = deps.ContextWindow > 0 ? deps.ContextWindow : kClaudeCodeDefaultWindow;
  int64_t threshold = window - kClaudeCodeOutputRoom;
  if (threshold <= 0 || threshold < window / 2) threshold = window * 70 / 100;
  return threshold > 0 ? threshold : kDefaultCompactionThreshold;
}

std::unique_ptr<ClaudeCodeManager> NewClaudeCodeManager(const ManagerDeps& deps) {
  return std::make_unique<ClaudeCodeManager>(NewClaudeCodeStrategy(managerStrategyDeps(deps)),
                                             claudeCodeManagerThreshold(deps));
}

// Works in two stages: old tool output is cleared first, which costs no model call, and a summary
// is requested only if the estimate is still at or above the threshold.
Result<Reduction> ClaudeCodeManager::reduce(const Context& ctx, const View& view) {
  const provider::Provider* prov = strategy_ ? strategy_->deps().Provider.get() : nullptr;
  if (EstimateTokensForProvider(view.Messages, prov) < threshold_) return Reduction{};
  Reduction out;
  if (std::optional<std::vector<Message>> cleared = ccMicrocompactIfChanged(view.Messages)) {
    out = Reduction{std::move(*cleared), true};
  }
  // Refers to whichever list is current without copying it, so out must stay intact while reduced
  // is in use.
  const std::vector<Message>& reduced = out.Changed ? out.Messages : view.Messages;
  const int64_t before = EstimateTokensForProvider(reduced, prov);
  if (before < threshold_ || consecutiveFailures_ >= kClaudeCodeMaxFailures) return out;
  // The error replaces the cleared list, so the clearing done above is given up in this case.
  if (!strategy_ || !strategy_->deps().Provider) return NewError("claude-code requires provider");
  Result<std::vector<Message>> compacted = strategy_->autoCompact(ctx, reduced);
  if (!compacted.ok()) {
    // The failure is only counted, not returned, so the cleared output is still handed back.
    ++consecutiveFailures_;
    return out;
  }
  const int64_t after = EstimateTokensForProvider(*compacted, prov);
  // A saving under a tenth counts as a failure. From 100000 tokens, 95000 saves 5 % and is
  // ineffective, while 90000 is just enough. A result that grew gives a negative share and counts
  // as well.
  const bool ineffective =
      before > 0 && static_cast<double>(before - after) / static_cast<double>(before) < 0.1;
  // One effective summary clears the count. Once it has reached the limit, the check above returns
  // before this line, so this method no longer resets it.
  consecutiveFailures_ = ineffective ? consecutiveFailures_ + 1 : 0;
  return Reduction{std::move(compacted).value(), true};
}

}  // namespace quelt::agentctx
