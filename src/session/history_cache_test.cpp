#include <gtest/gtest.h>

#include "base/time.h"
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
    for (int i = 0; i < 6; ++i) {
      std::shared_ptr<Session> s = manager_->Get(ctx_, "web", "s" + std::to_string(i));
      ASSERT_FALSE(s->Append(ctx_, Msg("user", std::string(100, 'a'))));
      sessions_.push_back(s);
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
  // A pass as it would run an hour from now, when every session is idle.
  void Trim() { manager_->trimHistoriesOnce(Time::Now().UnixNano() + int64_t{3600} * 1000000000); }

  Context ctx_ = Background();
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
  manager_->trimHistoriesOnce(Time::Now().UnixNano());  // all used within two minutes
  EXPECT_EQ(Loaded(), std::vector<bool>(6, true));

  {
    std::lock_guard held(sessions_[1]->mu);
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
  manager_->trimHistories();
  EXPECT_EQ(Loaded(), std::vector<bool>(6, true));
  EXPECT_EQ(sessions_[0]->GetMessages(ctx_).size(), 1u);
}

// Growth only counts the loaded histories when the last count plus the growth since could be
// over the limit; the count is exact and restarts the bound.
TEST_F(SessionHistoryCacheTest, GrowthCountsTheTotalOnlyWhenItCouldBeOver) {
  const int64_t total = Total();
  ASSERT_GT(total, 0);
  manager_->SetHistoryLimitForTesting(total + 100);
  ASSERT_FALSE(manager_->overHistoryLimit());  // counts: the bound is the exact total again
  EXPECT_FALSE(manager_->historyGrew(60));      // total + 60: within, not counted
  EXPECT_FALSE(manager_->historyGrew(0));
  // total + 120 could be over: counted, and the histories did not really grow, so not over.
  EXPECT_FALSE(manager_->historyGrew(60));
  EXPECT_FALSE(manager_->historyGrew(90));  // the count restarted the bound at the exact total
  // A real growth past the limit is found.
  manager_->SetHistoryLimitForTesting(total - 1);
  EXPECT_TRUE(manager_->historyGrew(1));
  manager_->SetHistoryLimitForTesting(total);
  EXPECT_FALSE(manager_->historyGrew(-50));
}

}  // namespace
}  // namespace quelt::session
