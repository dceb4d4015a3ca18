/*
 * Holds one weighed message list per session behind a single mutex. A lookup hits only when the
 * stored stamp equals the caller's, so a changed transcript is a miss until put replaces its
 * entry.
 */
#include "agent/history/search_text_cache.h"

namespace quelt::agent {

std::optional<searchTextCache::Messages> searchTextCache::get(
    std::string_view session_id, const session::TranscriptStampValue& stamp) {
  MutexLock lock(mu);
  if (!sessions) return std::nullopt;
  auto it = sessions->find(session_id);
  if (it == sessions->end() || !(it->second.stamp == stamp)) return std::nullopt;
  return it->second.messages;
}

void searchTextCache::put(std::string_view session_id, const session::TranscriptStampValue& stamp,
                          int64_t weight, Messages messages) {
  MutexLock lock(mu);
  if (sessions) {
    // A replaced entry's weight leaves the total first: with 100 held, swapping 30 for 50 gives
    // 120.
    if (auto it = sessions->find(session_id); it != sessions->end()) bytes -= it->second.weight;
  }
  if (!sessions || bytes + weight > kSearchTextCacheLimit) {
    sessions.emplace();
    bytes = 0;
  }
  (*sessions)[std::string(session_id)] = {stamp, std::move(messages), weight};
  bytes += weight;
}

int64_t searchTextCache::Bytes() {
  MutexLock lock(mu);
  return bytes;
}

}  // namespace quelt::agent
