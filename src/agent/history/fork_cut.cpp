/*
 * Turns the ways a front end points at a message into positions in the stored transcript. Edits
 * pick from a list of visible user positions that the caller builds first; branches walk the
 * transcript itself, counting history entries or user turns. Both rest on the projection's rules
 * for what is shown, so a change there shifts what these numbers refer to. A request out of range
 * yields none, not the nearest position.
 */
#include "agent/history/fork_cut.h"

#include <nlohmann/json.hpp>

#include "agent/history/history_projection.h"
#include "base/strings.h"
#include "session/message_search.h"

namespace quelt::agent {
namespace {

// Narrower than a visible user message: a system reminder stored under the user role may be
// visible, yet it starts no turn.
bool isUserTurn(const provider::Message& m) {
  if (!isVisibleUserMessage(m)) return false;
  return !session::IsSystemReminderText(TrimSpace(userMessageDisplay(m).first));
}

// The list ascends, so the last hit is the nearest one before the cut: with positions 0, 4, 9 a
// cut of 5 gives ordinal 1, and a cut of 0 gives none.
std::optional<int64_t> lastVisibleOrdinalBefore(const std::vector<int64_t>& visible, int64_t cut) {
  std::optional<int64_t> out;
  for (size_t i = 0; i < visible.size(); ++i) {
    if (visible[i] < cut) out = static_cast<int64_t>(i);
  }
  return out;
}

}  // namespace

std::vector<int64_t> visibleUserMessageIndices(const std::vector<provider::Message>& messages) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (isVisibleUserMessage(messages[i])) out.push_back(static_cast<int64_t>(i));
  }
  return out;
}

std::optional<int64_t> visibleUserCut(const std::vector<int64_t>& visible, int64_t k,
                                      bool from_end) {
  const auto n = static_cast<int64_t>(visible.size());
  // Checked before the subtraction, so the index stays in range. With positions 0, 4, 9, k = 1
  // from the end reads slot 3 - 1 - 1 = 1, which is 4.
  if (k < 0 || k >= n) return std::nullopt;
  return visible[static_cast<size_t>(from_end ? n - 1 - k : k)];
}

std::optional<int64_t> resolveEditCut(const std::vector<int64_t>& visible,
                                      std::optional<int64_t> from_end,
                                      std::optional<int64_t> ordinal) {
  if (from_end) return visibleUserCut(visible, *from_end, true);
  if (ordinal) return visibleUserCut(visible, *ordinal, false);
  return std::nullopt;
}

std::optional<int64_t> visibleUserOrdinal(const std::vector<int64_t>& visible, int64_t index) {
  for (size_t i = 0; i < visible.size(); ++i) {
    if (visible[i] == index) return static_cast<int64_t>(i);
  }
  return std::nullopt;
}

std::optional<ForkCut> ResolveReplyForkCut(const std::vector<provider::Message>& archived,
                                           const protocol::OpForkSession* op) {
  if (op == nullptr || op->BeforeUserMessageFromEnd) return std::nullopt;
  // Equal presence means both or neither are set. Past this check exactly one holds a value, which
  // the two branches below rely on when they dereference it.
  if (op->AfterAssistantMessageIndex.has_value() == op->AfterUserTurnFromEnd.has_value()) {
    return std::nullopt;
  }
  const std::vector<int64_t> visible = visibleUserMessageIndices(archived);
  const auto n = static_cast<int64_t>(archived.size());
  if (op->AfterAssistantMessageIndex) {
    const int64_t target = *op->AfterAssistantMessageIndex;
    if (target < 0) return std::nullopt;
    int64_t entry = 0;
    for (int64_t i = 0; i < n; ++i) {
      const provider::Message& m = archived[static_cast<size_t>(i)];
      // A message without an entry uses up no number. Passing false for interrupted is harmless
      // here, as it affects a field of the entry and not whether there is one.
      if (!webChatEntry(false, m)) continue;
      if (entry++ != target) continue;
      if (m.Role != "assistant") return std::nullopt;
      // The tool results that directly follow stay with the reply, so its calls are not parted
      // from their answers: a reply at 1 with results at 2 and 3 gives a cut of 4.
      int64_t cut = i + 1;
      while (cut < n && archived[static_cast<size_t>(cut)].Role == "tool") ++cut;
      return ForkCut{cut, lastVisibleOrdinalBefore(visible, cut)};
    }
    return std::nullopt;
  }
  std::vector<int64_t> turns;
  for (int64_t i = 0; i < n; ++i) {
    if (isUserTurn(archived[static_cast<size_t>(i)])) turns.push_back(i);
  }
  const auto t = static_cast<int64_t>(turns.size());
  const int64_t from_end = *op->AfterUserTurnFromEnd;
  if (from_end < 0 || from_end >= t) return std::nullopt;
  // k is the turn's number counted from 1, so turns[k] is the turn after it. With turns at 0 and
  // 5, from_end 1 gives k = 1, start 0 and cut 5; from_end 0 gives k = 2 and cuts at the end of
  // the transcript.
  const int64_t k = t - from_end;
  const int64_t start = turns[static_cast<size_t>(k - 1)];
  const int64_t cut = k < t ? turns[static_cast<size_t>(k)] : n;
  // Tool results alone do not count as a reply; a shown assistant message must lie inside the
  // turn.
  bool replied = false;
  for (int64_t i = start + 1; i < cut; ++i) {
    const provider::Message& m = archived[static_cast<size_t>(i)];
    if (m.Role == "assistant" && webChatEntry(false, m)) replied = true;
  }
  if (!replied) return std::nullopt;
  // The ordinal is that of the message opening the turn, since a visible reminder later in the
  // turn would have a higher one.
  return ForkCut{cut, visibleUserOrdinal(visible, start)};
}

}  // namespace quelt::agent
