// What a sandbox workspace offers when it can read the project instructions (AGENTS.md) at the
// root of a session's cloud workspace. Request assembly looks for it on the sandbox workspace of
// the context, so a workspace without it simply has no project instructions.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quelt::tools {

struct ProjectAgentsFile {
  // The bytes of the workspace's AGENTS.md; empty when there is none.
  std::string content;
  // The workspace root as the model sees it.
  std::string root;
};

class ProjectAgentsReader {
 public:
  virtual ~ProjectAgentsReader() = default;
  // A missing file reads as nothing, without an error; the identity of the context selects the
  // workspace, and a failure to resolve or read it is the error.
  virtual std::pair<ProjectAgentsFile, Error> ReadProjectAgents(const Context& ctx) = 0;
};

}  // namespace quelt::tools
