// Catalog rows and record lookups: facts about many sessions, or about one session's stored
// history, answered from sessions.db (and the legacy folders of sessions not imported yet)
// without loading the sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "session/metadata.h"

namespace quelt::session {

// One row of the conversation list.
struct WebSession {
  std::string CollaborationMode;
  std::string AgentProfile;
  std::string ActivityMessageID;
  int64_t ActivityAt = 0;
  uint64_t ActivityRevision = 0;
  std::string ActivityRunID;
  std::string ID;
  uint64_t Revision = 0;
  std::string MutationID;
  std::string Title;
  std::string LiteraturePaperID;
  std::string Model;
  std::string ReasoningEffort;
  std::string Preview;
  std::string ForkedFromID;
  std::string ForkedFromTitle;
  std::string ForkRootID;
  std::optional<int64_t> ForkedFromMessageIndex;
  std::optional<SessionProjectMetadata> Project;
  std::optional<RemoteSessionMetadata> Remote;
  std::optional<UsageMetadata> Usage;
  std::optional<UsageMetadata> CumulativeUsage;
  int64_t TurnCount = 0;
  std::vector<std::string> Models;
  std::optional<GoalMetadata> Goal;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  bool Archived = false;
  int64_t ArchivedAt = 0;
  friend bool operator==(const WebSession&, const WebSession&) = default;
};
QUELT_JSON_RECORD(WebSession, (CollaborationMode, "collaboration_mode", kOmitEmpty),
                  (AgentProfile, "agent_profile", kOmitEmpty),
                  (ActivityMessageID, "activity_message_id", kOmitEmpty),
                  (ActivityAt, "activity_at", kOmitEmpty),
                  (ActivityRevision, "activity_revision", kOmitEmpty),
                  (ActivityRunID, "activity_run_id", kOmitEmpty), (ID, "id"),
                  (Revision, "revision", kOmitEmpty), (MutationID, "mutation_id", kOmitEmpty),
                  (Title, "title"), (LiteraturePaperID, "literature_paper_id", kOmitEmpty),
                  (Model, "model", kOmitEmpty), (ReasoningEffort, "reasoning_effort", kOmitEmpty),
                  (Preview, "preview"), (ForkedFromID, "forked_from_id", kOmitEmpty),
                  (ForkedFromTitle, "forked_from_title", kOmitEmpty),
                  (ForkRootID, "fork_root_id", kOmitEmpty),
                  (ForkedFromMessageIndex, "forked_from_message_index", kOmitEmpty),
                  (Project, "project", kOmitEmpty), (Remote, "remote", kOmitEmpty),
                  (Usage, "usage", kOmitEmpty), (CumulativeUsage, "cumulative_usage", kOmitEmpty),
                  (TurnCount, "turn_count", kOmitEmpty), (Models, "models", kOmitEmpty),
                  (Goal, "goal", kOmitEmpty), (CreatedAt, "createdAt"), (UpdatedAt, "updatedAt"),
                  (Archived, "archived", kOmitEmpty), (ArchivedAt, "archived_at", kOmitEmpty));
QUELT_JSON_EXTERN(WebSession);

// ---- titles and listability ----

// Whether metadata alone makes a conversation worth listing (a title, a reasoning effort, a
// complete remote binding, a project or a goal objective).
bool metadataListable(const SessionMetadata& md);
// A leading slash command gives way to the text after it; a command alone stays.
std::string stripLeadingSkillCommand(std::string_view text);
// The preview cut to 60 code points, prefixed by the channel of a messaging-app session.
std::string sessionTitle(std::string_view id, std::string_view preview);
// The metadata title, unless it is empty or a placeholder while a preview exists.
std::string sessionDisplayTitle(std::string_view id, std::string_view title,
                                std::string_view preview);

// ---- rows ----

// The clean data folder with a trailing separator: a stored session ID (one path element)
// appended to it names the session's folder, without cleaning the path once per conversation.
std::string sessionPathPrefix(std::string_view root);

// Modification time (Unix ms) of the folder's current view, else of its transcript, else 0.
int64_t legacyTranscriptTime(std::string_view dir);
WebSession webSessionRow(std::string_view dir, std::string_view id, std::string_view body,
                         const SessionMetadata& meta, bool decoded, std::string_view preview,
                         int64_t count);

// ---- record lookups ----

// Which of the wanted tool call IDs the messages record at path answers.
Result<std::set<std::string>> FindToolResults(const Context& ctx, std::string_view path,
                                              const std::set<std::string>& wanted);
// Sessions whose transcript may end with an assistant message carrying an approval batch.
Result<std::vector<std::string>> ApprovalBatchTailSessionIDs(const Context& ctx,
                                                             std::string_view root);
// Sessions that may hold the interaction record name ("pending_approvals.json" or
// "pending_ask_users.json").
Result<std::vector<std::string>> RecordSessionIDs(const Context& ctx, std::string_view root,
                                                  std::string_view name);

}  // namespace quelt::session
