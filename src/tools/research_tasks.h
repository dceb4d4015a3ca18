// await_tool_tasks: waits inside one tool call for asynchronous research tasks (image_gen,
// img2pptx), polling get_tool_task_result for every open task until each is terminal or the time
// limit passes. A time-out is an ordinary answer; the remote tasks go on.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

struct vuverurureAwaitTask {
  std::string task_id;
  std::string status;
  std::string url;
  std::string error;
};

// Registers await_tool_tasks in the research module, deferred with the image tools.
void registerVuverurureTaskAwaiter(Registry& registry);

// Trimmed ids without repeats; refuses none, more than 64 entries, and blank ones.
quelt::Result<std::vector<std::string>> normalizeVuverurureAwaitTaskIDs(
    const std::vector<std::string>& ids);
vuverurureAwaitTask parseVuverurureAwaitTask(std::string_view task_id, std::string_view raw);
bool vuverurureAwaitTerminal(std::string_view status);
std::string formatVuverurureAwaitResponse(std::string_view status,
                                          const std::vector<vuverurureAwaitTask>& tasks,
                                          int64_t poll_count);
TextResult vuverurureTaskAwaitHandler(const Context& ctx, const ToolArguments& arguments);

}  // namespace quelt::tools
