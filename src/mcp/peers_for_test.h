// Paths of the npm test peers (installed by scripts/setup.sh into tests/peers) for this
// package's tests.
#pragma once

#include <unistd.h>

#include <string>

namespace quelt::mcp::testing {

inline std::string PeersDir() { return std::string(QUELT_SOURCE_DIR) + "/tests/peers"; }
inline std::string EverythingScript() {
  return PeersDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string FakeScript(const std::string& name) { return PeersDir() + "/fakes/" + name; }
inline bool PeersInstalled() { return access(EverythingScript().c_str(), R_OK) == 0; }

}  // namespace quelt::mcp::testing
