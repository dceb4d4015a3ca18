/*
 * Turns background tasks into the prompt text that wakes the model. A task record first becomes a
 * summary: a head with id, status, exit code, command and error, then an indented excerpt from the
 * end of its log. The summaries collected in a group then pass through wakeText, which picks one
 * of three instruction texts and puts them below it. Parts added to a summary bring their own
 * leading line feed, while the one that ends a summary comes from the text builders.
 */
#include "agent/wake_text.h"

#include "agent/agent.h"
#include "base/format.h"
#include "base/strings.h"

namespace quelt::agent {

namespace {

// The stall notice comes after this long without output, whatever the sandbox measured.
constexpr int kStallMinutes = 20;

// Summaries must arrive without a final line feed; one that had it would leave an empty line
// before the next.
void appendSummaries(std::string& text, const std::vector<std::string>& summaries) {
  for (const std::string& summary : summaries) {
    text += summary;
    text += "\n";
  }
}

}  // namespace

std::string buildWakeText(const std::vector<std::string>& summaries) {
  std::string text = "[后台任务完成 · 系统自动触发，非用户消息] ";
  text += "以下后台任务已结束。请基于结果继续之前正在进行的工作；";
  text += "若任务失败，判断是否需要重试或调整方案；若已无需后续动作，简短说明即可。\n\n";
  appendSummaries(text, summaries);
  return text;
}

std::string buildLimitWakeText(const std::vector<std::string>& summaries) {
  std::string text = "[后台任务完成 · 已到最长运行时长被停止 · 系统自动触发，非用户消息] ";
  text +=
      "以下后台任务已结束，其中有任务因到达最长运行时长被系统停止。请先用一两句话告诉用户哪个任务"
      "被停止、为什么，";
  text +=
      "再基于结果继续之前的工作；需要重跑时，按预计耗时用 exec 的 max_runtime_minutes "
      "设定更合适的时长，或换一个更快的办法。\n\n";
  appendSummaries(text, summaries);
  return text;
}

std::string buildStallWakeText(const std::vector<std::string>& summaries) {
  std::string text = "[后台任务无进展 · 系统自动触发，非用户消息] ";
  text += Sprintf("以下后台任务仍在运行，但已连续 %d 分钟没有新输出，云电脑一直在按规格计费。",
                  kStallMinutes);
  text +=
      "请查看日志和进程判断它是否卡住：确实卡住或没有进展，就用 exec 的 action \"stop\" "
      "停掉它，并换一个办法完成原来的工作；";
  text +=
      "如果它仍在正常工作（例如本来就不输出的长时间编译或下载），简短说明后结束本轮继续等待，"
      "不要轮询。\n\n";
  appendSummaries(text, summaries);
  return text;
}

std::string wakeText(const backgroundWakeGroup& group) {
  // Stall is tested first, so a group with both flags set gets the stall text and its advice for
  // tasks still running.
  if (group.stall) return buildStallWakeText(group.summaries);
  if (group.limitStopped) return buildLimitWakeText(group.summaries);
  return buildWakeText(group.summaries);
}

std::string summarizeTaskHead(std::string_view id, std::string_view status, int64_t exit_code,
                              std::string_view command, std::string_view error) {
  std::string out = Sprintf("- %s (%s, exit %d): %s", id, status, exit_code, command);
  if (!error.empty()) out += Sprintf("\n  错误：%s", error);
  return out;
}

std::string summaryLogTail(std::string_view tail) {
  if (tail.empty()) return "";
  return Sprintf("\n  日志尾部：\n%s", indentLines(tail));
}

std::string summarizeSandboxBackgroundTask(std::string_view log,
                                           const tools::SandboxBackgroundTask& task) {
  std::string out =
      summarizeTaskHead(task.ID, task.Status, task.ExitCode, task.Command, task.Error);
  // Trimming before the cut keeps blank space at the end from using up the quota; a trimmed log of
  // 2500 bytes loses its first 500.
  std::string_view tail = TrimSpace(log);
  // A plain byte cut: the model reads the tail, so a split character at its start is harmless.
  if (tail.size() > static_cast<size_t>(bgWakeLogTailBytes)) {
    tail.remove_prefix(tail.size() - static_cast<size_t>(bgWakeLogTailBytes));
  }
  return out + summaryLogTail(tail);
}

std::string Agent::summarizeFinishedTask(const tools::BackgroundTaskInfo& task) const {
  std::string out =
      summarizeTaskHead(task.ID, task.Status, task.ExitCode, task.Command, task.Error);
  // Statuses other than "done" get neither sentence.
  if (task.Status == "done") {
    out += task.OutputsVerified
               ? "\n  声明的输出已通过文件/表格检查；分析质量仍须依据实际证据验收。"
               : "\n  仅确认进程结束；未由运行时验证输出文件，不能据此声称下载或分析完成。";
  }
  Result<std::string> tail = registry_->ReadBackgroundTaskLog(task.ID, bgWakeLogTailBytes);
  // An unreadable log costs the summary just its tail; the head is still reported.
  if (!tail.ok()) return out;
  // Just the final line feeds go, so the first line keeps its indentation.
  std::string_view text = *tail;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return out + summaryLogTail(text);
}

std::string indentLines(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) out += "\n";
    first = false;
    out += "    ";
    out += line;
  }
  return out;
}

}  // namespace quelt::agent
