// The searchable text of recently searched conversations, kept while their transcript is
// unchanged, so that searching again as the user types reads no history. Bounded by weight (text
// bytes plus 128 per message): an insertion that would pass the bound empties the whole cache,
// which keeps insertion free of any eviction order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/thread_annotations.h"
#include "session/manager.h"

namespace quelt::agent {

inline constexpr int64_t kSearchTextCacheLimit = 64 << 20;

class searchTextCache {
 public:
  using Messages = std::shared_ptr<const std::vector<json::Value>>;
  // The cached messages when the entry was built at the same stamp.
  std::optional<Messages> get(std::string_view session_id,
                              const session::TranscriptStampValue& stamp) QUELT_EXCLUDES(mu);
  void put(std::string_view session_id, const session::TranscriptStampValue& stamp, int64_t weight,
           Messages messages) QUELT_EXCLUDES(mu);
  int64_t Bytes() QUELT_EXCLUDES(mu);

 private:
  struct searchTextEntry {
    session::TranscriptStampValue stamp;
    Messages messages;
    int64_t weight = 0;
  };
  Mutex mu;
  std::optional<std::map<std::string, searchTextEntry, std::less<>>> sessions QUELT_GUARDED_BY(mu);
  int64_t bytes QUELT_GUARDED_BY(mu) = 0;
};

}  // namespace quelt::agent
