/*
 * Runs the store against a real database in a temporary home and checks it only through its public
 * operations: a snapshot is read, passed back as the base of a write, and the outcome is read with
 * a further snapshot. The revision in that snapshot ties the steps together, because a write is
 * accepted only while its base is still current. A case that writes repeatedly therefore has to
 * read again before the next write. The stamp check at the end needs no database.
 */
#include "memory/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::memory {
namespace {

// The store member is declared after the home member, so it is destroyed first, while the
// temporary home object still exists.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(home.value());
    // The store gets a subfolder rather than the temporary home itself, so the mode checks see the
    // folder that the store uses as its home.
    store_ = NewStore(home_->Join("home"));
  }
  Batch OneFact(std::string content, double confidence = 0.9) {
    Batch b;
    b.Facts = {{"preference", std::move(content), confidence, ""}};
    return b;
  }
  Source Src() { return Source{"s1", json::RawMessage("[]"), json::RawMessage("{}")}; }
  std::unique_ptr<testutil::TempHome> home_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NewHomeIsEmptyWithPrivateModes) {
  auto s = store_->Snapshot(Background());
  ASSERT_TRUE(s.ok()) << s.err().Message();
  EXPECT_EQ(s.value().Revision, 0);
  EXPECT_EQ(s.value().Generation, 0);
  EXPECT_TRUE(s.value().Facts.empty());
  EXPECT_TRUE(s.value().LegacySources.empty());
  struct stat st;
  ASSERT_EQ(stat(store_->Path().c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: 0100600 for a
  // regular file becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(home_->Join("home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, ApplyStoresAndFencesOnRevision) {
  auto base = store_->Snapshot(Background());
  ASSERT_TRUE(base.ok());
  Time now = Time::Now();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(store_->Apply(Background(), base.value(), OneFact("Prefers tabs"), Src(), now));
  auto after = store_->Snapshot(Background());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value().Revision, 1);
  ASSERT_EQ(after.value().Facts.size(), 1u);
  EXPECT_EQ(after.value().Facts[0].Content, "Prefers tabs");
  // The old base is stale now; so is any base after a delete, a bind or a wipe.
  EXPECT_TRUE(
      Is(store_->Apply(Background(), base.value(), OneFact("x"), Src(), now), ErrStaleSnapshot));
  // Deleting moves the revision on, so the snapshot taken at revision 1 can no longer serve as a
  // base.
  ASSERT_FALSE(store_->DeleteEntry(Background(), after.value().Facts[0].ID));
  EXPECT_TRUE(
      Is(store_->Apply(Background(), after.value(), OneFact("x"), Src(), now), ErrStaleSnapshot));
  auto deleted = store_->Snapshot(Background());
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(deleted.value().Facts.empty());
  ASSERT_EQ(deleted.value().Deleted.size(), 1u);
  // The tombstone keeps the deleted fact from coming back.
  ASSERT_FALSE(store_->Apply(Background(), deleted.value(), OneFact("prefers TABS"), Src(), now));
  // The last batch was accepted without an error although its only fact was dropped. It differs
  // from the deleted "Prefers tabs" only in case, so the tombstone has to match regardless of
  // case.
  EXPECT_TRUE(store_->Snapshot(Background()).value().Facts.empty());
  EXPECT_TRUE(Is(store_->DeleteEntry(Background(), "nope"), ErrEntryNotFound));
}

TEST_F(StoreTest, KeepsFiftyFacts) {
  for (int i = 0; i < 51; ++i) {
    auto base = store_->Snapshot(Background());
    ASSERT_TRUE(base.ok());
    // Fifty-one distinct facts go in. The first is both the oldest and the least confident, 0.7
    // against 0.9, and is the one that must be missing at the end.
    double c = i == 0 ? 0.7 : 0.9;
    ASSERT_FALSE(store_->Apply(Background(), base.value(), OneFact(Sprintf("fact %d", i), c), Src(),
                               Time::Now()));
  }
  auto s = store_->Snapshot(Background());
  ASSERT_EQ(s.value().Facts.size(), kMaxFacts);
  for (const Entry& e : s.value().Facts) EXPECT_NE(e.Content, "fact 0");
}

TEST_F(StoreTest, LegacyFilesImportedOnceAndProcessedByApply) {
  // The folder is made by hand because the legacy file has to exist before the store first opens
  // the home.
  ASSERT_FALSE(MkdirAll(home_->Join("home"), 0700));
  ASSERT_FALSE(WriteFile(home_->Join("home/MEMORY.md"), "- likes tea\n", 0600));
  auto s = store_->Snapshot(Background());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.value().LegacySources.size(), 1u);
  EXPECT_EQ(s.value().LegacySources[0].Name, "MEMORY.md");
  EXPECT_EQ(s.value().LegacySources[0].Content, "- likes tea\n");
  // Even a batch without facts marks the legacy sources of its base as processed, so the next
  // snapshot no longer offers them.
  ASSERT_FALSE(store_->Apply(Background(), s.value(), Batch{}, Src(), Time::Now()));
  EXPECT_TRUE(store_->Snapshot(Background()).value().LegacySources.empty());
}

