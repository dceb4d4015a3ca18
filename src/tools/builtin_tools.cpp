#include "tools/builtin_tools.h"

#include "tools/registry.h"

namespace quelt::tools {

void registerBuiltinToolFamilies(Registry& registry) {
  // No built-in family has landed yet; each adds its Register call here, in the order above.
  (void)registry;
}

}  // namespace quelt::tools
