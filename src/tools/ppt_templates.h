// The research service's PPT template catalogue: list_ppt_templates gives the model one page of
// it, and fetchAllPPTTemplates reads the whole catalogue (at most 1,000 templates, within a
// minute) for ask_user's template gallery.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tools/ask_user_catalog.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// Registers list_ppt_templates, deferred in the group "vuverurure".
void registerPPTTemplateCatalog(Registry& registry);

struct pptTemplatePage {
  std::vector<PPTTemplate> templates;  // the usable ones
  size_t received = 0;                 // templates in the answer before any was dropped
};
quelt::Result<pptTemplatePage> fetchPPTTemplatePage(const Context& ctx, std::string_view query,
                                                    int limit, int offset);
quelt::Result<std::vector<PPTTemplate>> fetchAllPPTTemplates(const Context& ctx);

TextResult listPPTTemplatesHandler(const Context& ctx, const ToolArguments& arguments);

}  // namespace quelt::tools
