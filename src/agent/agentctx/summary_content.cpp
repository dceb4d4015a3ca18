/*
 * Recognises compaction summaries by trimming the text and comparing its opening with two markers
 * and one open-ended prefix.
 */
#include "agent/agentctx/summary_content.h"

#include "base/strings.h"

namespace quelt::agentctx {

bool isContextSummaryContent(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  return t.starts_with(kCodexContextSummaryMarker) || t.starts_with(kConversationSummaryMarker) ||
         t.starts_with("[Conversation Summary ");
}

}  // namespace quelt::agentctx
