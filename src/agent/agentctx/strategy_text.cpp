#include "agent/agentctx/strategy_text.h"

#include "agent/agentctx/summary_request.h"
#include "base/format.h"
#include "textutil/truncate.h"

namespace quelt::agentctx {

std::string cutWithEllipsis(std::string_view text, int64_t max) {
  if (static_cast<int64_t>(text.size()) <= max) return std::string(text);
  return textutil::PrefixBytes(text, max) + "...";
}

std::string reductionPercent(double fraction) { return Sprintf("%.1f%%", fraction * 100); }

Result<provider::Response> strategySummary(const Context& ctx, const StrategyDeps& deps,
                                           std::vector<provider::Message> request) {
  if (!deps.Provider) return NewError("no model provider for the summary");
  return chatSummary(ctx, *deps.Provider, request, deps.Model);
}

}  // namespace quelt::agentctx
