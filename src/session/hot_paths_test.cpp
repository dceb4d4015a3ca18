// The guarantees that the store's fast paths must keep: an append that stores the message and its
// metadata touch in one transaction, and the loaded-history limit across a run that opens many
// conversations (the real limit is 256 MiB over 1,000 large conversations; here both are scaled
// down by the same factor so it runs in seconds).
#include <gtest/gtest.h>

#include "base/clock.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

constexpr int kConversations = 1000;
constexpr int64_t kLimit = kHistoryLimit / 1024;  // 256 KiB

std::string Name(int i) { return "c" + std::to_string(i); }

TEST(SessionHotPathsTest, EveryAppendStoresItsMessageAndMetadataTouch) {
  DataDir data;
  const Context ctx = Background();
  const std::vector<std::string> roles = {"assistant", "tool", "user", "assistant", "assistant"};
  uint64_t want_revision = 0;
  {
    std::unique_ptr<Manager> manager = NewManager(data.root());
    std::shared_ptr<Session> s = manager->Get(ctx, "web", "t1");
    for (size_t i = 0; i < roles.size(); ++i) {
      ASSERT_FALSE(s->Append(ctx, Msg(roles[i], "m" + std::to_string(i), 1000 + i)));
      // A user message's activity is a metadata change of its own, after the touch.
      if (roles[i] == "user") {
        ++want_revision;
      } else {
        EXPECT_EQ(s->Metadata().UpdatedAt, static_cast<int64_t>(1000 + i));
      }
      EXPECT_EQ(s->Metadata().Revision, ++want_revision) << roles[i];
    }
  }
  ASSERT_FALSE(CloseDatabase(data.root()));
  // A new process sees exactly what was acknowledged.
  std::unique_ptr<Manager> manager = NewManager(data.root());
  std::shared_ptr<Session> s = manager->Get(ctx, "web", "t1");
  const SessionMetadata md = s->Metadata();
  EXPECT_EQ(md.Revision, want_revision);
  EXPECT_EQ(md.CreatedAt, 1000);
  EXPECT_EQ(md.UpdatedAt, static_cast<int64_t>(999 + roles.size()));
  std::vector<provider::Message> messages = s->GetMessages(ctx);
  ASSERT_EQ(messages.size(), roles.size());
  for (size_t i = 0; i < roles.size(); ++i) EXPECT_EQ(messages[i].Content, "m" + std::to_string(i));
  EXPECT_EQ(s->ArchivedMessages(ctx).size(), roles.size());

  // Once the row is gone, the append fails, fences the session and changes nothing in memory.
  StoreRef store = *openSQLite(ctx, data.root());
  ASSERT_FALSE(store->deleteSession(ctx, "t1"));
  EXPECT_TRUE(Is(s->Append(ctx, Msg("assistant", "late")), ErrSessionDeleted));
  EXPECT_EQ(Internals::fenced(*s), ErrSessionDeleted);
  EXPECT_EQ(s->Metadata().Revision, want_revision);
  EXPECT_EQ(s->GetMessages(ctx).size(), roles.size());
}

TEST(SessionHistoryLimitTest, OpeningManyIdleConversationsStaysWithinTheLimit) {
  DataDir data;
  const Context ctx = Background();
  {
    // Each conversation counts about 1 KiB once loaded: its message in both views.
    std::unique_ptr<Manager> seeder = NewManager(data.root());
    for (int i = 0; i < kConversations; ++i) {
      std::shared_ptr<Session> s = seeder->Get(ctx, "web", Name(i));
      ASSERT_FALSE(s->Append(ctx, Msg("assistant", std::string(480, 'a' + i % 26))));
    }
  }
  FakeClock clock;
  std::unique_ptr<Manager> manager = NewManager(data.root());
  manager->SetClock(clock);
  manager->SetHistoryLimitForTesting(kLimit);
  std::vector<std::shared_ptr<Session>> opened;
  int64_t largest = 0;
  for (int i = 0; i < kConversations; ++i) {
    std::shared_ptr<Session> s = manager->Get(ctx, "web", Name(i));
    ASSERT_FALSE(s->EnsureHistory(ctx)) << Name(i);
    ASSERT_GT(s->HistoryBytes(), 0);
    largest = std::max(largest, s->HistoryBytes());
    opened.push_back(std::move(s));
    // A pass as it runs once the earlier conversations have been idle for a while.
    clock.Advance(std::chrono::hours(1));
    Internals::trimHistoriesOnce(*manager);
    int64_t total = 0;
    int loaded = 0;
    for (const auto& o : opened) {
      total += o->HistoryBytes();
      loaded += o->HistoryBytes() > 0 ? 1 : 0;
    }
    ASSERT_LE(total, kLimit) << "after opening " << Name(i);
    // The four most recently used always stay.
    ASSERT_GE(loaded, std::min(i + 1, 4));
    for (int j = std::max(0, i - 3); j <= i; ++j) ASSERT_GT(opened[j]->HistoryBytes(), 0);
  }
  // Most of the conversations were dropped; each loads again in full on its next use.
  int loaded = 0;
  for (const auto& o : opened) loaded += o->HistoryBytes() > 0 ? 1 : 0;
  EXPECT_LT(loaded, kConversations / 2);
  EXPECT_GE(loaded, static_cast<int>(kLimit / largest) - 4);
  for (int i : {0, kConversations / 2}) {
    ASSERT_EQ(opened[i]->HistoryBytes(), 0);
    std::vector<provider::Message> messages = opened[i]->GetMessages(ctx);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Content, std::string(480, 'a' + i % 26));
    EXPECT_GT(opened[i]->HistoryBytes(), 0);
  }
}

}  // namespace
}  // namespace quelt::session
