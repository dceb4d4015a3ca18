// Environments handed to programs the agent starts, with the traces of this running server
// removed: its identity (home, host, port, release, rollout and deployment settings) for every
// tool command, and for an outside service also every QUELT_ variable and every path into a
// runtime bundle, so that the service uses only the project's own tools.
#pragma once

#include <string>
#include <vector>

#include "runtime/bundle.h"

namespace quelt::runtime {

// env without the entries whose name, upper-cased, is QUELT_HOME, QUELT_HOST, QUELT_PORT,
// QUELT_RELEASE_ID, QUELT_EXECUTION_ROLE, QUELT_SSH_VERIFY_OPERATION or
// QUELT_SSH_RUNTIME_INSTANCE_ID, or begins with QUELT_ROLLOUT_ or QUELT_DEPLOYMENT_. Order kept.
std::vector<std::string> WithoutServiceIdentity(const std::vector<std::string>& env);

// env for an outside service: every QUELT_ variable dropped; the parts of PATH, NODE_PATH and
// PYTHONPATH inside a runtime root dropped; VIRTUAL_ENV, CONDA_PREFIX, UV_CACHE_DIR,
// PIP_CACHE_DIR, FONTCONFIG_FILE, FONTCONFIG_PATH and NPM_CONFIG_CACHE dropped when they point
// inside one. The runtime roots are the bundle's root (bundle may be null) and every non-empty
// QUELT_RUNTIME_ROOT of env. Order kept.
std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& env,
                                            const Bundle* bundle);

// Whether path lies within root (root itself included): lexically, or else once the existing
// part of each is resolved through symbolic links. An empty or relative root contains nothing.
bool pathWithinRuntime(const std::string& path, const std::string& root);

// The cleaned path with its longest existing ancestor resolved through symbolic links and the
// rest appended; the cleaned path when no ancestor resolves.
std::string resolveRuntimePath(const std::string& path);

}  // namespace quelt::runtime
