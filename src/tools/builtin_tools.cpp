#include "tools/builtin_tools.h"

#include "tools/context_remaining.h"
#include "tools/exec_tool.h"
#include "tools/now.h"
#include "tools/registry.h"
#include "tools/workspace_dependencies.h"

namespace quelt::tools {

void registerBuiltinToolFamilies(Registry& registry) {
  // Each family adds its Register call here as it lands, in the order above.
  RegisterExec(registry);
  RegisterNow(registry);
  RegisterContextRemaining(registry);
  RegisterWorkspaceDependencies(registry);
}

}  // namespace quelt::tools
