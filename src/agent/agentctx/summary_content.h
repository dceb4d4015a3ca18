// The one test for the summary messages that compaction writes into a history.
#pragma once

#include <string_view>

namespace quelt::agentctx {

inline constexpr std::string_view kConversationSummaryMarker = "[Conversation Summary]";
inline constexpr std::string_view kCodexContextSummaryMarker = "[Codex Context Summary]";

// The text, after surrounding white space, opens with a summary marker: "[Codex Context
// Summary]", "[Conversation Summary]" or "[Conversation Summary " followed by more words. Only the
// opening counts, so a message that quotes a marker later is not a summary.
bool isContextSummaryContent(std::string_view text);

}  // namespace quelt::agentctx