TEST_F(StoreTest, AccountBindingAndFencedWrites) {
  ASSERT_FALSE(store_->Apply(Background(), store_->Snapshot(Background()).value(),
                             OneFact("Prefers tabs"), Src(), Time::Now()));
  // The first owner adopts the memory; the same owner again changes nothing.
  ASSERT_FALSE(store_->BindAccount(Background(), "user-1"));
  int64_t rev = store_->Snapshot(Background()).value().Revision;
  ASSERT_FALSE(store_->BindAccount(Background(), "user-1"));
  EXPECT_EQ(store_->Snapshot(Background()).value().Revision, rev);
  EXPECT_EQ(store_->Snapshot(Background()).value().Facts.size(), 1u);
  EXPECT_EQ(store_->Account(Background()).value(), "user-1");
  // Another owner wipes it.
  ASSERT_FALSE(store_->BindAccount(Background(), "user-2"));
  auto wiped = store_->Snapshot(Background()).value();
  EXPECT_TRUE(wiped.Facts.empty());
  // From 0 in a new home, the generation stands at 1 after one adoption and one wipe.
  EXPECT_EQ(wiped.Generation, 1);

  auto stale = store_->ClearAtRevision(Background(), wiped.Revision - 1);
  ASSERT_TRUE(stale.ok());
  // A revision mismatch is an ordinary outcome: the result is ok and holds false, unlike Apply,
  // which returns ErrStaleSnapshot.
  EXPECT_FALSE(stale.value());
  Snapshot incoming;
  Time now = Time::Now();
  incoming.Facts = {Entry{"a1", "fact", "preference", "From account", 0.9, now, now,
                          now.Add(kFactLifetime), "acct-src"}};
  // The revision read before the refused clear still works here, which shows that a refused clear
  // leaves the revision alone.
  auto replaced = store_->ReplaceFromAccount(Background(), wiped.Revision, incoming);
  ASSERT_TRUE(replaced.ok()) << replaced.err().Message();
  EXPECT_TRUE(replaced.value());
  auto s = store_->Snapshot(Background()).value();
  ASSERT_EQ(s.Facts.size(), 1u);
  EXPECT_EQ(s.Facts[0].ID, "a1");
}

// Nine fraction digits are written even when they are zero. Without them "30Z" would sort after
// "30.000000005Z", because '.' comes before 'Z', and text order would no longer be time order.
TEST(StampTest, FixedWidth) {
  EXPECT_EQ(stamp(Time::Unix(1740816930, 0)), "2025-03-01T08:15:30.000000000Z");
  EXPECT_EQ(stamp(Time::Unix(1740816930, 5)), "2025-03-01T08:15:30.000000005Z");
}

}  // namespace
}  // namespace quelt::memory
