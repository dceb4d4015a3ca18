// The conversation list of the local store, deletion of a conversation, and the branch of a
// conversation before one of its messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "provider/message.h"
#include "session/catalog.h"
#include "session/metadata.h"

namespace quelt::session {

class Session;

// A branch would take over a workspace folder that exists already; the fork never replaces a
// folder it did not create.
inline const Error ErrForkWorkspaceExists =
    NewError("the branch's workspace folder already exists");

struct ForkWebSessionOptions {
  int64_t CutIndex = 0;  // how many archived messages the branch keeps
  std::optional<int64_t> ForkedFromMessageIndex;
  std::string Title;  // the branch's title when not blank
  bool PauseGoal = false;
  std::optional<uint64_t> ExpectedSourceRevision;
  std::function<Error(SessionMetadata*)> PrepareMetadata;
  bool ExistingSource = false;  // the source must exist already
};

struct ForkWebSessionResult {
  WebSession Session;
  std::vector<provider::Message> Messages;
};

// The messages record that holds a conversation's listable messages, and whether there is one.
std::pair<std::string, bool> sessionMessageFile(const Context& ctx, std::string_view root,
                                                std::string_view id);
// The stored metadata of a folder, or empty metadata when it cannot be read.
SessionMetadata readSessionMetadata(const Context& ctx, std::string_view dir);
// The first non-empty user text of a messages record (slash command stripped, 100 code points).
// A record that does not exist gives an empty preview; another read error comes with what was
// found before it.
std::pair<std::string, Error> readSessionPreview(const Context& ctx, std::string_view path);
// The distinct trimmed models of the folder's run control record, sorted.
Result<std::vector<std::string>> readRunModels(const Context& ctx, std::string_view dir);

// Newest update first, equal times by ID; stable.
void sortWebSessions(std::vector<WebSession>& rows);

// The goal a branch starts with: a copy with a new ID and its continuation disarmed; with pause,
// an active goal is paused by the system.
std::optional<GoalMetadata> ForkedGoalMetadata(const std::optional<GoalMetadata>& goal, bool pause);
// Copies the source workspace tree (links as links, special files skipped) into target, which
// must not exist yet (ErrForkWorkspaceExists). A missing source copies nothing.
Error copyWorkspace(std::string_view source, std::string_view target);
Error copyWorkspaceFile(std::string_view source, std::string_view target);
Error copyWorkspaceLink(std::string_view source, std::string_view target);
// Copies the training contexts the messages refer to from one session folder to another.
Error copyReferencedTrainingContexts(Session& source, Session& target,
                                     const std::vector<provider::Message>& messages);

}  // namespace quelt::session
