/*
 * Checks the pure memory rules with hand-built snapshots and fixed times, so no result depends on
 * the clock or on a database. Each test feeds entries, candidates or tombstones through one of the
 * library functions and looks at the records that come back. The boundary cases carry most of the
 * weight: confidence just out of range, an expiry one second past, a tombstone at exactly 90 days.
 * Tests share no state beyond the small builders for times and entries.
 */
#include "memory/entries.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quelt::memory {
namespace {

// Times are second offsets from one fixed instant, so T(-1) is just before the usual "now" of T(0)
// and T(1) just after it.
Time T(int64_t sec) { return Time::Unix(1700000000 + sec, 0).UTC(); }
const auto kDay = std::chrono::hours(24);

// Uses the one time for both creation and update; a test that needs them to differ sets CreatedAt
// afterwards.
Entry Fact(std::string id, std::string content, double conf, Time updated,
           std::optional<Time> expires) {
  return Entry{std::move(id), "fact",  "preference", std::move(content), conf, updated,
               updated,       expires, "src"};
}
Entry Profile(std::string id, std::string cat, std::string content, Time updated) {
  return Entry{std::move(id), "profile",    std::move(cat), std::move(content), 0.9, updated,
               updated,       std::nullopt, "src"};
}

TEST(NormalisationTest, ParagraphAndIdentity) {
  EXPECT_EQ(paragraph("  Likes\tGo \n and  C++ "), "Likes Go and C++");
  EXPECT_EQ(identity("  Likes\tGo \n and  C++ "), "likes go and c++");
  EXPECT_EQ(identity(" \t\n"), "");
}

TEST(PrepareTest, SkipsInvalidCandidatesAndAppliesTheRest) {
  Snapshot base;
  Batch batch;
  // 0.69 and 1.01 sit just outside the accepted range of 0.7 to 1.0. NaN compares false with every
  // bound, so a range check has to be written in a way that still rejects it.
  batch.Facts = {{"preference", "too unsure", 0.69, ""},
                 {"preference", "too sure", 1.01, ""},
                 {"preference", "nan", std::nan(""), ""},
                 {"preference", "   ", 0.9, ""},
                 {"preference", "Prefers tabs", 0.9, ""}};
  batch.UserProfile = {{"favourite_colour", "blue", 0.9, ""}};
  auto changes = Prepare(base, batch, T(0));
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes.value().Writes.size(), 1u);
  const Entry& e = changes.value().Writes[0].entry;
  EXPECT_EQ(e.Content, "Prefers tabs");
  EXPECT_EQ(e.ID.size(), 32u);
  EXPECT_EQ(*e.ExpiresAt, T(0).Add(kFactLifetime));
  EXPECT_EQ(e.SourceID, changes.value().SourceID);
  // The empty base has revision 0, and the prepared snapshot counts one up from its base.
  EXPECT_EQ(changes.value().Snapshot.Revision, 1);
}

TEST(PrepareTest, RefreshesReplacesAndRenews) {
  Snapshot base;
  base.Revision = 4;
  base.UserProfile = {Profile("p1", "occupation", "Writes compilers", T(-100))};
  // With now at T(0), f1 has 1000 seconds left and f2 ran out one second ago.
  base.Facts = {Fact("f1", "Prefers tabs", 0.8, T(-100), T(1000)),
                Fact("f2", "Uses vim", 0.8, T(-100), T(-1))};  // expired
  Batch batch;
  batch.UserProfile = {{"occupation", "writes   COMPILERS", 0.95, ""}};
  // Five fact candidates and the one profile candidate give six writes, the profile first and the
  // facts in batch order, which the indexes below rely on.
  batch.Facts = {{"preference", "prefers TABS", 0.99, ""},
                 {"preference", "Something else", 0.9, "f1"},
                 {"preference", "uses VIM", 0.9, ""},
                 {"preference", "Two", 0.9, ""},
                 {"preference", "two", 0.8, ""}};
  auto changes = Prepare(base, batch, T(0));
  ASSERT_TRUE(changes.ok()) << changes.err().Message();
  const auto& w = changes.value().Writes;
  ASSERT_EQ(w.size(), 6u);
  // The profile paragraph with other spacing and case is a refresh of the stored wording.
  EXPECT_TRUE(w[0].Refresh);
  EXPECT_EQ(w[0].entry.Content, "Writes compilers");
  EXPECT_EQ(w[0].entry.UpdatedAt, T(0));
  // The same fact by identity renews its expiry only.
  EXPECT_TRUE(w[1].Refresh);
  // The stored 0.8 stays although the candidate claims 0.99.
  EXPECT_EQ(w[1].entry.Confidence, 0.8);
  EXPECT_EQ(*w[1].entry.ExpiresAt, T(0).Add(kFactLifetime));
  // An existing id with other text is a confirmation of the stored fact.
  EXPECT_TRUE(w[2].Refresh);
  EXPECT_EQ(w[2].entry.Content, "Prefers tabs");
  // A candidate equal to an expired fact is new, with the stored wording.
  EXPECT_FALSE(w[3].Refresh);
  EXPECT_NE(w[3].entry.ID, "f2");
  EXPECT_EQ(w[3].entry.Content, "Uses vim");
  // Two facts with one identity in a batch: the second refreshes the first.
  EXPECT_FALSE(w[4].Refresh);
  EXPECT_TRUE(w[5].Refresh);
  EXPECT_EQ(w[5].entry.ID, w[4].entry.ID);

  Batch change;
  change.UserProfile = {{"occupation", "Teaches", 0.9, ""}};
  auto replaced = Prepare(base, change, T(0));
  ASSERT_TRUE(replaced.ok());
  const Change& c = replaced.value().Writes[0];
  ASSERT_TRUE(c.Previous);
  EXPECT_EQ(c.Previous->Content, "Writes compilers");
  // A replaced profile field keeps its id and creation time; the old wording travels in Previous.
  EXPECT_EQ(c.entry.ID, "p1");
  EXPECT_EQ(c.entry.CreatedAt, T(-100));
  EXPECT_EQ(c.entry.Content, "Teaches");
}

