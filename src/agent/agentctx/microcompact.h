// Microcompaction: clears the bulky old results and long call arguments of a fixed set of tools
// without any model call. The claude-code strategy and managers, the clear-tool-output manager
// and the memagent_ccMicrocompact strategy all use it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace quelt::agentctx {

inline constexpr std::string_view kClearedToolResult = "[Old tool result content cleared]";

// The tools whose old results and long arguments may be cleared.
bool compactableTool(std::string_view name);

// A new list in which, before the protected last 8 messages (moved back to keep a tool-call batch
// whole), results over 100 bytes of compactable tools are replaced by a marker and call
// arguments over 100 bytes of those tools by {"_cleared":true,"tool":"<name>"}. Messages
// carrying signed thinking are left alone; lists of fewer than 9 messages are returned as they
// are. The input is never modified.
std::vector<provider::Message> ccMicrocompact(const std::vector<provider::Message>& messages);

// The same, without copying or comparing a long history when nothing would be cleared: nullopt
// when the result would equal messages.
std::optional<std::vector<provider::Message>> ccMicrocompactIfChanged(
    const std::vector<provider::Message>& messages);

}  // namespace quelt::agentctx
