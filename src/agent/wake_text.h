// The texts of background wakes: the fixed instruction that opens a wake turn (tasks finished, a
// task stopped at its maximum run time, tasks stalled) and the one-entry summaries of the tasks
// it reports. The instruction texts are prompts for the model and stay exactly as written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/background_wake.h"
#include "tools/sandbox_background.h"

namespace quelt::agent {

// The most of a task's log a summary quotes.
inline constexpr int64_t bgWakeLogTailBytes = 2000;

// The wake text of the group: the stall text, else the limit text when a task was stopped at its
// limit, else the plain one.
std::string wakeText(const backgroundWakeGroup& group);
// The fixed parts followed by each summary and a line feed.
std::string buildWakeText(const std::vector<std::string>& summaries);
std::string buildLimitWakeText(const std::vector<std::string>& summaries);
std::string buildStallWakeText(const std::vector<std::string>& summaries);

// One summary of a sandbox task: its line, its error and the last 2000 bytes of the trimmed log.
std::string summarizeSandboxBackgroundTask(std::string_view log,
                                           const tools::SandboxBackgroundTask& task);
// The summary head shared by local and sandbox tasks: the task line and its error.
std::string summarizeTaskHead(std::string_view id, std::string_view status, int64_t exit_code,
                              std::string_view command, std::string_view error);
// The log tail entry of a summary; "" for an empty tail.
std::string summaryLogTail(std::string_view tail);

// Every line of the text, empty ones too, behind four spaces; the empty text stays empty.
std::string indentLines(std::string_view text);

}  // namespace quelt::agent
