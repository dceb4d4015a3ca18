// Approval batches a transcript shows waiting without their durable records: found at start-up
// and re-created, together with the question records of their ask_user calls; and the same rules
// giving the cancellation seed of a stopped run's orphan batch.
#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "fileops/fileops.h"
#include "frontend/appserver/approval_recovery.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/server.h"
#include "session/catalog.h"
#include "session/ids.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {

namespace {

// Finds approval batches that a transcript ends on unanswered and makes sure their durable records
// exist. A candidate session passes a quick check of its newest assistant line, then a full read
// of its transcript views and the message-list rules, before its approvals and open ask_user calls
// get their records. A second phase visits sessions with stored approvals and adds the question
// records their batches lack. The same transcript search supplies the cancellation seed of a
// stopped run. Trouble within one session is logged or skipped, and the loop moves on to the next.
constexpr std::string_view kCompactTranscript = "messages.compact.jsonl";
constexpr std::string_view kFullTranscript = "messages.jsonl";
// Bounds how often a new id is drawn when the store reports that a question record was not
// inserted.
constexpr int kQuestionIDAttempts = 8;

struct askUserArguments {
  std::vector<protocol::AskUserQuestion> questions;
};
QUELT_JSON_RECORD(askUserArguments, (questions, "questions"));

// The freshness of a view: the time of its last message that has one.
int64_t viewFreshness(const std::vector<provider::Message>& view) {
  // Messages without a time are passed over: times 5, 9, 0 in transcript order give 9.
  for (auto it = view.rbegin(); it != view.rend(); ++it) {
    if (it->Timestamp != 0) return it->Timestamp;
  }
  return 0;
}

// Whether the newest assistant line of the record at path carries tool calls and a batch.
bool lastAssistantMayHoldApprovalBatch(const std::string& path) {
  bool may = false;
  // Lines arrive newest first; returning true from the callback goes on to an older line and false
  // stops. The first assistant line that decodes therefore settles the answer.
  Error err = session::VisitRecordMessages(Background(), path, true, [&](std::string_view line) {
    // Parsing without exceptions turns a broken line into a value that is not an object, which the
    // next test skips. The role is looked at first so that other lines are not decoded in full.
    json::Value head = json::Value::parse(line, nullptr, false);
    if (!head.is_object() || !head.contains("role") || head.value("role", "") != "assistant") {
      return true;
    }
    provider::Message m;
    if (json::Unmarshal(line, &m)) return true;
    may = !m.ToolCalls.empty() && tools::ApprovalBatchContextFromMetadata(m.Metadata).second;
    return false;
  });
  // A missing transcript holds no batch. Any other read error answers yes, so the session gets the
  // full read instead of being passed over.
  if (err) return !fileops::FileMissing(err);
  return may;
}

// One transcript is enough to go on. A yes is merely a hint, since the full rules run afterwards.
bool approvalRecoveryTailMayHoldOrphan(const std::string& folder) {
  return lastAssistantMayHoldApprovalBatch(filepath::Join(folder, kCompactTranscript)) ||
         lastAssistantMayHoldApprovalBatch(filepath::Join(folder, kFullTranscript));
}

std::vector<durableApprovalManifestEntry> manifestOf(const orphanApprovalBatch& batch) {
  std::vector<durableApprovalManifestEntry> out;
  for (const tools::ApprovalBatchToolCall& c : batch.ToolCalls) {
    out.push_back({c.ToolCallID, c.ToolName, c.Arguments, c.ApprovalRequired});
  }
  return out;
}

// The made-up id depends on the batch id alone, so each start gives the same run id: a blank OpID
// with batch "b1" becomes "approval_orphan_b1".
std::string orphanRunID(const orphanApprovalBatch& batch) {
  std::string id(TrimSpace(batch.OpID));
  return id.empty() ? "approval_orphan_" + batch.BatchID : id;
}

}  // namespace

