/*
 * Computes new states of a memory made of profile fields and expiring facts, without storing
 * anything itself. Text is normalised first, and the result serves as the key by which facts are
 * matched and deletions recognised. Prepare applies a batch of candidates to one snapshot and
 * lists the writes, Merge joins entries and deletion markers into a snapshot, and AccountChanges
 * picks what one snapshot has that another lacks or holds in an older form. Deletion markers block
 * matching text in both Prepare and Merge until they age out. Times are passed in by the caller,
 * so one call works with a single now.
 */
#include "memory/entries.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace quelt::memory {

std::string paragraph(std::string_view s) {
  std::string out;
  size_t i = 0;
  // A run of whitespace is only remembered, and written as one space when the next visible
  // character comes. Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
  bool pending_space = false;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    // A decoded size of 0 still advances one byte, so the loop always ends.
    size_t n = d.size > 0 ? d.size : 1;
    if (IsSpace(d.rune)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// "Likes  Tea" and "likes tea" share one identity, so they count as the same fact.
std::string identity(std::string_view s) { return ToLower(paragraph(s)); }

bool known(std::string_view value, const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

namespace {

bool ConfidenceOK(double c) {
  return std::isfinite(c) && c >= kMinConfidence && c <= kMaxConfidence;
}

const std::vector<std::string>* CategoriesOf(std::string_view kind) {
  if (kind == "profile") return &ProfileFields();
  if (kind == "fact") return &FactCategories();
  return nullptr;
}

// {kind, category for a profile field or identity for a fact}.
using entryKey = std::pair<std::string, std::string>;
entryKey KeyOf(const Entry& e) {
  return {e.Kind, e.Kind == "profile" ? e.Category : identity(e.Content)};
}

bool Live(const Entry& fact, const Time& now) {
  // A fact without an expiry is not live, and neither is one that expires exactly at now.
  return fact.ExpiresAt && fact.ExpiresAt->After(now);
}

}  // namespace

bool validEntry(const Entry& e) {
  if (identity(e.Content).empty()) return false;
  // NaN needs its own test because both range comparisons are false for it.
  if (std::isnan(e.Confidence) || e.Confidence < kMinConfidence || e.Confidence > kMaxConfidence) {
    return false;
  }
  const std::vector<std::string>* cats = CategoriesOf(e.Kind);
  return cats && known(e.Category, *cats);
}

deletionKey tombstoneKey(std::string_view kind, std::string_view category,
                         std::string_view content) {
  // A fact's key leaves the category out, so deleting a fact blocks the same text in every
  // category. A profile key keeps it, so the text is blocked for that field alone.
  return {std::string(kind), kind == "fact" ? std::string() : std::string(category),
          identity(content)};
}

Tombstone NewTombstone(const Entry& e, const Time& now) {
  return {e.Kind, e.Kind == "fact" ? "" : e.Category, identity(e.Content), now.UTC()};
}

std::map<deletionKey, Tombstone> mergeTombstones(const std::vector<Tombstone>& base,
                                                 const std::vector<Tombstone>& incoming,
                                                 const Time& now) {
  std::map<deletionKey, Tombstone> out;
  Time horizon = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(kTombstoneLifetime));
  for (const auto* list : {&base, &incoming}) {
    for (const Tombstone& t : *list) {
      // A marker exactly as old as the lifetime is still kept; older ones are dropped and stop
      // blocking.
      if (t.DeletedAt.Before(horizon)) continue;
      // The stored text is normalised again, so markers that differ only in case or spacing meet
      // under one key.
      deletionKey key = tombstoneKey(t.Kind, t.Category, t.Normalized);
      if (std::get<2>(key).empty()) continue;
      if (t.Kind == "profile") {
        if (!known(t.Category, ProfileFields())) continue;
      } else if (t.Kind != "fact") {
        continue;
      }
      auto it = out.find(key);
      // The latest deletion wins; on equal times the one already taken stays, and base is read
      // first.
      if (it != out.end() && !t.DeletedAt.After(it->second.DeletedAt)) continue;
      out[key] = Tombstone{t.Kind, std::get<1>(key), std::get<2>(key), t.DeletedAt.UTC()};
    }
  }
  return out;
}

bool entryBefore(const Entry& a, const Entry& b) {
  // Highest confidence first, then the most recent. The ID settles full ties, since std::sort does
  // not keep the order of equal elements.
  if (a.Confidence != b.Confidence) return a.Confidence > b.Confidence;
  if (!(a.UpdatedAt == b.UpdatedAt)) return a.UpdatedAt.After(b.UpdatedAt);
  if (!(a.CreatedAt == b.CreatedAt)) return a.CreatedAt.After(b.CreatedAt);
  return a.ID < b.ID;
}

void sortEntries(Snapshot& s) {
  std::sort(s.UserProfile.begin(), s.UserProfile.end(), entryBefore);
  std::sort(s.Facts.begin(), s.Facts.end(), entryBefore);
  // Runs after the sort, so the facts cut off are the ones that rank lowest.
  if (s.Facts.size() > kMaxFacts) s.Facts.resize(kMaxFacts);
}

Snapshot ActiveSnapshot(const Snapshot& s, const Time& now) {
  Snapshot out;
  out.Revision = s.Revision;
  out.Generation = s.Generation;
  out.UserProfile = s.UserProfile;
  for (const Entry& f : s.Facts) {
    if (Live(f, now)) out.Facts.push_back(f);
  }
  out.Deleted = s.Deleted;
  out.LegacySources = s.LegacySources;
  return out;
}

Result<std::string> newID() {
  std::string bytes = RandomBytes(16);
  // A short result is treated as failure; 16 bytes give an id of 32 hex digits.
  if (bytes.size() != 16) return NewError("memory: random source failed");
  return hex::EncodeToString(bytes);
}

Result<Changes> Prepare(const Snapshot& base, const Batch& batch, const Time& now_in) {
  const Time now = now_in.UTC();
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kFactLifetime);
  Changes out;
  out.Snapshot = ActiveSnapshot(base, now);
  std::map<deletionKey, Tombstone> deleted = mergeTombstones({}, base.Deleted, now);
  std::map<std::string, Entry> byID;
  std::map<std::string, Entry> profiles;
  std::map<std::string, Entry> facts;
  // Loaded from base and not from the filtered snapshot, so a candidate can still match an expired
  // fact and bring it back.
  for (const Entry& e : base.UserProfile) {
    byID[e.ID] = e;
    profiles[e.Category] = e;
  }
  for (const Entry& e : base.Facts) {
    byID[e.ID] = e;
    facts[identity(e.Content)] = e;
  }

  auto step = [&](const std::string& kind, const Candidate& c) -> Error {
    std::string content = paragraph(c.Content);
    const std::vector<std::string>& cats = kind == "profile" ? ProfileFields() : FactCategories();
    // Unusable or deleted candidates are skipped without an error, so one of them does not cost
    // the rest of the batch.
    if (!ConfidenceOK(c.Confidence) || !known(c.Category, cats) || content.empty() ||
        deleted.count(tombstoneKey(kind, c.Category, content))) {
      return Error();
    }
    std::optional<Entry> old;
    bool duplicate = false;
    if (!c.ExistingID.empty()) {
      auto it = byID.find(c.ExistingID);
      if (it == byID.end() || it->second.Kind != kind ||
          (kind == "profile" && it->second.Category != c.Category)) {
        // An unknown id, or one of another kind or profile field, fails the whole Prepare.
        return Errorf("invalid existing memory id %q", c.ExistingID);
      }
      old = it->second;
      // Naming an id confirms that entry: its stored text and confidence stay, and the candidate's
      // wording is not taken over.
      duplicate = true;
    } else if (kind == "fact") {
      if (auto it = facts.find(identity(content)); it != facts.end()) {
        old = it->second;
        duplicate = true;
      }
    } else if (auto it = profiles.find(c.Category); it != profiles.end()) {
      old = it->second;
      // One entry per profile field: the same text refreshes it, other text replaces it.
      duplicate = identity(old->Content) == identity(content);
    }
    // The candidate may be worded differently from the entry it names, so the entry's own text is
    // checked against the deletions too.
    if (duplicate && deleted.count(tombstoneKey(kind, old->Category, old->Content))) {
      return Error();
    }
    std::string category = c.Category;
    // An expired fact is not refreshed but written as a new entry. It keeps the stored text and
    // category, and takes a new id and the candidate's confidence.
    if (duplicate && kind == "fact" && !Live(*old, now)) {
      content = old->Content;
      category = old->Category;
      old.reset();
      duplicate = false;
    }
    std::optional<Time> expires;
    // Each accepted fact gets a full lifetime from now; profile entries have no expiry.
    if (kind == "fact") expires = now.Add(lifetime);
    Change write;
    if (duplicate) {
      write.entry = *old;
      write.entry.UpdatedAt = now;
      write.entry.ExpiresAt = expires;
      write.Refresh = true;
    } else {
      // Made on first need and shared by the later writes of this batch; a batch of refreshes
      // alone leaves it empty.
      if (out.SourceID.empty()) {
        Result<std::string> id = newID();
        if (!id.ok()) return id.err();
        out.SourceID = id.value();
      }
      // Only profile fields get here, because a fact with an old entry is either a duplicate or
      // was reset above. The ID and CreatedAt survive the new text.
      if (old) {
        write.Previous = *old;
        write.entry = *old;
        write.entry.Content = content;
        write.entry.Confidence = c.Confidence;
        write.entry.SourceID = out.SourceID;
        write.entry.UpdatedAt = now;
      } else {
        Result<std::string> id = newID();
        if (!id.ok()) return id.err();
        write.entry = Entry{id.value(), kind, category, content,     c.Confidence,
                            now,        now,  expires,  out.SourceID};
      }
    }
    const Entry& e = write.entry;
    // The maps are updated at once so that later candidates see this write. If a batch holds the
    // new fact "Likes tea" twice, the first creates an entry and the second refreshes it under the
    // same id.
    byID[e.ID] = e;
    // A revived fact has a new id, so the id the candidate named must lead to it as well; naming
    // it again then refreshes the new entry.
    if (!c.ExistingID.empty()) byID[c.ExistingID] = e;
    if (kind == "fact") {
      facts[identity(e.Content)] = e;
    } else {
      profiles[c.Category] = e;
    }
    out.Writes.push_back(std::move(write));
    return Error();
  };

  for (const Candidate& c : batch.UserProfile) {
    if (Error err = step("profile", c)) return err;
  }
  for (const Candidate& c : batch.Facts) {
    if (Error err = step("fact", c)) return err;
  }
  out.Snapshot.UserProfile.clear();
  for (const auto& entry : profiles) out.Snapshot.UserProfile.push_back(entry.second);
  out.Snapshot.Facts.clear();
  for (const auto& entry : facts) {
    if (Live(entry.second, now)) out.Snapshot.Facts.push_back(entry.second);
  }
  sortEntries(out.Snapshot);
  // Advances by one even if no candidate led to a write.
  out.Snapshot.Revision = base.Revision + 1;
  out.Snapshot.LegacySources.clear();
  return out;
}

Snapshot Merge(const Snapshot& base, const std::vector<Entry>& entries,
               const std::vector<Tombstone>& deleted, const Time& now) {
  std::map<deletionKey, Tombstone> markers = mergeTombstones(base.Deleted, deleted, now);
  std::map<entryKey, Entry> stored;
  std::set<std::string> used;
  // The id is a hash of kind, key, old id and attempt, so the same input merged in the same order
  // gives the same ids. NUL bytes separate the parts, and the attempt number rises until the id is
  // free.
  auto derived_id = [&used](const entryKey& key, const std::string& id) {
    for (int attempt = 0;; ++attempt) {
      std::string name = key.first;
      name.push_back('\0');
      name += key.second;
      name.push_back('\0');
      name += id;
      name.push_back('\0');
      name += std::to_string(attempt);
      std::string candidate = NewUUIDv5(kNameSpaceOID, name).String();
      if (!used.count(candidate)) return candidate;
    }
  };
  auto take = [&](const Entry& in) {
    // Times are not compared here: a marker drops a matching entry even if the entry was updated
    // after the deletion.
    if (markers.count(tombstoneKey(in.Kind, in.Category, in.Content)) || !validEntry(in)) return;
    Entry e = in;
    e.CreatedAt = e.CreatedAt.UTC();
    e.UpdatedAt = e.UpdatedAt.UTC();
    if (e.ExpiresAt) e.ExpiresAt = e.ExpiresAt->UTC();
    entryKey key = KeyOf(e);
    auto it = stored.find(key);
    if (it != stored.end()) {
      Entry& first = it->second;
      // The later update supplies the text, and a tie keeps the first. The ID stays the first
      // one's, with the earliest creation and latest expiry of the two. If the first has created
      // 5, updated 10, expires 40 and e has 3, 20, 30, the result is e's text with 3, 20, 40.
      Entry winner = e.UpdatedAt.After(first.UpdatedAt) ? e : first;
      winner.ID = first.ID;
      winner.CreatedAt = e.CreatedAt.Before(first.CreatedAt) ? e.CreatedAt : first.CreatedAt;
      if (!first.ExpiresAt) {
        winner.ExpiresAt = e.ExpiresAt;
      } else if (e.ExpiresAt && e.ExpiresAt->After(*first.ExpiresAt)) {
        winner.ExpiresAt = e.ExpiresAt;
      } else {
        winner.ExpiresAt = first.ExpiresAt;
      }
      first = std::move(winner);
      return;
    }
    // Two entries with different keys can carry the same id; the later one gets a derived id so
    // ids stay unique.
    if (e.ID.empty() || used.count(e.ID)) e.ID = derived_id(key, in.ID);
    used.insert(e.ID);
    stored.emplace(std::move(key), std::move(e));
  };
  // The base goes first, so its ids survive when an incoming entry has the same key.
  for (const Entry& e : base.UserProfile) take(e);
  for (const Entry& e : base.Facts) take(e);
  for (const Entry& e : entries) take(e);

  Snapshot out;
  out.Revision = base.Revision;
  out.Generation = base.Generation;
  out.LegacySources = base.LegacySources;
  for (const auto& entry : stored) {
    const Entry& e = entry.second;
    if (e.Kind == "profile") {
      out.UserProfile.push_back(e);
    } else if (Live(e, now)) {
      out.Facts.push_back(e);
    }
  }
  for (const auto& entry : markers) out.Deleted.push_back(entry.second);
  sortEntries(out);
  return out;
}

std::pair<std::vector<Entry>, std::vector<Tombstone>> AccountChanges(const Snapshot& account,
                                                                     const Snapshot& local) {
  std::map<std::string, Time> profile_at;
  std::map<std::string, Time> fact_at;
  for (const Entry& e : account.UserProfile) profile_at[e.Category] = e.UpdatedAt;
  for (const Entry& e : account.Facts) fact_at[identity(e.Content)] = e.UpdatedAt;
  std::vector<Entry> entries;
  for (const Entry& e : local.UserProfile) {
    auto it = profile_at.find(e.Category);
    // Strictly newer only: an entry with equal times on both sides is not sent again.
    if (it == profile_at.end() || e.UpdatedAt.After(it->second)) entries.push_back(e);
  }
  for (const Entry& e : local.Facts) {
    auto it = fact_at.find(identity(e.Content));
    if (it == fact_at.end() || e.UpdatedAt.After(it->second)) entries.push_back(e);
  }
  std::map<deletionKey, Time> deleted_at;
  for (const Tombstone& t : account.Deleted) {
    deleted_at[tombstoneKey(t.Kind, t.Category, t.Normalized)] = t.DeletedAt;
  }
  std::vector<Tombstone> tombstones;
  for (const Tombstone& t : local.Deleted) {
    auto it = deleted_at.find(tombstoneKey(t.Kind, t.Category, t.Normalized));
    // A deletion is likewise passed on only if the account lacks it or has an earlier time for it.
    if (it == deleted_at.end() || t.DeletedAt.After(it->second)) tombstones.push_back(t);
  }
  return {std::move(entries), std::move(tombstones)};
}

}  // namespace quelt::memory
