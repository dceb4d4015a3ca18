// load_workspace_dependencies: tells the model where the workspace runtime bundle's Python,
// Node.js, native programs, package folders and package indexes are. A read-only, host-only tool
// offered through deferral in the group "runtime".
#pragma once

#include <string>

#include "tools/registry_services.h"

namespace quelt::tools {

class Registry;

// Registers load_workspace_dependencies in the host module.
void RegisterWorkspaceDependencies(Registry& registry);

// The tool's text for the registry's current bundle (null: none): the bundle's text for the
// model, with a note on the bundled Python's packages when that Python lies inside the bundle.
std::string loadWorkspaceDependenciesHandler(const RuntimeBundle* bundle);

}  // namespace quelt::tools
