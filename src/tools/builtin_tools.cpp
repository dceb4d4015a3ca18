#include "tools/builtin_tools.h"

#include "tools/apply_patch.h"
#include "tools/context_remaining.h"
#include "tools/edit_file.h"
#include "tools/file_tools.h"
#include "tools/now.h"
#include "tools/registry.h"
#include "tools/schedule.h"
#include "tools/workspace_dependencies.h"

namespace quelt::tools {

void registerBuiltinToolFamilies(Registry& registry) {
  // Each family adds its Register call here as it lands, in the order above.
  RegisterSchedules(registry);
  RegisterFile(registry);
  RegisterEditFile(registry);
  RegisterApplyPatch(registry);
  RegisterNow(registry);
  RegisterContextRemaining(registry);
  RegisterWorkspaceDependencies(registry);
}

}  // namespace quelt::tools