TEST(PrepareTest, InvalidExistingIDFailsTheBatch) {
  Snapshot base;
  base.UserProfile = {Profile("p1", "occupation", "x", T(0))};
  base.Facts = {Fact("f1", "y", 0.9, T(0), T(1000))};
  // The three ids fail for different reasons: p1 belongs to another category, f1 is a fact and not
  // a profile entry, and the last matches no entry.
  for (Candidate c : {Candidate{"company", "z", 0.9, "p1"}, Candidate{"occupation", "z", 0.9, "f1"},
                      Candidate{"occupation", "z", 0.9, "nope"}}) {
    Batch b;
    b.UserProfile = {c};
    auto r = Prepare(base, b, T(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), Sprintf("invalid existing memory id %q", c.ExistingID));
  }
}

TEST(PrepareTest, TombstonesHoldForNinetyDays) {
  Snapshot base;
  base.Deleted = {{"fact", "", "prefers tabs", T(0)}};
  Batch b;
  b.Facts = {{"preference", "Prefers Tabs", 0.9, ""}};
  // At exactly 90 days the tombstone still blocks the fact; one second later the same candidate is
  // written.
  EXPECT_TRUE(Prepare(base, b, T(0).Add(kTombstoneLifetime)).value().Writes.empty());
  EXPECT_EQ(Prepare(base, b, T(1).Add(kTombstoneLifetime)).value().Writes.size(), 1u);
}

TEST(MergeTest, KeepsFirstIDEarlierCreationLaterUpdate) {
  Snapshot base;
  Entry local = Fact("local", "Prefers tabs", 0.8, T(10), T(100));
  local.CreatedAt = T(5);
  base.Facts = {local};
  Entry remote = Fact("remote", "prefers tabs", 0.95, T(20), T(200));
  remote.CreatedAt = T(1);
  // Reuses the id "local" for different content, so the merge must give this entry another id to
  // keep both.
  Entry clash = Fact("local", "Another fact", 0.9, T(0), T(300));
  Snapshot out = Merge(base, {remote, clash}, {}, T(0));
  ASSERT_EQ(out.Facts.size(), 2u);
  const Entry& merged = out.Facts[0].Confidence == 0.95 ? out.Facts[0] : out.Facts[1];
  const Entry& other = out.Facts[0].Confidence == 0.95 ? out.Facts[1] : out.Facts[0];
  EXPECT_EQ(merged.ID, "local");
  EXPECT_EQ(merged.CreatedAt, T(1));
  EXPECT_EQ(*merged.ExpiresAt, T(200));
  EXPECT_EQ(merged.Content, "prefers tabs");
  EXPECT_EQ(other.ID.size(), 36u);  // a derived version-5 UUID
  EXPECT_EQ(other.ID[14], '5');
}

TEST(MergeTest, CutsToFiftyFacts) {
  Snapshot base;
  for (int i = 0; i < 60; ++i) {
    // Confidence climbs from 0.7 for f00 to 0.995 for f59, so the cut drops f00 to f09 and leaves
    // f10, at 0.75, as the last.
    base.Facts.push_back(
        Fact(Sprintf("f%02d", i), Sprintf("fact %d", i), 0.7 + i * 0.005, T(0), T(1000)));
  }
  Snapshot out = Merge(base, {}, {}, T(0));
  ASSERT_EQ(out.Facts.size(), kMaxFacts);
  EXPECT_EQ(out.Facts.front().ID, "f59");
  EXPECT_EQ(out.Facts.back().ID, "f10");
}

TEST(AccountChangesTest, SendsOnlyNewerLocalData) {
  Snapshot account;
  account.Facts = {Fact("a", "same", 0.9, T(10), T(100))};
  account.Deleted = {{"fact", "", "gone", T(5)}};
  Snapshot local;
  // The account holds "same" under id a and the local copy under id b with equal times, so
  // matching goes by content and that fact is not sent.
  local.Facts = {Fact("b", "same", 0.9, T(10), T(100)), Fact("c", "new", 0.9, T(1), T(100))};
  local.Deleted = {{"fact", "", "gone", T(5)}, {"fact", "", "other", T(1)}};
  auto [entries, tombstones] = AccountChanges(account, local);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, "c");
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0].Normalized, "other");
}

}  // namespace
}  // namespace quelt::memory
