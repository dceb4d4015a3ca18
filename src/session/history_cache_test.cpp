#include <gtest/gtest.h>

#include "base/clock.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

class SessionHistoryCacheTest : public ::testing::Test {
 protected:
  // Six sessions with one message each, used in order, so s0 is the least recently used.
  void SetUp() override {
    manager_->SetClock(clock_);
    for (int i = 0; i < 6; ++i) {
      std::shared_ptr<Session> s = manager_->Get(ctx_, "web", "s" + std::to_string(i));
      ASSERT_FALSE(s->Append(ctx_, Msg("user", std::string(100, 'a'))));
      sessions_.push_back(s);
      clock_.Advance(std::chrono::seconds(1));
    }
  }
  int64_t Total() {
    int64_t total = 0;
    for (const auto& s : sessions_) total += s->HistoryBytes();
    return total;
  }
  std::vector<bool> Loaded() {
    std::vector<bool> out;
    for (const auto& s : sessions_) out.push_back(s->HistoryBytes() > 0);
    return out;
  }
  // A pass an hour later, when every session is idle.
  void Trim() {
    clock_.Advance(std::chrono::hours(1));
    Internals::trimHistoriesOnce(*manager_);
  }

  Context ctx_ = Background();
  FakeClock clock_;
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
  std::vector<std::shared_ptr<Session>> sessions_;
};

TEST_F(SessionHistoryCacheTest, DropsOldestUntilUnderTheLimitButNeverTheNewestFour) {
  manager_->SetHistoryLimitForTesting(Total() - 1);
  Trim();
  EXPECT_EQ(Loaded(), (std::vector<bool>{false, true, true, true, true, true}));

  manager_->SetHistoryLimitForTesting(0);
  Trim();
  EXPECT_EQ(Loaded(), (std::vector<bool>{false, false, true, true, true, true}));
  EXPECT_TRUE(manager_->IsLoaded("s0"));

  // A dropped history loads again on the next access and is counted again.
  manager_->SetHistoryLimitForTesting(kHistoryLimit);
  EXPECT_EQ(sessions_[0]->GetMessages(ctx_).size(), 1u);
  EXPECT_GT(sessions_[0]->HistoryBytes(), 0);
}

TEST_F(SessionHistoryCacheTest, SkipsBusyRecentAndLockedSessions) {
  manager_->SetHistoryInUse([](const std::string& id) { return id == "s0"; });
  manager_->SetHistoryLimitForTesting(0);
  Internals::trimHistoriesOnce(*manager_);  // all used within two minutes
  EXPECT_EQ(Loaded(), std::vector<bool>(6, true));

  {
    MutexLock held(Internals::mutex(*sessions_[1]));
    Trim();
  }
  EXPECT_EQ(Loaded(), std::vector<bool>(6, true));
  Trim();
  EXPECT_EQ(Loaded(), (std::vector<bool>{true, false, true, true, true, true}));
}

TEST_F(SessionHistoryCacheTest, GrowthOverTheLimitStartsTrimmingInTheBackground) {
  manager_->SetHistoryLimitForTesting(Total());
  // Counting over the limit starts a task; recent sessions stay, so nothing is lost either way.
  ASSERT_FALSE(sessions_[5]->Append(ctx_, Msg("user", "more")));
  Internals::trimHistories(*manager_);
  EXPECT_EQ(Loaded(), std::vector<bool>(6, true));
  EXPECT_EQ(sessions_[0]->GetMessages(ctx_).size(), 1u);
}

// Growth only counts the loaded histories when the last count plus the growth since could be
// over the limit; the count is exact and restarts the bound.
TEST_F(SessionHistoryCacheTest, GrowthCountsTheTotalOnlyWhenItCouldBeOver) {
  const int64_t total = Total();
  ASSERT_GT(total, 0);
  manager_->SetHistoryLimitForTesting(total + 100);
  ASSERT_FALSE(
      Internals::overHistoryLimit(*manager_));  // counts: the bound is the exact total again
  EXPECT_FALSE(Internals::historyGrew(*manager_, 60));  // total + 60: within, not counted
  EXPECT_FALSE(Internals::historyGrew(*manager_, 0));
  // total + 120 could be over: counted, and the histories did not really grow, so not over.
  EXPECT_FALSE(Internals::historyGrew(*manager_, 60));
  EXPECT_FALSE(
      Internals::historyGrew(*manager_, 90));  // the count restarted the bound at the exact total
  // A real growth past the limit is found.
  manager_->SetHistoryLimitForTesting(total - 1);
  EXPECT_TRUE(Internals::historyGrew(*manager_, 1));
  manager_->SetHistoryLimitForTesting(total);
  EXPECT_FALSE(Internals::historyGrew(*manager_, -50));
}

}  // namespace
}  // namespace quelt::session
