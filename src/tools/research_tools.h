// The research service's tools as the model sees them: web_search, web_fetch, image_gen,
// img2pptx and get_tool_task_result (plus await_tool_tasks and list_ppt_templates, which have
// files of their own). A call fills defaults, uploads local images, calls the service and turns
// the raw result into the model's text. The tools are read-only but not auto-approved: they
// charge the account's points.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

struct vuverurureToolDef {
  std::string name;
  std::string description;
  std::string parameters;  // compact JSON schema
};

// Registers the five tools, the task waiter and the template list, and installs the registry's
// spill saver.
void RegisterVuverurure(Registry& registry);
// Installs the process-wide hooks the research and image tools provide: the image slot of
// read_file, ask_user's remote image reader and its PPT template catalogue. The program calls it
// once at start.
void InstallResearchProcessHooks();

const std::vector<vuverurureToolDef>& vuverurureToolDefs();
ToolFunc vuverurureToolHandler(std::weak_ptr<const Registry> registry, std::string tool);
// The arguments to send (none: send the call's own), or a failure.
quelt::Result<std::optional<std::string>> normalizeVuverurureToolArguments(
    const Context& ctx, const Registry* registry, std::string_view tool,
    std::string_view arguments);
Error vuverurureTaskResultFailure(std::string_view raw);
std::string formatVuverurureResult(std::string_view tool, std::string_view raw);
std::string formatAsyncVuverurureTaskStart(std::string_view tool, std::string_view raw);
std::string firstNonEmpty(const std::vector<std::string>& texts);

}  // namespace quelt::tools
