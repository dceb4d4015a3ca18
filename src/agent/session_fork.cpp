// Edits of an earlier user message (in place, or as a branch when replies follow it) and the cut
// of a branch operation.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/history/history_projection.h"
#include "base/log.h"
#include "base/path.h"
#include "session/ids.h"

namespace quelt::agent {

// Finds the edited message and decides between an edit in place and a branch, without changing
// anything. from_end counts back from the newest visible user message, with 0 as the last, and
// wins over ordinal when both are given.
Result<Agent::userMessageEditPlan> Agent::planUserMessageEdit(std::string_view channel,
                                                              std::string_view session_id,
                                                              std::optional<int64_t> from_end,
                                                              std::optional<int64_t> ordinal) {
  if (channel != "web") return NewError("edit & resend requires a web session");
  auto [s, release] = sessions_->Acquire(Background(), "web", session_id);
  session::MessageViews views = s->ReadMessageViews(Background());
  const uint64_t revision = views.Metadata.Revision;
  // The session is released before the error check, so no path keeps it. The plan works on the
  // views read here and remembers their revision for the commit.
  release();
  if (views.Err) return views.Err;
  const std::vector<int64_t> visible = visibleUserMessageIndices(views.Archived);
  const auto n = static_cast<int64_t>(visible.size());
  std::optional<int64_t> chosen;
  if (from_end) {
    // An offset out of range leaves chosen empty, which the check below turns into an error. With
    // three visible messages, 0 selects ordinal 2, 2 selects ordinal 0, and 3 is refused.
    if (*from_end >= 0 && *from_end < n) chosen = n - 1 - *from_end;
  } else {
    chosen = ordinal;
  }
  if (!chosen || *chosen < 0 || *chosen >= n) {
    return NewError("the edited user message is not available in this session");
  }
  userMessageEditPlan plan;
  plan.messageRevision = revision;
  plan.cutIndex = visible[static_cast<size_t>(*chosen)];
  // Anything after the edited message forces a branch. For visible indices 0, 4 and 9, editing the
  // last gives cut 9: an archive of 10 entries is edited in place, one of 12 is forked.
  plan.fork = plan.cutIndex != static_cast<int64_t>(views.Archived.size()) - 1;
  plan.ordinal = *chosen;
  plan.revision = revision;
  plan.current = std::move(views.Current);
  plan.archived = std::move(views.Archived);
  return plan;
}

// Returns the new session's id for a branch and an empty string for an edit in place, which is how
// a caller tells them apart.
Result<std::string> Agent::commitUserMessageEdit(const Context& ctx, std::string_view channel,
                                                 std::string_view session_id,
                                                 const MetadataPrepare& prepare,
                                                 const BranchCallback& on_branch,
                                                 const userMessageEditPlan& plan) {
  if (plan.fork) return forkSessionForEdit(ctx, session_id, prepare, on_branch, plan);
  std::vector<provider::Message> current = plan.current;
  const provider::Message& edited = plan.archived[static_cast<size_t>(plan.cutIndex)];
  // The current view can differ from the archive, so the archive's cut index does not apply to it.
  // Its last message is dropped only if role, timestamp and content all match the edited one.
  if (!current.empty()) {
    const provider::Message& last = current.back();
    if (last.Role == edited.Role && last.Timestamp == edited.Timestamp &&
        last.Content == edited.Content) {
      current.pop_back();
    }
  }
  // The end of the range is exclusive: a cut of 9 keeps entries 0 to 8 and drops the edited
  // message itself, so that the new text can be sent in its place.
  std::vector<provider::Message> archived(
      plan.archived.begin(), plan.archived.begin() + static_cast<ptrdiff_t>(plan.cutIndex));
  auto [s, release] = sessions_->Acquire(Background(), "web", session_id);
  // The planned revision goes along with the write because both views were built from that earlier
  // read. Without a prepare function, the metadata update is one that changes nothing.
  session::MetadataResult r = s->ReplaceMessageViewsIfRevision(
      ctx, plan.revision, current, archived,
      prepare ? session::MetadataUpdate(prepare)
              : session::MetadataUpdate([](session::SessionMetadata*) { return Error(); }));
  release();
  if (r.Err) return r.Err;
  return std::string();
}

Result<std::string> Agent::forkSessionForEdit(const Context& ctx, std::string_view session_id,
                                              const MetadataPrepare& prepare,
                                              const BranchCallback& on_branch,
                                              const userMessageEditPlan& plan) {
  const std::string new_id = session::NewSessionID();
  session::ForkWebSessionOptions options;
  // The two positions use different counts. CutIndex points into the whole archive, while the
  // ordinal counts visible user messages, so in the example of cut 9 they are 9 and 2.
  options.CutIndex = plan.cutIndex;
  options.ForkedFromMessageIndex = plan.ordinal;
  options.PauseGoal = false;
  options.ExpectedSourceRevision = plan.revision;
  options.PrepareMetadata = prepare;
  Result<session::ForkWebSessionResult> forked =
      sessions_->ForkWebSessionBeforeMessage(ctx, session_id, new_id, options);
  if (!forked.ok()) return forked.err();
  if (on_branch) {
    // The callback learns the new id before the fork is announced; if it fails, no fork event is
    // sent.
    if (Error err = on_branch(new_id)) return err;
  }
  auto event = std::make_shared<protocol::EventSessionForked>();
  event->SourceSessionID = std::string(session_id);
  event->Session = webSessionToProtocol(forked->Session);
  // Read under the new id, so front ends get the branch's own entries. An unreadable branch gives
  // an empty list here and the event still goes out.
  event->Messages = webChatMessagesAsAny(new_id);
  emit(ctx, std::move(event));
  return new_id;
}

// Gives no cut when there is no session, the archive cannot be read or the requested position does
// not resolve.
std::optional<ForkCut> Agent::resolveForkCutIndex(session::Session* s,
                                                  const protocol::OpForkSession& op) {
  // A position after a reply takes precedence over one before a user message, and it is resolved
  // on the full archive, not on the visible user messages.
  if (op.AfterAssistantMessageIndex || op.AfterUserTurnFromEnd) {
    if (s == nullptr) return std::nullopt;
    Result<std::vector<provider::Message>> archived = s->ReadArchivedMessages(Background());
    if (!archived.ok()) return std::nullopt;
    return ResolveReplyForkCut(*archived, &op);
  }
  if (s == nullptr) return std::nullopt;
  Result<std::vector<provider::Message>> archived = s->ReadArchivedMessages(Background());
  if (!archived.ok()) {
    log::Default().Warn("map visible user messages: history unreadable", "session",
                        filepath::Base(s->Dir()), "error", archived.err());
    return std::nullopt;
  }
  const std::vector<int64_t> visible = visibleUserMessageIndices(*archived);
  std::optional<int64_t> cut =
      resolveEditCut(visible, op.BeforeUserMessageFromEnd, op.BeforeUserMessageIndex);
  if (!cut) return std::nullopt;
  // Carries the archive index along with its ordinal among the visible user messages.
  return ForkCut{*cut, visibleUserOrdinal(visible, *cut)};
}

}  // namespace quelt::agent
