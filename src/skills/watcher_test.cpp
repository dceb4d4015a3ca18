#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/file.h"
#include "skills/loader.h"
#include "testutil/temp_home.h"

namespace quelt::skills {
namespace {

using namespace std::chrono_literals;

// Counts the loader's reloads through its hook and waits for them.
class Reloads {
 public:
  explicit Reloads(Loader& l) {
    l.SetReloadHook([this] {
      std::lock_guard g(mu_);
      count_++;
      cv_.notify_all();
    });
  }
  bool WaitFor(int n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, 20s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }
  // Waits until the debounce timer is armed, then lets it fire.
  void fireDebounce() {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    ASSERT_FALSE(clock_.BlockUntilWaiters(1, ctx));
    clock_.Advance(499ms);
    clock_.Advance(1ms);
  }
  std::unique_ptr<testutil::TempHome> home_;
  FakeClock clock_;
};

TEST_F(WatcherTest, AMissingRootIsFollowedUntilItsSkillsAppear) {
  // The project exists; its .quelt/skills root does not yet.
  const std::string project = home_->Join("project");
  ASSERT_FALSE(MkdirAll(project));
  Loader l("/home", project, clock_);
  Reloads reloads(l);
  ASSERT_FALSE(l.StartWatching());
  ASSERT_FALSE(l.StartWatching());  // a second start changes nothing

  // A dot folder that leads nowhere near the root is ignored entirely.
  ASSERT_FALSE(MkdirAll(project + "/.git"));
  // Created level by level, as a user would, with one rescan after each step's burst.
  ASSERT_FALSE(Mkdir(project + "/.quelt"));
  fireDebounce();
  ASSERT_TRUE(reloads.WaitFor(1));
  ASSERT_FALSE(Mkdir(project + "/.quelt/skills"));
  fireDebounce();
  ASSERT_TRUE(reloads.WaitFor(2));
  ASSERT_FALSE(Mkdir(project + "/.quelt/skills/pdf"));
  ASSERT_FALSE(WriteFile(project + "/.quelt/skills/pdf/SKILL.md", "---\nname: pdf\n---\nread"));
  ASSERT_FALSE(WriteFile(project + "/.quelt/skills/pdf/SKILL.md", "---\nname: pdf\n---\nread2"));
  fireDebounce();
  ASSERT_TRUE(reloads.WaitFor(3));
  EXPECT_EQ(l.GetSkill("pdf").value_or(""), "read2");
  l.StopWatching();
  l.StopWatching();  // stopping again is a no-op
}

TEST_F(WatcherTest, EditsAndDeletionsReachTheRegistry) {
  const std::string root = home_->Join("root");
  ASSERT_FALSE(MkdirAll(root + "/a/nested"));
  ASSERT_FALSE(WriteFile(root + "/a/SKILL.md", "one"));
  Loader l({root}, clock_);
  l.LoadSkills();
  Reloads reloads(l);
  ASSERT_FALSE(l.StartWatching());
  // A change deep in a skill folder is seen through its folder's own watch.
  ASSERT_FALSE(WriteFile(root + "/a/nested/ref.md", "x"));
  ASSERT_FALSE(WriteFile(root + "/a/SKILL.md", "two"));
  fireDebounce();
  ASSERT_TRUE(reloads.WaitFor(1));
  EXPECT_EQ(l.GetSkill("a").value_or(""), "two");
  ASSERT_FALSE(RemoveAll(root + "/a"));
  fireDebounce();
  ASSERT_TRUE(reloads.WaitFor(2));
  EXPECT_FALSE(l.GetSkill("a").has_value());

  // After a stop a new start watches afresh.
  l.StopWatching();
  ASSERT_FALSE(l.StartWatching());
  ASSERT_FALSE(MkdirAll(root + "/b"));
  ASSERT_FALSE(WriteFile(root + "/b/SKILL.md", "b"));
  fireDebounce();
  ASSERT_TRUE(reloads.WaitFor(3));
  EXPECT_TRUE(l.GetSkill("b").has_value());
}

}  // namespace
}  // namespace quelt::skills
