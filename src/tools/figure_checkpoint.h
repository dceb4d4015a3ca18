// figure_checkpoint: the review protocol of drawing tasks. begin records the user's requirements
// and answers with the checklist; inspect attaches the actual pixels of every preview of one
// revision, with the SHA-256 of each attached data URL, which the turn loop's figure review
// compares to notice unchanged images. Keeps no state.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tools/typed_result.h"

namespace quelt::tools {

class Registry;

// Registers figure_checkpoint in the core module, read-only and requiring the sandbox where one
// is required.
void RegisterFigureCheckpoint(Registry& registry);

quelt::Result<Result> figureCheckpoint(const Context& ctx, std::string_view workspace,
                                       const ToolArguments& arguments);

}  // namespace quelt::tools
