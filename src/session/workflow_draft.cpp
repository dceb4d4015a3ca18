// The conversation's workflow draft: one writer, which checks the revision the caller based its
// change on inside the metadata commit, so two writers that read the same revision cannot both
// win.
#include <map>

#include "base/time.h"
#include "session/session.h"

namespace quelt::session {
namespace {

bool sameEdges(const protocol::WorkflowDraft& a, const protocol::WorkflowDraft& b) {
  return a.Edges == b.Edges;
}

// A rename keeps the layout the user arranged: steps given without a position take the stored
// one, but only when the graph itself (step count and edges) is unchanged.
void carryPositions(const protocol::WorkflowDraft& stored, protocol::WorkflowDraft* next) {
  if (stored.Nodes.size() != next->Nodes.size() || !sameEdges(stored, *next)) return;
  std::map<std::string, const protocol::WorkflowDraftNode*> by_key;
  for (const auto& node : stored.Nodes) by_key.emplace(node.Key, &node);
  for (auto& node : next->Nodes) {
    if (node.X || node.Y) continue;
    auto it = by_key.find(node.Key);
    if (it == by_key.end()) continue;
    node.X = it->second->X;
    node.Y = it->second->Y;
  }
}

}  // namespace

Result<protocol::SessionWorkflowDraft> Session::SaveWorkflowDraft(
    const Context& ctx, std::string_view id, uint64_t revision,
    const protocol::WorkflowDraft& draft,
    const std::optional<protocol::WorkflowDraftSource>& source) {
  if (Error err = protocol::ValidateWorkflowDraft(draft)) return err;
  // A deep copy, so that later changes by the caller never reach the stored metadata.
  protocol::SessionWorkflowDraft given{.ID = std::string(id), .Draft = draft, .Source = source};
  given = *protocol::Clone(&given);
  MetadataResult committed = UpdateMetadata(ctx, "", [&](SessionMetadata* md) -> Error {
    protocol::SessionWorkflowDraft next = given;
    uint64_t next_revision = 1;
    if (!md->WorkflowDraft) {
      if (revision != 0) return ErrWorkflowDraftConflict;
    } else {
      const protocol::SessionWorkflowDraft& stored = *md->WorkflowDraft;
      if (stored.Revision != revision) return ErrWorkflowDraftConflict;
      next.ID = stored.ID;
      next.Source = protocol::Clone(&stored)->Source;
      carryPositions(stored.Draft, &next.Draft);
      next_revision = stored.Revision + 1;
    }
    next.Revision = next_revision;
    next.UpdatedAt = clock.Now().UTC().Format(kRFC3339Nano);
    md->WorkflowDraft = std::move(next);
    return Error();
  });
  if (committed.Err) return committed.Err;
  if (!committed.Metadata.WorkflowDraft) return NewError("workflow draft was not stored");
  return *committed.Metadata.WorkflowDraft;
}

}  // namespace quelt::session
