/*
 * Checks the wake texts and task summaries character by character against literal expectations.
 * The group test goes through wakeText and so covers the three builders, the summary test runs
 * sandbox records through head, trimming, cut and indentation, and the last test pins how lines
 * are split.
 */
#include "agent/wake_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::agent {
namespace {

// The expected heads are written out here instead of taken from the builders, so a changed
// character in a prompt fails the test. The stall text spells out 20, which ties it to
// kStallMinutes.
const std::string kWakeHead =
    "[后台任务完成 · 系统自动触发，非用户消息] 以下后台任务已结束。请基于结果继续之前正在进行的工"
    "作；若任务失败，判断是否需要重试或调整方案；若已无需后续动作，简短说明即可。\n\n";
const std::string kLimitHead =
    "[后台任务完成 · 已到最长运行时长被停止 · 系统自动触发，非用户消息] "
    "以下后台任务已结束，其中有任务因到达最长运行时长被系统停止。请先用一两句话告诉用户哪个任务被停"
    "止、为什么，再基于结果继续之前的工作；需要重跑时，按预计耗时用 exec 的 max_runtime_minutes "
    "设定更合适的时长，或换一个更快的办法。\n\n";
const std::string kStallHead =
    "[后台任务无进展 · 系统自动触发，非用户消息] "
    "以下后台任务仍在运行，但已连续 20 分钟没有新输出，云电脑一直在按规格计费。请查看日志和进程判断"
    "它是否卡住：确实卡住或没有进展，就用 exec 的 action \"stop\" "
    "停掉它，并换一个办法完成原来的工作；如果它仍在正常工作（例如本来就不输出的长时间编译或下载），"
    "简短说明后结束本轮继续等待，不要轮询。\n\n";

TEST(WakeTextTest, GroupPicksItsTextAndEverySummaryEndsTheLine) {
  struct Case {
    bool stall;
    bool limit;
    std::vector<std::string> summaries;
    std::string want;
  };
  // The row with both flags set fixes the precedence of stall over limit.
  const std::vector<Case> cases = {
      {false, false, {}, kWakeHead},
      {false, false, {"- a", "- b"}, kWakeHead + "- a\n- b\n"},
      {false, true, {"- a"}, kLimitHead + "- a\n"},
      {true, true, {"- s"}, kStallHead + "- s\n"},
      {true, false, {}, kStallHead},
  };
  for (const Case& c : cases) {
    backgroundWakeGroup group;
    group.stall = c.stall;
    group.limitStopped = c.limit;
    group.summaries = c.summaries;
    EXPECT_EQ(wakeText(group), c.want) << c.stall << c.limit << c.summaries.size();
  }
}

TEST(WakeTextTest, SandboxSummaries) {
  tools::SandboxBackgroundTask task;
  task.ID = "sbg_1";
  task.Status = "failed";
  task.ExitCode = 2;
  task.Command = "make all";
  // The log is 500 bytes over the limit of 2000, so a correct cut drops exactly the x part.
  const std::string big = std::string(500, 'x') + std::string(2000, 'y');
  struct Case {
    std::string error;
    std::string log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "", "- sbg_1 (failed, exit 2): make all"},
      {"", " \n\t \n", "- sbg_1 (failed, exit 2): make all"},
      {"boom", "", "- sbg_1 (failed, exit 2): make all\n  错误：boom"},
      {"", "\n one\n\ntwo \n",
       "- sbg_1 (failed, exit 2): make all\n  日志尾部：\n    one\n    \n    two"},
      {"", big, "- sbg_1 (failed, exit 2): make all\n  日志尾部：\n    " + std::string(2000, 'y')},
  };
  for (const Case& c : cases) {
    task.Error = c.error;
    EXPECT_EQ(summarizeSandboxBackgroundTask(c.log, task), c.want) << c.log.size();
  }
}

TEST(WakeTextTest, IndentLines) {
  EXPECT_EQ(indentLines(""), "");
  EXPECT_EQ(indentLines("a"), "    a");
  EXPECT_EQ(indentLines("a\n\nb"), "    a\n    \n    b");
  // A final line feed opens one more, empty line, which is indented too.
  EXPECT_EQ(indentLines("a\n"), "    a\n    ");
}

}  // namespace
}  // namespace quelt::agent
