// Creation of conversations and the reads and partial edits of their metadata. Each operation
// answers exactly one event; a failed edit commits nothing.
#include "agent/agent.h"
#include "agent/model/model_policy.h"
#include "agent/model/model_selection.h"
#include "agent/run/run_admission.h"
#include "base/file.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "filebinding/filebinding.h"
#include "provider/reasoning_effort.h"
#include "session/errors.h"
#include "session/ids.h"

namespace quelt::agent {
namespace {

// How an edit settles model and effort, fixed once per edit before the commit starts. In plain
// mode the effort is normalized against the model, in sshEffort mode requestedSSHEffort accepts or
// refuses it, and in catalog mode selectCatalogModel decides both together.
enum class modelSelectionMode { plain, catalog, sshEffort };

// A fresh conversation id: "session_" and the random part of a run id.
std::string newWebSessionID() {
  std::string run = newRunID();
  std::string_view suffix = run;
  // Without this step an id would read "session_run_..." instead of "session_..."; a run id
  // lacking the prefix is used whole.
  if (suffix.starts_with("run_")) suffix.remove_prefix(4);
  return "session_" + std::string(suffix);
}

}  // namespace

// The workflow is checked before any work is admitted or any id is made, so a refused import
// leaves nothing behind. The final call gives the success answer, so this method must not answer
// after it.
void Agent::dispatchCreateSession(const protocol::OpCreateSession& op) {
  const std::string& id = op.ID;
  if (op.Workflow) {
    if (runtimeProfile_ == kRuntimeProfileWeb) {
      answerError(id, "workflow_local_only", "创建工作流技能目前支持本地电脑");
      return;
    }
    if (Error err = op.Workflow->Validate()) {
      answerError(id, "invalid_workflow_import", err.Message());
      return;
    }
  }
  auto admitted = admitMaintenanceWork(id);
  if (!admitted) return;
  // Held until return, so it also covers the nested metadata edit, which asks for admission of its
  // own while this one is still open.
  ScopeExit release{[&admitted] { (*admitted)(); }};
  const std::string sid = newWebSessionID();
  std::shared_ptr<session::Session> s = sessions_->Get(Background(), "web", sid);
  if (op.Workflow) {
    const std::string workspace = filepath::Join(s->Dir(), "workspace");
    const std::string reference = filepath::Join(workspace, "workflow-reference.md");
    // A chain in which each step runs only if the one before succeeded. The reference file has to
    // exist before the draft is saved, because the draft's source records its path.
    Error err = MkdirAll(workspace, 0700);
    if (!err) err = WriteFile(reference, op.Workflow->Markdown, 0600);
    if (!err) {
      protocol::WorkflowDraftSource source = op.Workflow->Source;
      source.ReferencePath = reference;
      err = s->SaveWorkflowDraft(Background(), "wf-" + newRunID(), 0, op.Workflow->Draft, source)
                .err();
    }
    if (err) {
      answerError(id, "workflow_import_failed", err.Message());
      return;
    }
  }
  protocol::SessionMetadataPatch patch;
  // With no project the patch stays empty but is still passed as a non-null pointer: that selects
  // the edit path, which answers with the new conversation's metadata.
  if (!op.ProjectID.empty()) {
    patch.Project = protocol::SessionProject{.ProjectID = op.ProjectID, .Bound = true};
  }
  dispatchSessionMetadataContext(Background(), id, sid, "", &patch, {});
}

// A null patch reads and a non-null one edits. Lookups use the id returned by validation, while
// the answer repeats raw_sid as the caller sent it. An edit takes its guards in a fixed order:
// admission, file binding, sessionDeleteMu_, then inFlightMu_ when the archived flag is set. Code
// that takes two of these elsewhere must keep that order or risk a deadlock.
void Agent::dispatchSessionMetadataContext(const Context& ctx, const std::string& id,
                                           const std::string& raw_sid,
                                           const std::string& mutation_id,
                                           const protocol::SessionMetadataPatch* patch,
                                           const std::vector<bool>& ssh_model_policy) {
  // Sends exactly one event, either the metadata or the encoding error, so callers return right
  // after it.
  auto answerMetadata = [&](const session::SessionMetadata& md, uint64_t revision) {
    Result<std::string> encoded = json::Marshal(md);
    if (!encoded.ok()) {
      answerError(id, "metadata_encode_failed", encoded.err().Message());
      return;
    }
    auto event = std::make_shared<protocol::EventSessionMetadata>();
    event->ID = id;
    event->SessionID = raw_sid;
    event->MutationID = mutation_id;
    event->CommittedRevision = revision;
    event->Metadata = json::RawMessage(std::move(*encoded));
    answer(std::move(event));
  };

  if (patch == nullptr) {
    Result<std::string> sid = session::ValidateSessionID(raw_sid);
    if (!sid.ok()) {
      answerError(id, "invalid_session_id", sid.err().Message());
      return;
    }
    bool deleting = false;
    {
      // The lock covers only the lookup; its result is copied out so that the refusal is answered
      // after the lock is gone.
      MutexLock lock(inFlightMu_);
      deleting = deletingSessions_.contains(*sid);
    }
    if (deleting) {
      answerError(id, "session_deleted", "session has been deleted");
      return;
    }
    auto [md, err] = webSessionMetadata(*sid);
    if (err) {
      std::string code = "metadata_update_failed";
      // Only with personal content is a missing or deleted conversation told apart from other read
      // failures.
      if (personalContent_) {
        code = Is(err, ErrNotExist) || Is(err, session::ErrSessionDeleted) ? "session_not_found"
                                                                           : "metadata_read_failed";
      }
      answerError(id, std::move(code), err.Message());
      return;
    }
    answerMetadata(md, 0);
    return;
  }

  auto admitted = admitMaintenanceWork(id);
  if (!admitted) return;
  ScopeExit release_work{[&admitted] { (*admitted)(); }};
  {
    // Warming happens before any of the locks below are taken. An invalid id is merely skipped
    // here; the validation further down is the one that answers it.
    Result<std::string> valid = session::ValidateSessionID(raw_sid);
    if (personalContent_ && valid.ok()) runAdmission_->warmRunSession(*valid);
  }
  std::function<void()> release_binding;
  // Only project and remote edits take the binding guard. For the others the function stays empty,
  // and the check in the scope exit is needed because calling an empty std::function throws.
  if (patch->Project || patch->Remote) release_binding = filebinding::Mutation();
  ScopeExit unbind{[&release_binding] {
    if (release_binding) release_binding();
  }};
  Result<std::string> sid = session::ValidateSessionID(raw_sid);
  if (!sid.ok()) {
    answerError(id, "invalid_session_id", sid.err().Message());
    return;
  }
  // Held to the end of the method, so a deletion that takes this lock cannot slip in between the
  // check below and the commit.
  MutexLock delete_lock(sessionDeleteMu_);
  if (isSessionDeleted(*sid)) {
    answerError(id, "session_deleted", "session has been deleted");
    return;
  }

  // Taken once, so the mode chosen here and the catalog used inside the commit callback come from
  // the same snapshot.
  const providerRuntimeSnapshot runtime = providerState().providerRuntimeForContext(ctx);
  const bool halvikai = runtime.authType == "halvikai";
  const bool ssh_flag =
      std::any_of(ssh_model_policy.begin(), ssh_model_policy.end(), [](bool b) { return b; });
  modelSelectionMode mode = modelSelectionMode::plain;
  // Both special modes need this auth type, and the catalog wins when the ssh flag is set too.
  if (catalog_ && halvikai) {
    mode = modelSelectionMode::catalog;
  } else if (ssh_flag && halvikai) {
    mode = modelSelectionMode::sshEffort;
  }

  std::shared_ptr<session::Session> s;
  // Normalizing re-resolves what is already stored, so it is refused together with a new model or
  // effort, or outside catalog mode. It also demands an existing conversation, whatever the
  // personal content setting.
  if (patch->NormalizeModelSelection) {
    if (patch->Model || patch->ReasoningEffort || mode != modelSelectionMode::catalog) {
      answerError(id, "invalid_model_normalization",
                  "normalize only the current catalog selection");
      return;
    }
    Result<std::shared_ptr<session::Session>> existing =
        sessions_->GetExisting(Background(), "web", *sid);
    if (!existing.ok()) {
      answerError(id, "session_not_found", "session not found");
      return;
    }
    s = std::move(*existing);
  } else if (personalContent_) {
    Result<std::shared_ptr<session::Session>> existing =
        sessions_->GetExisting(Background(), "web", *sid);
    if (!existing.ok()) {
      answerError(id,
                  Is(existing.err(), ErrNotExist) ? "session_not_found" : "metadata_read_failed",
                  existing.err().Message());
      return;
    }
    s = std::move(*existing);
  } else {
    s = sessions_->Get(Background(), "web", *sid);
  }

  // An optional, so the lock can be dropped before the end of the scope. It is kept across the
  // commit so that the idle check below still holds when the archived flag is written. Unarchiving
  // skips the idle check but not the deleted check.
  std::optional<MutexLock> in_flight;
  if (personalContent_ && patch->Archived) {
    in_flight.emplace(inFlightMu_);
    if (deletedSessions_.contains(*sid)) {
      in_flight.reset();
      answerError(id, "session_deleted", "session has been deleted");
      return;
    }
    if (*patch->Archived) {
      if (Error busy = checkSessionContentIdleLocked(*sid)) {
        in_flight.reset();
        emitRunControlError(id, busy);
        return;
      }
    }
  }

  const protocol::SessionMetadataPatch& p = *patch;
  // The callback edits the metadata in place, and returning an error abandons the whole edit,
  // including fields already assigned. The model is handled before the effort because the effort
  // is normalized against the new model.
  session::MetadataResult committed =
      s->UpdateMetadata(ctx, mutation_id, [&](session::SessionMetadata* md) -> Error {
        const std::string model_before = md->Model;
        if (p.Title) md->Title = std::string(TrimSpace(*p.Title));
        if (p.LiteraturePaperID)
          md->LiteraturePaperID = std::string(TrimSpace(*p.LiteraturePaperID));
        if (p.Model) {
          std::string model(TrimSpace(*p.Model));
          if (model.empty()) return NewError("model must not be empty");
          // Usage belongs to the model it was measured with. The comparison uses the trimmed name,
          // so " m1 " over a stored "m1" keeps it.
          if (model != md->Model) md->Usage.reset();
          md->Model = model;
          // A new model may not accept the stored effort, so plain mode normalizes it even when
          // the patch names no effort.
          if (mode == modelSelectionMode::plain) {
            md->ReasoningEffort =
                provider::NormalizeReasoningEffort(md->Model, md->ReasoningEffort);
          }
        }
        if (p.ReasoningEffort) {
          switch (mode) {
            case modelSelectionMode::sshEffort: {
              Result<std::string> effort = requestedSSHEffort(*p.ReasoningEffort);
              if (!effort.ok()) return effort.err();
              md->ReasoningEffort = *effort;
              break;
            }
            case modelSelectionMode::catalog:
              md->ReasoningEffort = std::string(TrimSpace(*p.ReasoningEffort));
              break;
            case modelSelectionMode::plain:
              md->ReasoningEffort =
                  provider::NormalizeReasoningEffort(md->Model, *p.ReasoningEffort);
              break;
          }
        }
        if (mode == modelSelectionMode::catalog &&
            (p.NormalizeModelSelection || p.Model || p.ReasoningEffort)) {
          // Runs after both fields are set, so it judges the final pair. A choice without a model
          // keeps the current name but still replaces the effort.
          Result<CatalogChoice> choice =
              selectCatalogModel(runtime.catalogSnapshot, md->Model, md->ReasoningEffort,
                                 [](size_t n) { return uniformIndex(n); });
          if (!choice.ok()) return choice.err();
          if (choice->model) md->Model = choice->model->ID;
          md->ReasoningEffort = choice->effort;
          // Covers a model replaced by the catalog itself, for instance when only the effort was
          // patched. Normalization keeps the usage even if the name changes.
          if (md->Model != model_before && !p.NormalizeModelSelection) md->Usage.reset();
        }
        if (p.Project) {
          // The stored project is replaced as a whole, so a patch without a title clears the
          // stored title; only the directories can be carried over.
          protocol::SessionProject next{.AdditionalDirectories = p.Project->AdditionalDirectories,
                                        .ProjectID = p.Project->ProjectID,
                                        .ProjectTitle = p.Project->ProjectTitle,
                                        .Bound = p.Project->Bound};
          // The patch's record cannot tell an absent list from an empty one: both keep the
          // stored directories of the same bound project.
          if (p.Project->AdditionalDirectories.empty() && next.Bound && md->Project &&
              md->Project->ProjectID == next.ProjectID) {
            next.AdditionalDirectories = md->Project->AdditionalDirectories;
          }
          md->Project = std::move(next);
        }
        if (p.Remote) md->Remote = *p.Remote;
        if (p.Archived) {
          md->Archived = *p.Archived;
          if (*p.Archived) {
            // A positive time from the patch wins, then the time already stored, then now.
            // Archiving twice without a time therefore keeps the first one. A time sent without
            // the archived flag is ignored.
            if (p.ArchivedAt && *p.ArchivedAt > 0) {
              md->ArchivedAt = *p.ArchivedAt;
            } else if (md->ArchivedAt == 0) {
              md->ArchivedAt = Time::Now().UnixMilli();
            }
          } else {
            md->ArchivedAt = 0;
          }
        }
        return Error();
      });
  // The in-flight lock is the state lock of the whole agent: never held while answering.
  in_flight.reset();
  if (committed.Err) {
    // Here it is not known whether the edit was stored, so the caller gets a separate code instead
    // of a plain failure.
    const bool uncertain = As<session::MetadataCommitUncertainError>(committed.Err) != nullptr;
    answerError(id, uncertain ? "commit_unknown" : "metadata_update_failed",
                committed.Err.Message());
    return;
  }
  uint64_t revision = 0;
  // Without a mutation id there is nothing to look up, and the revision stays 0, the same value a
  // read reports.
  if (!mutation_id.empty()) revision = s->MetadataMutationRevision(mutation_id).value_or(0);
  answerMetadata(committed.Metadata, revision);
}

}  // namespace quelt::agent