std::pair<orphanApprovalBatch, bool> orphanApprovalBatchFromMessages(
    const std::vector<provider::Message>& messages) {
  // Only the last assistant message is considered, so a later reply hides any batch before it.
  auto last = std::find_if(messages.rbegin(), messages.rend(),
                           [](const provider::Message& m) { return m.Role == "assistant"; });
  if (last == messages.rend() || last->ToolCalls.empty()) return {{}, false};
  auto [context, ok] = tools::ApprovalBatchContextFromMetadata(last->Metadata);
  // Equal lengths are needed before the loop below indexes both lists with one counter.
  if (!ok || context.ToolCalls.size() != last->ToolCalls.size()) return {{}, false};
  std::set<std::string> seen, required;
  for (size_t i = 0; i < context.ToolCalls.size(); ++i) {
    const tools::ApprovalBatchToolCall& entry = context.ToolCalls[i];
    const provider::ToolCall& call = last->ToolCalls[i];
    // The metadata must describe the message's own calls, in order. Blank or repeated ids are
    // rejected because results are matched by id; arguments are compared trimmed, ids and names
    // exactly.
    if (TrimSpace(entry.ToolCallID).empty() || !seen.insert(entry.ToolCallID).second ||
        entry.ToolCallID != call.ID || entry.ToolName != call.Function.Name ||
        TrimSpace(entry.Arguments) != TrimSpace(call.Function.Arguments)) {
      return {{}, false};
    }
    if (entry.ApprovalRequired) required.insert(entry.ToolCallID);
  }
  if (required.empty()) return {{}, false};
  // The base of a reverse iterator is the element after the one found, so this loop starts just
  // behind the batch message. Results of calls that need no approval do not end the wait.
  for (auto it = last.base(); it != messages.end(); ++it) {
    if (it->Role == "tool" && required.contains(it->ToolCallID)) return {{}, false};
  }
  return {orphanApprovalBatch{context.BatchID, context.OpID, context.ToolCalls, last->Timestamp},
          true};
}

bool approvalBatchResolvedInMessages(const std::vector<provider::Message>& messages,
                                     const std::string& batch_id,
                                     const std::vector<tools::ApprovalBatchToolCall>& calls) {
  int anchor = -1;
  // Searches from the end for the newest message that carries this batch. The calls must match as
  // well as the id, so a message that reuses the id for other calls is not taken.
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0 && anchor < 0; --i) {
    const provider::Message& m = messages[static_cast<size_t>(i)];
    if (m.Role != "assistant") continue;
    auto [context, ok] = tools::ApprovalBatchContextFromMetadata(m.Metadata);
    if (ok && context.BatchID == batch_id && context.ToolCalls == calls) anchor = i;
  }
  // A view that does not contain the batch says nothing about it, and so cannot rule it out.
  if (anchor < 0) return false;
  std::set<std::string> required;
  for (const tools::ApprovalBatchToolCall& c : calls) {
    if (c.ApprovalRequired) required.insert(c.ToolCallID);
  }
  for (size_t i = static_cast<size_t>(anchor) + 1; i < messages.size(); ++i) {
    if (messages[i].Role == "assistant") return true;
    if (messages[i].Role == "tool" && required.contains(messages[i].ToolCallID)) return true;
  }
  return false;
}

// The freshest view proposes the batch and every view can reject it.
std::pair<orphanApprovalBatch, bool> Server::orphanApprovalBatchFromTranscripts(
    const std::string& folder) {
  std::vector<std::vector<provider::Message>> views = readApprovalRecoveryMessageViews(folder);
  if (views.empty()) return {{}, false};
  size_t chosen = 0;
  for (size_t i = 1; i < views.size(); ++i) {
    // With equal times the longer view wins, and with equal lengths too the earlier one is kept.
    // Two views that both end at 1234, with 2 and 5 messages, give the second.
    const int64_t a = viewFreshness(views[i]), b = viewFreshness(views[chosen]);
    if (a > b || (a == b && views[i].size() > views[chosen].size())) chosen = i;
  }
  auto [orphan, found] = orphanApprovalBatchFromMessages(views[chosen]);
  if (!found) return {{}, false};
  // An answer may have reached one transcript and not the chosen one, so each view is asked before
  // the batch is called an orphan.
  for (const std::vector<provider::Message>& view : views) {
    if (approvalBatchResolvedInMessages(view, orphan.BatchID, orphan.ToolCalls)) return {{}, false};
  }
  return {orphan, true};
}

