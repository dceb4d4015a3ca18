// The process-wide lock that serialises changes to the binding between conversations, projects
// and their folders (updating or deleting a project, deleting a conversation, publishing or
// recovering an imported conversation, a conversation's metadata change).
#pragma once

#include <functional>

namespace quelt::filebinding {

// Blocks until this process holds the file-binding mutex and returns the function that releases
// it. Call the release exactly once; later calls do nothing. Not re-entrant: a holder that calls
// Mutation again waits for itself forever.
std::function<void()> Mutation();

}  // namespace quelt::filebinding
