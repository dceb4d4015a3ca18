// understand_image: asks the auto-vision model of the maker's model gateway about an image that
// has an http(s) address, with the signed-in account's token, and answers with the model's text.
// The gateway fetches the image itself; nothing is downloaded here. Its base address is the model
// gateway origin (QUELT_MODEL_GATEWAY_URL, https unless the host is loopback) followed by "/v1".
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// Registers understand_image in the image-understanding module as a read-only tool.
void RegisterImageUnderstanding(Registry& registry);

// The gateway's OpenAI-compatible base ("<origin>/v1"), or why the origin may not be used.
quelt::Result<std::string> imageUnderstandingBaseURL();
quelt::Result<std::string> imageUnderstandingBaseURLFor(std::string_view origin);

TextResult understandImageHandler(const Context& ctx, const ToolArguments& arguments);

}  // namespace quelt::tools