// Creates a question record for each ask_user call of the batch that has neither a record nor a
// result. It stops at the first error; records inserted before that stay, and the next run skips
// them.
Error Server::ensureOrphanAskUsers(const std::string& folder, const std::string& session_id,
                                   const std::vector<durableApprovalManifestEntry>& manifest,
                                   const orphanApprovalBatch& batch,
                                   const durablePendingApproval& seed) {
  std::set<std::string> noted;
  for (const durablePendingAskUser& q :
       interactions_->durablePendingAskUsersForBatch(folder, batch.BatchID)) {
    noted.insert(q.ToolCallID);
  }
  // Holds just the session, batch id and manifest, for the search for tool results below.
  durableApprovalBatch scope;
  scope.Ref.SessionID = session_id;
  scope.Ref.BatchID = batch.BatchID;
  scope.Manifest = manifest;
  for (const tools::ApprovalBatchToolCall& call : batch.ToolCalls) {
    if (call.ToolName != "ask_user" || noted.contains(call.ToolCallID)) continue;
    if (scopedApprovalBatchHasToolResult(folder, call.ToolCallID, scope)) continue;
    askUserArguments args;
    // Arguments that decode but hold no question are treated like undecodable ones, since there
    // would be nothing to ask.
    if (json::Unmarshal(call.Arguments, &args) || args.questions.empty()) {
      return Errorf("decode ask_user arguments for %q", call.ToolCallID);
    }
    for (const protocol::AskUserQuestion& q : args.questions) {
      // The choices of such a question were not saved with its arguments, so it cannot be asked
      // again from them. All questions of the call are checked before its record is inserted.
      if (!TrimSpace(q.OptionSource).empty()) {
        return Errorf(
            "PPT catalog question %q was interrupted before its choices were saved; retry the "
            "question to reload the catalog",
            q.Question);
      }
    }
    bool inserted = false;
    // Each attempt draws a new id and token. Only an insert that reports false leads to another
    // try; an error returns at once.
    for (int attempt = 0; attempt < kQuestionIDAttempts && !inserted; ++attempt) {
      QUELT_ASSIGN_OR_RETURN(std::string call_id, newInteractiveCallID("askuser"));
      QUELT_ASSIGN_OR_RETURN(std::string token, newApprovalResponseToken());
      durablePendingAskUser record;
      record.CallID = call_id;
      record.SessionID = session_id;
      // Run, model, workspace, change set and time come from the approval seed, so the question
      // belongs to the same run as the approvals beside it.
      record.OpID = seed.OpID;
      record.BatchID = batch.BatchID;
      record.BatchManifest = batch.ToolCalls;
      record.ToolCallID = call.ToolCallID;
      record.Questions = args.questions;
      record.ResponseToken = token;
      record.Model = seed.Model;
      record.WorkspaceOverride = seed.WorkspaceOverride;
      record.ChangeSetID = seed.ChangeSetID;
      record.CreatedAt = seed.CreatedAt;
      QUELT_ASSIGN_OR_RETURN(inserted, interactions_->insertDurablePendingAskUser(folder, record));
    }
    if (!inserted) return Errorf("allocate durable ask_user id for %q", call.ToolCallID);
    noted.insert(call.ToolCallID);
  }
  return Error();
}

