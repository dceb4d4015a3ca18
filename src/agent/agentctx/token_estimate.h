// The one token estimate of the context policy, and the request budget built on it.
//
// No tokenizer is used: a text costs its byte length divided by 3, rounded up, and an image 2048.
// Every decision about the context window (when to compact, how far, whether a request fits, the
// percentage shown to the user) rests on these functions, so they are deterministic and cheap:
// they read the messages where they lie, never copy the history, keep no cache and make no outside
// calls. Everything here is pure and safe on any task.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/message.h"
#include "provider/provider.h"

namespace quelt::agentctx {

// The cost of one image part, in tokens.
inline constexpr int64_t kImageTokens = 2048;

// The estimated size of one request, in tokens.
struct RequestBudget {
  int64_t MessageTokens = 0;     // all messages of the request
  int64_t ToolSchemaTokens = 0;  // the tool definitions sent with it
  int64_t OutputReserve = 0;     // kept for the answer: the configured maximum output
  int64_t SafetyMargin = 0;      // slack kept free in the window
  int64_t ContextWindow = 0;     // the window the budget was computed for; 0 when none is set

  int64_t InputTokens() const { return MessageTokens + ToolSchemaTokens; }
  int64_t TotalTokens() const {
    return MessageTokens + ToolSchemaTokens + OutputReserve + SafetyMargin;
  }
  // The input alone reaches a positive limit; the reserve and the margin never take part.
  bool Exceeds(int64_t limit) const { return limit > 0 && InputTokens() >= limit; }
};

// The byte length divided by 3, rounded up; multi-byte characters count by their bytes.
int64_t estimateUTF8Tokens(std::string_view text);

// The sum over the messages: a raw assistant payload by its own rules, else the parts (tool
// result parts before content parts) or the content, plus the arguments and names of the tool
// calls. Roles, ids, names, plain thinking and metadata cost nothing.
int64_t estimateMessageTokens(const std::vector<provider::Message>& messages);
int64_t EstimateTokens(const std::vector<provider::Message>& messages);
// One message's share of estimateMessageTokens.
int64_t estimateOneMessageTokens(const provider::Message& message);

// The tokens of an Anthropic raw assistant payload and whether it could be read block by block.
std::pair<int64_t, bool> estimateAnthropicRaw(std::string_view raw);

// The messages and tool definitions of a request against a window: the safety margin is the
// larger of window / 20 and 8192.
RequestBudget EstimateRequestBudget(const std::vector<provider::Message>& messages,
                                    const std::vector<provider::Tool>& tools, int64_t max_output,
                                    int64_t window);

// The estimate of the messages as the provider will receive them: projected onto the protocol of
// an OpenAI-compatible or Anthropic provider first (raw payloads the protocol cannot replay then
// count by their plain content); any other provider, or none, takes them as they are.
int64_t EstimateTokensForProvider(const std::vector<provider::Message>& messages,
                                  const provider::Provider* provider);

}  // namespace quelt::agentctx
