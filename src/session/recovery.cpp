// Quarantine of history a provider cannot replay.
#include "session/recovery.h"

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "provider/history_hygiene.h"
#include "session/errors.h"
#include "session/session.h"

namespace quelt::session {
namespace {

// Gives one key per message at the same index, which lets the caller pair before_keys[i] with
// before[i]. A single message that fails to encode fails the whole list.
Result<std::vector<std::string>> messageKeys(const std::vector<provider::Message>& messages) {
  std::vector<std::string> keys;
  keys.reserve(messages.size());
  for (const provider::Message& m : messages) {
    Result<std::string> key = json::Marshal(m);
    if (!key.ok()) return Errorf("encode quarantine history: %w", key.err());
    keys.push_back(std::move(*key));
  }
  return keys;
}

std::map<std::string, int> countKeys(const std::vector<std::string>& keys) {
  std::map<std::string, int> counts;
  for (const std::string& k : keys) ++counts[k];
  return counts;
}

// Takes one count of key away; false when none was left.
bool takeCount(std::map<std::string, int>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it == counts.end() || it->second == 0) return false;
  --it->second;
  return true;
}

}  // namespace

Result<std::vector<provider::Message>> preserveQuarantinedOriginals(
    const std::vector<provider::Message>& before, const std::vector<provider::Message>& after,
    const std::vector<provider::Message>& archive) {
  QUELT_ASSIGN_OR_RETURN(std::vector<std::string> before_keys, messageKeys(before));
  QUELT_ASSIGN_OR_RETURN(std::vector<std::string> after_keys, messageKeys(after));
  QUELT_ASSIGN_OR_RETURN(std::vector<std::string> result_keys, messageKeys(archive));
  std::map<std::string, int> in_after = countKeys(after_keys);
  std::map<std::string, int> in_archive = countKeys(result_keys);
  std::vector<provider::Message> result = archive;
  for (size_t i = 0; i < before.size(); ++i) {
    // Each match uses up one count, so duplicates are settled one by one. With before [A, A, B],
    // after [A] and archive [A], the first A uses the count from after, the second the one from
    // the archive, and only B is inserted.
    if (takeCount(in_after, before_keys[i]) || takeCount(in_archive, before_keys[i])) continue;
    // The size doubles as the "no follower found" mark and as the append position. With before [A,
    // X, B], after [A, B] and archive [A, B], X finds B at 1 and the result becomes [A, X, B].
    size_t at = result.size();
    for (size_t j = i + 1; j < before.size() && at == result.size(); ++j) {
      for (size_t p = 0; p < result_keys.size(); ++p) {
        if (result_keys[p] == before_keys[j]) {
          at = p;
          break;
        }
      }
    }
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), before[i]);
    // Keys and messages must stay in step, because later rounds use an index found in result_keys
    // as a position in result.
    result_keys.insert(result_keys.begin() + static_cast<std::ptrdiff_t>(at), before_keys[i]);
  }
  return provider::CloneMessages(result);
}

std::pair<bool, Error> Session::QuarantineUnsupportedAnthropicHistory(const Context& ctx) {
  MutexLock lock(mu);
  if (Error err = writableHistoryLocked(ctx)) return {false, err};
  std::pair<bool, Error> out = quarantineLocked(ctx);
  // Runs after a failure too, since the archive may already have grown when the second write
  // fails.
  noteHistorySizeLocked(ctx);
  return out;
}

std::pair<bool, Error> Session::quarantineLocked(const Context& ctx) {
  auto [quarantined, changed] = provider::QuarantineUnsupportedAnthropicHistory(Messages);
  if (!changed) return {false, Error()};
  Result<std::vector<provider::Message>> next_archive =
      preserveQuarantinedOriginals(Messages, quarantined, archived);
  if (!next_archive.ok()) return {false, next_archive.err()};
  // The archive goes first: should the current view then fail, the originals are already safe and
  // the next attempt finds them there instead of adding them twice.
  if (Error err = writeMessagesJSONLAtomic(ctx, archivePath, *next_archive)) {
    if (Is(err, ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
    return {false, Errorf("preserve quarantined archive: %w", err)};
  }
  // Memory follows the stored archive at once, even if the next write fails. Messages then still
  // holds the unsupported history, so a retry works from the same input.
  archived = std::move(*next_archive);
  if (Error err = writeMessagesJSONLAtomic(ctx, filePath, quarantined)) {
    if (Is(err, ErrSessionDeleted)) fenceLocked(ErrSessionDeleted);
    return {false, Errorf("replace quarantined current: %w", err)};
  }
  Messages = std::move(quarantined);
  // Both records now match memory, so dropHistoryLocked may release this history again.
  historyDirty = false;
  return {true, touchMetadataLocked(ctx, nowMilli())};
}

}  // namespace quelt::session
