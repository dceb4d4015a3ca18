// The project folder a conversation is bound to, for the routes that run in it (chat, fork).
#include "frontend/appserver/server.h"

namespace quelt::appserver {

// The check of a conversation's project binding against the project store comes with the
// project file routes; until then no conversation counts as bound to a project folder, which is
// the state of a store without projects.
Server::ProjectWorkspace Server::projectWorkspaceForSession(std::string_view) {
  return ProjectWorkspace();
}

}  // namespace quelt::appserver
