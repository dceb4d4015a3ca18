// Cut points of edits and branches: where, in a conversation's stored transcript, the history
// that stays ends. Front ends name the message by what they show (the n-th visible user message
// from the start or the end, the n-th history entry, the n-th user turn from the end).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/conversation_ops.h"
#include "provider/message.h"

namespace quelt::agent {

// The positions of the visible user messages, in order.
std::vector<int64_t> visibleUserMessageIndices(const std::vector<provider::Message>& messages);
// The k-th visible user position, from the start or (from_end) from the end; none out of range.
std::optional<int64_t> visibleUserCut(const std::vector<int64_t>& visible, int64_t k,
                                      bool from_end);
// A count from the end decides alone when given; else the ordinal; else none.
std::optional<int64_t> resolveEditCut(const std::vector<int64_t>& visible,
                                      std::optional<int64_t> from_end,
                                      std::optional<int64_t> ordinal);
// The ordinal of the visible user message at index; none when there is none there.
std::optional<int64_t> visibleUserOrdinal(const std::vector<int64_t>& visible, int64_t index);

struct ForkCut {
  int64_t index = 0;
  std::optional<int64_t> ordinal;
};
// The cut after an assistant entry or after a user turn counted from the end; none unless
// exactly one of the two is set and no count from the end names a user message.
std::optional<ForkCut> ResolveReplyForkCut(const std::vector<provider::Message>& archived,
                                           const protocol::OpForkSession* op);

}  // namespace quelt::agent
