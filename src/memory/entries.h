// The records of the user's long-term memory and the rules every copy of it obeys: profile
// fields (one paragraph for each of eight fields) and facts in five categories that expire seven
// days after their last confirmation; tombstones that keep deleted memory from coming back for
// 90 days; the preparation of a model's batch into writes, the merge of two copies and the
// changes one copy has that another lacks. Pure functions of their arguments and the time passed
// in, except that new ids draw random bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace quelt::memory {

inline const std::vector<std::string>& ProfileFields() {
  static const auto* v =
      new std::vector<std::string>{"occupation", "company",      "key_projects",
                                   "tech_stack", "languages",    "communication_preferences",
                                   "interests",  "current_focus"};
  return *v;
}
inline const std::vector<std::string>& FactCategories() {
  static const auto* v = new std::vector<std::string>{
      "preference", "professional_knowledge", "background_fact", "behavior_pattern", "goal_intent"};
  return *v;
}

inline constexpr std::chrono::hours kFactLifetime{24 * 7};
inline constexpr std::chrono::hours kTombstoneLifetime{24 * 90};
inline constexpr size_t kMaxFacts = 50;
inline constexpr double kMinConfidence = 0.7;
inline constexpr double kMaxConfidence = 1.0;

struct Entry {
  std::string ID;
  std::string Kind;  // "profile" or "fact"
  std::string Category;
  std::string Content;
  double Confidence = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> ExpiresAt;  // facts only
  std::string SourceID;
  friend bool operator==(const Entry&, const Entry&) = default;
};
QUELT_JSON_RECORD(Entry, (ID, "id"), (Kind, "kind"), (Category, "category"), (Content, "content"),
                  (Confidence, "confidence"), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"),
                  (ExpiresAt, "expires_at", kOmitEmpty), (SourceID, "source_id"));

struct Tombstone {
  std::string Kind;
  std::string Category;  // empty for a fact
  std::string Normalized;
  Time DeletedAt;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};
QUELT_JSON_RECORD(Tombstone, (Kind, "kind"), (Category, "category"), (Normalized, "normalized"),
                  (DeletedAt, "deleted_at"));

struct LegacySource {
  std::string Name;
  std::string Content;
  friend bool operator==(const LegacySource&, const LegacySource&) = default;
};
QUELT_JSON_RECORD(LegacySource, (Name, "name"), (Content, "content"));

struct Snapshot {
  int64_t Revision = 0;
  int64_t Generation = 0;
  std::vector<Entry> UserProfile;
  std::vector<Entry> Facts;
  std::vector<Tombstone> Deleted;
  std::vector<LegacySource> LegacySources;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
QUELT_JSON_RECORD(Snapshot, (Revision, "revision"), (Generation, "generation"),
                  (UserProfile, "user_profile"), (Facts, "facts"), (Deleted, "deleted", kOmitEmpty),
                  (LegacySources, "legacy_sources", kOmitEmpty));

// The evidence of one extraction.
struct Source {
  std::string SessionID;
  json::RawMessage Messages;
  json::RawMessage Response;
};
QUELT_JSON_RECORD(Source, (SessionID, "session_id", kOmitEmpty), (Messages, "messages"),
                  (Response, "response"));

struct Candidate {
  std::string Category;
  std::string Content;
  double Confidence = 0;
  std::string ExistingID;
};
QUELT_JSON_RECORD(Candidate, (Category, "category"), (Content, "content"),
                  (Confidence, "confidence"), (ExistingID, "existing_id", kOmitEmpty));

struct Batch {
  std::vector<Candidate> UserProfile;
  std::vector<Candidate> Facts;
};
QUELT_JSON_RECORD(Batch, (UserProfile, "user_profile"), (Facts, "facts"));

struct Change {
  Entry entry;
  std::optional<Entry> Previous;
  bool Refresh = false;
};

struct Changes {
  struct Snapshot Snapshot;
  std::vector<Change> Writes;
  std::string SourceID;
};

// {kind, category (empty for a fact), identity of the content}.
using deletionKey = std::tuple<std::string, std::string, std::string>;

std::string paragraph(std::string_view s);
std::string identity(std::string_view s);
bool known(std::string_view value, const std::vector<std::string>& values);
bool validEntry(const Entry& e);
deletionKey tombstoneKey(std::string_view kind, std::string_view category,
                         std::string_view content);
Tombstone NewTombstone(const Entry& e, const Time& now);
std::map<deletionKey, Tombstone> mergeTombstones(const std::vector<Tombstone>& base,
                                                 const std::vector<Tombstone>& incoming,
                                                 const Time& now);
// The order of entries: confidence, then update, then creation (later first), then id.
bool entryBefore(const Entry& a, const Entry& b);
void sortEntries(Snapshot& s);
Snapshot ActiveSnapshot(const Snapshot& s, const Time& now);
Result<Changes> Prepare(const Snapshot& base, const Batch& batch, const Time& now);
Snapshot Merge(const Snapshot& base, const std::vector<Entry>& entries,
               const std::vector<Tombstone>& deleted, const Time& now);
std::pair<std::vector<Entry>, std::vector<Tombstone>> AccountChanges(const Snapshot& account,
                                                                     const Snapshot& local);
Result<std::string> newID();

}  // namespace quelt::memory