// Built from the transcript alone, without looking at stored records. It carries no call id or
// token.
std::optional<durablePendingApproval> Server::approvalCancellationSeedFromTranscript(
    const std::string& session_id, const std::string& folder) {
  auto [orphan, found] = orphanApprovalBatchFromTranscripts(folder);
  if (!found) return std::nullopt;
  durablePendingApproval seed;
  seed.SessionID = session_id;
  // Uses the same fallback id as rehydration, so a seed and rehydrated records of one batch name
  // the same run.
  seed.OpID = orphanRunID(orphan);
  seed.BatchID = orphan.BatchID;
  seed.Manifest = manifestOf(orphan);
  seed.CreatedAt = orphan.CreatedAt;
  return seed;
}

void Server::rehydrateOrphanedApprovalBatches() {
  // Phase 1: batches whose records were never written or were lost. Local sessions are read only
  // when their transcript's last assistant message may carry a batch.
  std::vector<std::string> candidates;
  // Without a sessions directory the candidate list stays empty and the first phase does nothing.
  if (!sessionsDir_.empty()) {
    Result<std::vector<std::string>> tail =
        session::ApprovalBatchTailSessionIDs(Background(), sessionsDir_);
    if (tail.ok()) {
      candidates = std::move(*tail);
      std::sort(candidates.begin(), candidates.end());
    } else {
      log::Warn("approval batch candidate query failed; scanning every session", "error",
                tail.err());
      Result<std::vector<std::string>> all = interactions_->controlEntryIDs(sessionsDir_);
      if (!all.ok()) {
        // A missing directory means there is nothing to recover, so it is not logged. Either way
        // the return also skips the second phase.
        if (!fileops::FileMissing(all.err())) {
          log::Error("failed to scan sessions for orphan approval batches", "error", all.err());
        }
        return;
      }
      candidates = std::move(*all);
    }
  }
  for (const std::string& candidate : candidates) {
    // The fallback listing can contain any entry name, so the id is validated before a path is
    // built from it.
    Result<std::string> sid = session::ValidateSessionID(candidate);
    if (!sid.ok()) continue;
    Result<std::string> folder = session::SessionDir(sessionsDir_, *sid);
    if (!folder.ok()) continue;
    if (!approvalRecoveryTailMayHoldOrphan(*folder)) continue;
    auto [orphan, found] = orphanApprovalBatchFromTranscripts(*folder);
    if (!found) continue;
    // Starts out as an error so it can be declared outside the block that holds the mutex for the
    // load alone.
    Result<std::vector<durablePendingApproval>> records = NewError("not read");
    {
      MutexLock lock(durableApprovalMu);
      records = interactions_->loadDurablePendingApprovals(*folder);
    }
    if (!records.ok()) {
      log::Error("failed to inspect orphan approval state", "session", *sid, "error",
                 records.err());
      continue;
    }
    const std::string op(TrimSpace(orphan.OpID));
    // A cancelled record of the same run means the run was stopped, and its batch must not come
    // back. A batch that names no run cannot be matched this way.
    const bool stopped = !op.empty() && std::any_of(records->begin(), records->end(), [&](auto& r) {
      return r.CancelledAt != 0 && r.OpID == op;
    });
    if (stopped) continue;
    const std::vector<durableApprovalManifestEntry> manifest = manifestOf(orphan);
    std::string workspace;
    if (DesktopMode()) {
      ProjectWorkspace project = projectWorkspaceForSession(*sid);
      if (!project.Err && project.Bound) workspace = project.Folder;
    }
    durablePendingApproval seed;
    seed.SessionID = *sid;
    seed.OpID = orphanRunID(orphan);
    seed.BatchID = orphan.BatchID;
    seed.WorkspaceOverride = workspace;
    seed.CreatedAt = orphan.CreatedAt;
    // A stored record of the batch makes a better seed than the transcript, as it also has the
    // model, change set and token. The transcript fills in just the session, workspace and time
    // where they are missing; the first match is used.
    for (const durablePendingApproval& r : *records) {
      if (r.BatchID != orphan.BatchID) continue;
      seed = r;
      if (seed.SessionID.empty()) seed.SessionID = *sid;
      if (seed.WorkspaceOverride.empty()) seed.WorkspaceOverride = workspace;
      if (seed.CreatedAt == 0) seed.CreatedAt = orphan.CreatedAt;
      break;
    }
    Result<durableApprovalBatch> ensured =
        interactions_->ensureDurableApprovalBatch(*folder, manifest, seed);
    if (!ensured.ok()) {
      log::Error("failed to rehydrate orphan approval batch", "session", *sid, "batch",
                 orphan.BatchID, "error", ensured.err());
      continue;
    }
    // The approvals are ensured before the questions, so a failure here is logged and leaves them
    // in place.
    if (Error err = ensureOrphanAskUsers(*folder, *sid, manifest, orphan, seed)) {
      log::Error("failed to rehydrate ask_user siblings", "session", *sid, "batch", orphan.BatchID,
                 "error", err);
    } else {
      log::Info("rehydrated orphan approval batch", "session", *sid, "batch", orphan.BatchID);
    }
  }

  // Phase 2: the question records stored batches lack.
  if (sessionsDir_.empty()) return;
  Result<std::vector<std::string>> with_records =
      interactions_->controlSessionIDs(Background(), sessionsDir_, "pending_approvals.json");
  // A missing directory skips the fallback and ends at the check after this block; other errors
  // lead to a scan of every session.
  if (!with_records.ok() && !fileops::FileMissing(with_records.err())) {
    log::Warn("approval record listing failed; scanning every session", "error",
              with_records.err());
    with_records = interactions_->controlEntryIDs(sessionsDir_);
    if (!with_records.ok()) {
      if (fileops::FileMissing(with_records.err())) return;
      log::Error("failed to scan sessions for active approval batches", "error",
                 with_records.err());
      return;
    }
  }
  if (!with_records.ok()) return;
  for (const std::string& candidate : *with_records) {
    Result<std::string> sid = session::ValidateSessionID(candidate);
    if (!sid.ok()) continue;
    Result<std::string> folder = session::SessionDir(sessionsDir_, *sid);
    if (!folder.ok()) continue;
    Result<std::vector<durablePendingApproval>> records = NewError("not read");
    {
      MutexLock lock(durableApprovalMu);
      records = interactions_->loadDurablePendingApprovals(*folder);
    }
    if (!records.ok()) continue;
    std::set<std::string> handled;
    for (const durablePendingApproval& r : *records) {
      // Cancelled records, single approvals and records without a manifest have no batch whose
      // questions could be rebuilt.
      if (r.CancelledAt != 0 || r.BatchID.empty() || r.Manifest.empty()) continue;
      // Each approval of a batch has its own record, so two records of batch "B" lead here twice
      // and the second is skipped.
      if (!handled.insert(r.BatchID).second) continue;
      Result<builtApprovalBatch> built =
          buildDurableApprovalBatch(*folder, *records, durableApprovalRef(r));
      if (!built.ok() || built->batch.Manifest.empty()) continue;
      // An assistant message after the batch shows that the run has moved on, and its questions
      // are no longer waiting.
      if (interactions_->sessionTranscriptHasAssistantAfterApprovalBatch(*folder, built->batch)) {
        continue;
      }
      // The zero time is not used: ensureOrphanAskUsers reads the batch id and the calls from here
      // and takes the creation time from the record passed as seed.
      orphanApprovalBatch batch{r.BatchID, r.OpID, {}, 0};
      for (const durableApprovalManifestEntry& e : built->batch.Manifest) {
        batch.ToolCalls.push_back({e.ToolCallID, e.ToolName, e.Args, e.ApprovalRequired});
      }
      if (Error err = ensureOrphanAskUsers(*folder, *sid, built->batch.Manifest, batch, r)) {
        log::Error("failed to rehydrate ask_user from active approval batch", "session", *sid,
                   "batch", r.BatchID, "error", err);
      }
    }
  }
}

}  // namespace quelt::appserver
