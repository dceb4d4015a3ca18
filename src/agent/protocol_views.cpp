/*
 * Converts what the agent holds about sessions, goals, MCP servers and skills into the protocol's
 * types, and gives access to stored messages. The conversions build new values and leave the
 * stored sessions alone. Methods that work on one session acquire it from the session store,
 * finish their work, and release it before returning. Absent parts are kept distinct where the
 * protocol can express it, such as a session without a goal.
 */
#include "agent/protocol_views.h"

#include "agent/agent.h"
#include "session/errors.h"

namespace quelt::agent {

// No stored goal gives no protocol goal, rather than one with empty fields.
std::optional<protocol::SessionGoal> sessionGoalToProtocol(
    const std::optional<session::GoalMetadata>& stored) {
  if (!stored) return std::nullopt;
  protocol::SessionGoal goal;
  goal.GoalID = stored->GoalID;
  goal.Objective = stored->Objective;
  goal.Status = stored->Status;
  goal.Origin = stored->Origin;
  goal.StopReason = stored->StopReason;
  goal.TokenBudget = stored->TokenBudget;
  goal.TokensUsed = stored->TokensUsed;
  goal.TimeUsedSeconds = stored->TimeUsedSeconds;
  goal.CreatedAt = stored->CreatedAt;
  goal.UpdatedAt = stored->UpdatedAt;
  goal.FinishedAt = stored->FinishedAt;
  return goal;
}

// A plain copy, field by field. A field added to both types must also be added here, or clients
// silently receive its default value.
protocol::Session Agent::webSessionToProtocol(const session::WebSession& stored) const {
  protocol::Session out;
  out.CollaborationMode = stored.CollaborationMode;
  out.AgentProfile = stored.AgentProfile;
  out.ActivityMessageID = stored.ActivityMessageID;
  out.ActivityAt = stored.ActivityAt;
  out.ActivityRevision = stored.ActivityRevision;
  out.ActivityRunID = stored.ActivityRunID;
  out.Revision = stored.Revision;
  out.MutationID = stored.MutationID;
  out.ID = stored.ID;
  out.Title = stored.Title;
  out.LiteraturePaperID = stored.LiteraturePaperID;
  out.Model = stored.Model;
  out.ReasoningEffort = stored.ReasoningEffort;
  out.Preview = stored.Preview;
  out.ForkedFromID = stored.ForkedFromID;
  out.ForkedFromTitle = stored.ForkedFromTitle;
  out.ForkRootID = stored.ForkRootID;
  out.ForkedFromMessageIndex = stored.ForkedFromMessageIndex;
  // The stored project, remote part and usage already have their protocol form; the copies share
  // nothing with the stored session.
  out.Project = stored.Project;
  out.Remote = stored.Remote;
  out.Usage = stored.Usage;
  out.CumulativeUsage = stored.CumulativeUsage;
  out.TurnCount = stored.TurnCount;
  out.Models = stored.Models;
  out.Goal = sessionGoalToProtocol(stored.Goal);
  out.CreatedAt = stored.CreatedAt;
  out.UpdatedAt = stored.UpdatedAt;
  out.Archived = stored.Archived;
  out.ArchivedAt = stored.ArchivedAt;
  return out;
}

Result<std::vector<protocol::Session>> Agent::sessionListAsProtocol() {
  // Personal-content mode serves one owner's whole space: a session that cannot be read must
  // fail the list rather than silently vanish from it.
  auto stored = personalContent_ ? sessions_->ReadWebSessions(Background())
                                 : sessions_->LoadWebSessions(Background());
  // The store's error is passed on unchanged in both modes, and no partial list is returned.
  if (!stored.ok()) return stored.err();
  std::vector<protocol::Session> out;
  out.reserve(stored->size());
  for (const session::WebSession& ws : *stored) out.push_back(webSessionToProtocol(ws));
  return out;
}

std::vector<protocol::MCPServer> Agent::mcpServersAsProtocol() const {
  std::vector<protocol::MCPServer> out;
  // The local shared pointer keeps the manager alive for the whole loop, even if the agent drops
  // its own reference meanwhile.
  std::shared_ptr<MCPManager> manager = mcpManager();
  if (!manager) return out;
  for (MCPServerStatus& status : manager->ListServers()) {
    protocol::MCPServer server;
    // The strings are moved out of the status entry, so it must not be read again after its field
    // has been taken.
    server.Name = std::move(status.Name);
    server.Type = std::move(status.Type);
    server.Enabled = status.Enabled;
    server.Tools = std::move(status.Tools);
    // An empty health value is reported as "disconnected", so clients never see a blank state.
    server.Health = status.Health.empty() ? "disconnected" : std::move(status.Health);
    server.Error = std::move(status.Error);
    server.ProtocolVersion = std::move(status.ProtocolVersion);
    server.Capabilities = std::move(status.Capabilities);
    out.push_back(std::move(server));
  }
  return out;
}

// Two results look alike but differ: no value means there is no skills loader, while an empty list
// means the loader has no skills.
std::optional<std::vector<protocol::SkillInfo>> Agent::skillsAsProtocol() const {
  if (!skillsLoader_) return std::nullopt;
  std::vector<protocol::SkillInfo> out;
  for (const Skill& skill : skillsLoader_->SkillsSnapshot()) {
    // The values are matched by position, so their order must follow the declaration of SkillInfo.
    // Swapping two strings, such as slug and name, would still compile.
    out.push_back(protocol::SkillInfo{skill.Builtin, skill.Slug, skill.Name, skill.Description,
                                      skill.Content, skill.Always});
  }
  return out;
}

std::vector<provider::Message> Agent::WebProviderMessages(std::string_view session_id) {
  // An empty ID means the "web-ui" session. The two methods below have no such default and pass
  // the ID on as given.
  const std::string_view id = session_id.empty() ? std::string_view("web-ui") : session_id;
  auto [session, release] = sessions_->Acquire(Background(), "web", id);
  // The messages are stored in a local before the release, since the session should not be touched
  // once it has been given back.
  std::vector<provider::Message> messages = session->ArchivedMessages(Background());
  release();
  return messages;
}

// Takes no session from the store itself and passes on the caller's context, where the methods
// around it use a background one.
Error Agent::VisitStoredMessages(const Context& ctx, std::string_view session_id,
                                 const std::function<bool(const provider::Message&)>& visit) {
  return sessions_->VisitHistory(ctx, session_id, visit);
}

Result<bool> Agent::RestoreWebSessionMessagesIfEmpty(
    std::string_view session_id, const std::vector<provider::Message>& messages) {
  auto [session, release] = sessions_->Acquire(Background(), "web", session_id);
  // The result is held until after the release, so a failed restore gives the session back as
  // well.
  Result<bool> restored = session->RestoreMessagesIfEmpty(Background(), messages);
  release();
  return restored;
}

}  // namespace quelt::agent
