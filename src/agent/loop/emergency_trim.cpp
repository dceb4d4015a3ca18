/*
 * Shrinks a history in two independent ways. trimLargeMessageContent keeps every message but cuts
 * the middle out of oversized contents; emergencyTruncateHistory keeps only the newest messages
 * and puts before them a few older user messages and a reminder of the omission. The older ones
 * are picked by emergencyUserAnchors within a limit of places and tokens, and cut to size where
 * needed. Both ways share trimMiddle and work on copies, so the caller's messages stay as they
 * were.
 */
#include "agent/loop/emergency_trim.h"

#include <algorithm>
#include <set>

#include "agent/agentctx/token_estimate.h"
#include "base/format.h"
#include "base/strings.h"
#include "provider/history_hygiene.h"
#include "textutil/truncate.h"

namespace quelt::agent {

using provider::Message;

std::string trimMiddle(std::string_view text, int64_t max_bytes, std::string_view marker) {
  if (static_cast<int64_t>(text.size()) <= max_bytes) return std::string(text);
  // The 2 stands for the line feeds around the marker. With 100 bytes of text, a limit of 50 and a
  // marker of 20, room is 28: 14 bytes from each end, and 14 + 1 + 20 + 1 + 14 = 50. An odd byte
  // goes to the tail.
  const int64_t room = max_bytes - static_cast<int64_t>(marker.size()) - 2;
  // When the marker does not fit, the start of the text is kept without it; a negative limit
  // counts as 0.
  if (room <= 0) return textutil::PrefixBytes(text, std::max<int64_t>(max_bytes, 0));
  const int64_t head = room / 2;
  const int64_t tail = room - head;
  std::string out = textutil::PrefixBytes(text, head);
  out += '\n';
  out += marker;
  out += '\n';
  out += textutil::SuffixBytes(text, tail);
  return out;
}

std::pair<std::vector<Message>, bool> trimLargeMessageContent(const std::vector<Message>& messages,
                                                              int64_t max_bytes) {
  if (max_bytes <= 0) return {messages, false};
  std::vector<Message> out = messages;
  bool changed = false;
  for (Message& m : out) {
    // Messages with signed thinking stay whole whatever their size, so the result may still hold
    // contents above the limit.
    if (provider::HasSignedThinking(m)) continue;
    const int64_t size = static_cast<int64_t>(m.Content.size());
    if (size <= max_bytes) continue;
    m.Content = trimMiddle(
        m.Content, max_bytes,
        Sprintf("[%s message content truncated from %d chars to fit context]", m.Role, size));
    provider::InvalidateRaw(m);
    // The parts are dropped so that the untrimmed content does not stay in the message beside the
    // shortened one.
    m.ContentParts.clear();
    m.ToolResultParts.clear();
    changed = true;
  }
  return {std::move(out), changed};
}

std::vector<Message> emergencyTruncateHistory(const std::vector<Message>& messages, int tail_size,
                                              const SyntheticReminderFn& reminder) {
  // A negative tail size counts as 0, which makes the whole history older and leaves the tail
  // empty.
  const size_t keep = static_cast<size_t>(std::max(tail_size, 0));
  if (messages.size() <= keep) return messages;
  const std::span<const Message> all(messages);
  const std::span<const Message> older = all.first(messages.size() - keep);
  const std::span<const Message> tail = all.last(keep);
  std::vector<Message> out = emergencyUserAnchors(older, tail);
  out.reserve(out.size() + 1 + keep);
  out.push_back(reminder(Sprintf(kEmergencyOmittedFormat, tail_size)));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<Message> emergencyUserAnchors(std::span<const Message> older,
                                          std::span<const Message> tail) {
  int places = kEmergencyAnchorPlaces;
  std::set<std::string, std::less<>> seen;
  // Messages with the same trimmed text count as one. The key is taken before any cutting, so a
  // shortened anchor still matches its full text.
  auto key_of = [](const Message& m) { return std::string(TrimSpace(m.TextContent())); };
  for (const Message& m : tail) {
    if (!isEmergencyUserMessage(m)) continue;
    if (!seen.insert(key_of(m)).second) continue;
    // User messages in the tail are kept anyway and take their places first; if they fill them
    // all, no anchor is added.
    if (--places == 0) return {};
  }
  std::vector<Message> picked;
  int64_t allowance = kEmergencyAnchorTokens;
  // The walk goes from newest to oldest, so recent messages get the tokens first. The reversal at
  // the end restores the order of the history.
  for (auto it = older.rbegin(); it != older.rend() && places > 0 && allowance > 0; ++it) {
    if (!isEmergencyUserMessage(*it)) continue;
    if (!seen.insert(key_of(*it)).second) continue;
    Message anchor = truncateEmergencyUserMessage(*it, allowance);
    const int64_t estimate = agentctx::estimateOneMessageTokens(anchor);
    picked.push_back(std::move(anchor));
    --places;
    // Each anchor costs at least 1, so the allowance always falls; it may drop below 0 with the
    // last anchor, which ends the loop.
    allowance -= std::max<int64_t>(estimate, 1);
  }
  std::reverse(picked.begin(), picked.end());
  return picked;
}

bool isEmergencyUserMessage(const Message& message) {
  if (message.Role != "user") return false;
  const std::string text = message.TextContent();
  const std::string_view trimmed = TrimSpace(text);
  // These tests keep out user-role messages that carry a reminder or start with one of the two
  // markers.
  return !trimmed.empty() && trimmed.find("<system-reminder>") == std::string_view::npos &&
         !trimmed.starts_with(kBackgroundTaskDoneMarker) &&
         !trimmed.starts_with(kGoalAutoContinueMarker);
}

Message truncateEmergencyUserMessage(const Message& message, int64_t max_tokens) {
  // Three bytes are allowed per token, so 1000 tokens let 3000 bytes through.
  const int64_t limit = max_tokens * 3;
  const std::string text = message.TextContent();
  if (limit <= 0 || static_cast<int64_t>(text.size()) <= limit) return message;
  Message out = message;
  out.Content = trimMiddle(text, limit, kEmergencyUserTruncatedMarker);
  provider::InvalidateRaw(out);
  out.ContentParts.clear();
  return out;
}

}  // namespace quelt::agent
