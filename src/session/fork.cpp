/*
 * Creates a branch of a web session that holds the source's messages before a cut index, along
 * with derived metadata, the training contexts those messages refer to and a copy of the
 * workspace. ForkWebSessionBeforeMessage runs the whole sequence while holding the source's mutex:
 * it validates the request, builds the metadata, checks that the target workspace is free, and
 * only then opens and fills the branch. The copy helpers do the file work last, and a target
 * folder that already exists is refused, not merged into.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/uuid.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"
#include "session/ids.h"
#include "session/listing.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/training.h"

namespace quelt::session {
namespace {

// Copies the contents of source into target, which must already exist, and calls itself for
// subfolders. The first error ends the copy and leaves what was copied so far.
Error CopyTree(const std::string& source, const std::string& target) {
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(source));
  for (const DirEntry& entry : entries) {
    const std::string from = filepath::Join(source, entry.name);
    const std::string to = filepath::Join(target, entry.name);
    // Lstat describes a link itself, so links are recreated as links and the walk never follows
    // one out of the tree or into a loop.
    QUELT_ASSIGN_OR_RETURN(FileInfo info, Lstat(from));
    const uint32_t type = info.mode & S_IFMT;
    if (type == S_IFDIR) {
      QUELT_RETURN_IF_ERROR(MkdirAll(to, 0755));
      QUELT_RETURN_IF_ERROR(CopyTree(from, to));
    } else if (type == S_IFLNK) {
      QUELT_RETURN_IF_ERROR(copyWorkspaceLink(from, to));
    } else if (type == S_IFSOCK || type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
      log::Warn("fork skipped a workspace entry that is not a file, folder or link", "path", from);
    } else {
      QUELT_RETURN_IF_ERROR(copyWorkspaceFile(from, to));
    }
  }
  return {};
}

}  // namespace

// Gives the branch its own version of the source's goal, under a new ID and with ContinueArmed off
// whether or not pause is set. Pausing touches only an "active" goal; one in another status keeps
// its Status, Origin and StopReason.
std::optional<GoalMetadata> ForkedGoalMetadata(const std::optional<GoalMetadata>& goal,
                                               bool pause) {
  if (!goal) return std::nullopt;
  GoalMetadata out = *goal;
  out.GoalID = NewUUIDv4().String();
  out.ContinueArmed = false;
  // The workspace in the run settings belongs to the source, so the branch must not inherit it.
  if (out.RunSettings) out.RunSettings->Workspace.clear();
  if (pause && out.Status == "active") {
    out.Status = "paused";
    out.Origin = "system";
    out.StopReason = "forked";
  }
  return out;
}

// The link text is copied unchanged. A relative link therefore resolves from its new place in the
// branch, while an absolute one keeps naming the same path as before.
Error copyWorkspaceLink(std::string_view source, std::string_view target) {
  QUELT_ASSIGN_OR_RETURN(std::string link, Readlink(source));
  Error err;
  do {
    err = Symlink(link, target);
  } while (err && As<ErrnoError>(err) != nullptr && As<ErrnoError>(err)->code() == EINTR);
  if (err) return Errorf("symlink %s %s: %w", link, target, err);
  return {};
}

Error copyWorkspaceFile(std::string_view source, std::string_view target) {
  QUELT_ASSIGN_OR_RETURN(File in, File::Open(source, O_RDONLY));
  Result<FileInfo> info = in.Stat();
  if (!info.ok()) {
    in.Close().IgnoreError();
    return info.err();
  }
  if (Error err = MkdirAll(filepath::Dir(target), 0755)) {
    in.Close().IgnoreError();
    return err;
  }
  // The new file takes the source's permission bits, less what the process umask removes.
  Result<File> out = File::Open(target, O_WRONLY | O_CREAT | O_TRUNC, info->Perm());
  if (!out.ok()) {
    in.Close().IgnoreError();
    return out.err();
  }
  Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    Result<size_t> n = in.Read(buf);
    if (!n.ok()) {
      // The end of the file arrives as ErrEOF, which ends the loop without counting as a failure.
      if (!Is(n.err(), ErrEOF)) err = n.err();
      break;
    }
    if ((err = out->Write(std::string_view(buf.data(), *n)))) break;
  }
  // Both files are closed before any error is returned. The copy error comes first, then the one
  // from closing the output, since a delayed write failure may show up only there.
  Error close_out = out->Close();
  Error close_in = in.Close();
  if (err) return err;
  if (close_out) return close_out;
  return close_in;
}

// A source that is missing or is not a folder counts as nothing to copy and succeeds without
// creating the target.
Error copyWorkspace(std::string_view source, std::string_view target) {
  Result<FileInfo> info = Stat(source);
  if (!info.ok()) {
    if (Is(info.err(), ErrNotExist)) return {};
    return Errorf("stat source workspace: %w", info.err());
  }
  if (!info->IsDir()) return {};
  // Only the parent is made here, because MkdirAll on the target itself would hide that it already
  // existed.
  QUELT_RETURN_IF_ERROR(MkdirAll(filepath::Dir(target), 0755));
  // Made here and only here, so the copy never lands in (or clears) a folder someone else owns.
  if (Error err = Mkdir(target, 0755)) {
    if (Is(err, ErrExist)) return Errorf("%w: %s", ErrForkWorkspaceExists, target);
    return Errorf("create target workspace: %w", err);
  }
  return CopyTree(std::string(source), std::string(target));
}

// Copies the context file of each distinct ID among the kept messages, so the branch can find them
// in its own folder.
Error copyReferencedTrainingContexts(Session& source, Session& target,
                                     const std::vector<provider::Message>& messages) {
  const std::string from_dir = filepath::Join(source.Dir(), "training-contexts");
  const std::string to_dir = filepath::Join(target.Dir(), "training-contexts");
  std::set<std::string> seen;
  for (const provider::Message& m : messages) {
    const std::string& id = m.TrainingContextID;
    // Several messages may share one context; insert reports a repeat, which is then skipped.
    if (id.empty() || !seen.insert(id).second) continue;
    // The ID becomes part of a file name, so it is checked before any path is built from it.
    if (!validTrainingContextID(id)) return Errorf("invalid training context id %q", id);
    const std::string name = id + ".json";
    Result<std::string> data = ReadFile(filepath::Join(from_dir, name));
    if (!data.ok()) return Errorf("read source training context: %w", data.err());
    if (Error err = MkdirAll(to_dir, 0755)) {
      return Errorf("create target training context directory: %w", err);
    }
    const std::string to = filepath::Join(to_dir, name);
    Result<FileInfo> existing = Stat(to);
    // A context already in the branch is left as it is. The source was read first, so a missing
    // source file is an error even then.
    if (existing.ok()) continue;
    if (!Is(existing.err(), ErrNotExist)) {
      return Errorf("stat target training context: %w", existing.err());
    }
    QUELT_RETURN_IF_ERROR(writeTrainingContextAtomic(to, *data));
  }
  return {};
}

Result<ForkWebSessionResult> Manager::ForkWebSessionBeforeMessage(
    const Context& ctx, std::string_view source_id, std::string_view new_id,
    const ForkWebSessionOptions& options) {
  if (!ValidateSessionID(source_id).ok()) return NewError("invalid source session id");
  if (!ValidateSessionID(new_id).ok()) return NewError("invalid new session id");
  if (options.CutIndex < 0) return Errorf("invalid message cut index %d", options.CutIndex);
  const std::string source_key = *ValidateSessionID(source_id);
  const std::string branch_key = *ValidateSessionID(new_id);
  // The comparison uses the validated keys. The two sessions must differ because the source's
  // mutex stays held while the branch is opened and changed.
  if (source_key == branch_key) return NewError("branch must use a distinct session id");
  QUELT_ASSIGN_OR_RETURN(std::string branch_dir, SessionDir(dataDir, branch_key));
  // The check for new IDs applies only when nothing exists at the branch's path yet.
  if (!Lstat(branch_dir).ok()) QUELT_RETURN_IF_ERROR(checkNewSessionID(dataDir, branch_key));

  std::shared_ptr<Session> source;
  if (options.ExistingSource) {
    QUELT_ASSIGN_OR_RETURN(source, GetExisting(ctx, "web", source_key));
  } else {
    QUELT_ASSIGN_OR_RETURN(source, get(ctx, "web", source_key, false));
  }
  // Held until the function returns, so the revision, messages and metadata used below belong to
  // one state of the source.
  MutexLock source_lock(source->mu);
  // The history must be loaded before archived and Messages are read below.
  QUELT_RETURN_IF_ERROR(source->ensureHistoryLocked(ctx));
  QUELT_RETURN_IF_ERROR(source->metadataLoadErr);
  const SessionMetadata src = source->metadata;
  if (options.ExpectedSourceRevision && *options.ExpectedSourceRevision != src.Revision) {
    return ErrMetadataConflict;
  }
  // The cut index counts in the archive, and the current messages stand in for it when the archive
  // is empty.
  const std::vector<provider::Message>& archive =
      source->archived.empty() ? source->Messages : source->archived;
  if (options.CutIndex > static_cast<int64_t>(archive.size())) {
    return Errorf("message cut index %d is beyond the %d archived messages", options.CutIndex,
                  archive.size());
  }
  // The message at the cut index is left out: with 5 archived messages, an index of 2 keeps
  // messages 0 and 1, 0 keeps none and 5 keeps all.
  const std::vector<provider::Message> kept(archive.begin(), archive.begin() + options.CutIndex);

  // A title that is not blank is kept exactly as the source has it.
  std::string source_title = src.Title;
  if (TrimSpace(source_title).empty()) {
    const std::string preview =
        readSessionPreview(ctx, filepath::Join(source->Dir(), kContextRecord)).first;
    source_title = sessionDisplayTitle(source_key, "", preview);
  }
  // The branch starts from blank metadata, so a source field that is not copied below does not
  // carry over.
  SessionMetadata branch_md;
  branch_md.CollaborationMode = src.CollaborationMode;
  branch_md.Model = src.Model;
  branch_md.ReasoningEffort = src.ReasoningEffort;
  branch_md.AgentProfile = agentProfile ? agentProfile() : src.AgentProfile;
  // A title from the options wins, then the source's title with a prefix, so "Plan" becomes "分支 ·
  // Plan", then a fixed title.
  if (!TrimSpace(options.Title).empty()) {
    branch_md.Title = options.Title;
  } else if (!source_title.empty()) {
    branch_md.Title = "分支 · " + source_title;
  } else {
    branch_md.Title = "分支对话";
  }
  branch_md.ForkedFromID = source_key;
  branch_md.ForkedFromTitle = source_title;
  // The root stays the same along a chain of forks. If B was forked from A and C from B, C has B
  // as its parent but A as its root. A source that records a parent but no root passes on that
  // parent.
  branch_md.ForkRootID = !src.ForkRootID.empty()     ? src.ForkRootID
                         : !src.ForkedFromID.empty() ? src.ForkedFromID
                                                     : source_key;
  branch_md.ForkedFromMessageIndex = options.ForkedFromMessageIndex;
  branch_md.CreatedAt = branch_md.UpdatedAt = clock_->Now().UnixMilli();
  branch_md.Goal = ForkedGoalMetadata(src.Goal, options.PauseGoal);
  const std::string_view source_workspace_root = TrimSpace(src.Workspace);
  if (!source_workspace_root.empty()) {
    // The branch's workspace sits beside the source's: "/w/abc" with branch key "xyz" gives
    // "/w/xyz".
    branch_md.Workspace = filepath::Join(filepath::Dir(source_workspace_root), branch_key);
  }
  // Called once the fields are filled in, so it can override them, and before the target folder is
  // worked out, so a Workspace it sets is the one used. An error here stops the fork before the
  // branch is opened.
  if (options.PrepareMetadata) QUELT_RETURN_IF_ERROR(options.PrepareMetadata(&branch_md));

  const std::string source_workspace =
      source_workspace_root.empty() ? source->WorkspacePath() : std::string(source_workspace_root);
  const std::string branch_workspace =
      branch_md.Workspace.empty() ? filepath::Join(branch_dir, "workspace") : branch_md.Workspace;
  // Refused before anything is written: the branch would otherwise take over (and its copy
  // replace) a folder that is not its own.
  if (Result<FileInfo> from = Stat(source_workspace); from.ok() && from->IsDir()) {
    // Lstat also finds a dangling link at the target. Without a source folder this check is
    // skipped, since nothing will be copied.
    if (Lstat(branch_workspace).ok()) {
      return Errorf("%w: %s", ErrForkWorkspaceExists, branch_workspace);
    }
  }

  QUELT_ASSIGN_OR_RETURN(std::shared_ptr<Session> branch, get(ctx, "web", branch_key, false));
  MetadataResult stored = branch->UpdateMetadata(ctx, "", [&](SessionMetadata* md) {
    // The branch keeps its own revision; assigning branch_md alone would overwrite it with the
    // value of the blank metadata.
    const uint64_t revision = md->Revision;
    *md = branch_md;
    md->Revision = revision;
    return Error();
  });
  if (stored.Err) return Errorf("persist fork metadata: %w", stored.Err);
  if (Error err = branch->ReplaceMessagesAndArchive(ctx, kept)) {
    return Errorf("persist fork message metadata: %w", err);
  }
  QUELT_RETURN_IF_ERROR(copyReferencedTrainingContexts(*source, *branch, kept));
  // Time has passed since the target was checked, and the Mkdir inside copyWorkspace still refuses
  // a folder that appeared in between.
  QUELT_RETURN_IF_ERROR(copyWorkspace(source_workspace, branch_workspace));
  ForkWebSessionResult result;
  result.Session = webSessionFromID(ctx, branch_key);
  // The messages are read back from the branch, so the caller gets what the session now holds, not
  // the local copy.
  result.Messages = branch->GetMessages(ctx);
  return result;
}

}  // namespace quelt::session
