// The file change set of a user turn: every file the turn's tools change is attributed to it, so
// that front ends can show and undo a turn's edits. Admission fixes the set's id in the turn's
// parameters (a continuation keeps the id of the turn it continues); the turn body and the resume
// of approved tool calls open the set into the context their tools run with.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"

namespace quelt::agent {

inline constexpr std::string_view kFileChangeSetIDParam = "file_change_set_id";
inline constexpr std::string_view kFileChangeSetContinuationParam = "file_change_set_continuation";

// "files_" and 16 lower-case hex digits of 8 random bytes; "files_" and the Unix time in
// nanoseconds when the random source fails.
std::string newFileChangeSetID();

// Fixes the turn's change set id in params and returns it. A continuation keeps the trimmed
// string already stored there (when params has entries) and is marked as such; any other turn
// gets a new id.
std::string setUserTurnFileChangeSet(std::map<std::string, json::RawMessage>& params,
                                     bool continuation);

// The context to run the turn's tools with: the change set id opened over workspace_root and the
// context's project folders, its state kept in session_dir. Opening never fails the turn: without
// an id, or when the set cannot be opened, the tools record their edits in a plain collector; a
// cancelled context then comes back unchanged.
Context attachFileChangeSet(const Context& ctx, std::string_view session_dir, std::string_view id,
                            std::string_view workspace_root);

}  // namespace quelt::agent
