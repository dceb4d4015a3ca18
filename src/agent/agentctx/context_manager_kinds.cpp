#include "agent/agentctx/context_manager_kinds.h"

#include <algorithm>
#include <utility>

#include "agent/agentctx/summary_content.h"
#include "agent/agentctx/summary_request.h"
#include "base/format.h"
#include "base/strings.h"
#include "provider/history_hygiene.h"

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

bool leadingSystem(const std::vector<Message>& messages) {
  return !messages.empty() && messages.front().Role == "system";
}

}  // namespace

Result<ManagerResult> OwnLogicManager::BeforeRequest(const Context& ctx, const View& view,
                                                     const PreflightReducer& reduce_fn) {
  Result<Reduction> own = reduce(ctx, view);
  if (!own.ok()) return finishBeforeRequest(ctx, view, reduce_fn, Reduction{}, own.err());
  return finishBeforeRequest(ctx, view, reduce_fn, std::move(own).value(), Error());
}

std::vector<Message> selectRecentUserMessages(const std::vector<Message>& messages,
                                              int64_t maxTokens) {
  std::vector<Message> taken;
  int64_t remaining = maxTokens;
  for (auto it = messages.rbegin(); it != messages.rend() && remaining > 0; ++it) {
    const Message& m = *it;
    if (m.Role != "user" || TrimSpace(m.Content).empty() || isContextSummaryContent(m.Content)) {
      continue;
    }
    const int64_t cost = std::max<int64_t>(static_cast<int64_t>(m.Content.size()) / 4, 1);
    if (cost > remaining) {
      Message cut = m;
      cut.Content = truncateContentForApproxTokens(m.Content, remaining);
      cut.ContentParts.clear();
      provider::InvalidateRaw(cut);
      taken.push_back(std::move(cut));
      remaining = 0;
      break;
    }
    taken.push_back(m);
    remaining -= cost;
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

Message codexSummaryMessage(std::string_view summary) {
  std::string text(kCodexHandoffLeadIn);
  text += TrimSpace(summary).empty() ? std::string_view("(no summary available)") : summary;
  return Message{.Role = "user", .Content = std::move(text)};
}

CodexManager::CodexManager(ManagerDeps deps)
    : deps_(std::move(deps)), threshold_(managerThreshold(deps_)) {}

Result<Reduction> CodexManager::reduce(const Context& ctx, const View& view) {
  const std::vector<Message>& messages = view.Messages;
  if (EstimateTokensForProvider(messages, deps_.Provider.get()) < threshold_) return Reduction{};
  if (!deps_.Provider) return NewError("codex requires provider");
  const std::vector<Message> request = {
      Message{.Role = "system", .Content = std::string(kCodexSummarySystem)},
      Message{.Role = "user",
              .Content = std::string(kCodexSummaryUserLead) + formatMessagesForSummary(messages)},
  };
  auto resp = chatSummary(ctx, *deps_.Provider, request, deps_.Model);
  if (!resp.ok()) return Errorf("codex summarize: %w", resp.err());
  Reduction out{.Changed = true};
  if (leadingSystem(messages)) out.Messages.push_back(messages.front());
  for (Message& m : selectRecentUserMessages(messages, maxUserTokens_)) {
    out.Messages.push_back(std::move(m));
  }
  out.Messages.push_back(codexSummaryMessage(TrimSpace(resp->Content)));
  return out;
}

}  // namespace quelt::agentctx
