// Case-insensitive search over a conversation's stored messages in their raw JSON form, so that
// it serves local and hosted conversations alike without decoding messages into typed records.
// Only what the user and the assistant wrote is searched; system reminders added to a user turn
// are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quelt::session {

// One occurrence of the query inside one message.
struct SearchOccurrence {
  int64_t MessageIndex = 0;  // place in the given list, counting every element
  uint32_t MessageKey = 0;   // FNV-1a of the searchable text's bytes: tells a client the text held
  int64_t Occurrence = 0;    // 0-based number of this occurrence within its message
  std::string Role;          // "user" or "assistant"
  std::string Snippet;       // the text around the occurrence

  friend bool operator==(const SearchOccurrence&, const SearchOccurrence&) = default;
};
QUELT_JSON_RECORD(SearchOccurrence, (MessageIndex, "message_index"), (MessageKey, "message_key"),
                  (Occurrence, "occurrence"), (Role, "role"), (Snippet, "snippet"));
QUELT_JSON_EXTERN(SearchOccurrence);

// One page of occurrences. `Matches` is written as [] when empty, never as null.
struct SearchPage {
  std::vector<SearchOccurrence> Matches;
  int64_t Total = 0;   // occurrences in all searched messages
  int64_t Offset = 0;  // the offset the caller asked for
};
QUELT_JSON_RECORD(SearchPage, (Matches, "matches"), (Total, "total"), (Offset, "offset"));
QUELT_JSON_EXTERN(SearchPage);
// Writes "matches" as a list even when there are none.
void EncodeJSON(json::Writer& w, const SearchPage& page);

// True when the trimmed text is wrapped in "<system-reminder>" and "</system-reminder>": a text
// that the system added to a user turn rather than one the user wrote.
bool IsSystemReminderText(std::string_view text);

// Finds every occurrence of `query` (trimmed, compared code point by code point after simple
// lower-casing) in the user and assistant messages. Occurrences do not overlap. Every occurrence
// counts toward Total; those numbered from `offset` on are put on the page until it holds
// `limit` of them (a limit of 0 or below gives only the total). When ctx ends, the page gathered
// so far comes back together with the context's error.
[[nodiscard]] std::pair<SearchPage, Error> SearchMessages(const Context& ctx,
                                                          const std::vector<json::Value>& messages,
                                                          std::string_view query, int64_t offset,
                                                          int64_t limit);

}  // namespace quelt::session
