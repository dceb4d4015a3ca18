/*
 * Changes sandbox files for write_file and apply_patch while refusing stale, unread or non-UTF-8
 * ones. Both paths take a snapshot of the file, build its guard key, ask the registry's read
 * guard, check the encoding, and then mutate with the snapshot's version as the expected one. The
 * guard record changes only after a successful mutation, so the conversation's next write is
 * judged against the bytes really written. A patch finishes these checks for its paths before its
 * first mutation.
 */
#include "tools/sandbox_file_guard.h"

#include <map>

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "tools/apply_patch.h"
#include "tools/file_change_set.h"
#include "tools/file_encoding.h"
#include "tools/file_read_guard.h"
#include "tools/line_numbers.h"
#include "tools/patch_parser.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

}  // namespace

quelt::Result<std::string> sandboxFileGuardKey(const Context& ctx, SandboxWorkspace& workspace,
                                               std::string_view name) {
  std::string path(name);
  // Two names of one file must give one key, or a read under one name would not count for a write
  // under the other. Without a provider only Clean unifies names: "./src//a/../b.txt" becomes
  // "src/b.txt".
  if (auto* provider = dynamic_cast<SandboxFileGuardPathProvider*>(&workspace)) {
    QUELT_ASSIGN_OR_RETURN(path, provider->SandboxFileGuardPath(ctx, name));
  }
  const SandboxIdentity identity = SandboxIdentityFromContext(ctx);
  // Quoting each part keeps a colon inside an id from making two identities share a key.
  return Sprintf("sandbox:%q:%q:%q:%q", identity.UserID, identity.ProjectID, identity.SessionID,
                 filepath::Clean(path));
}

std::string sandboxVersion(std::string_view bytes) { return Sha256Hex(bytes); }

quelt::Result<sandboxFileSnapshot> sandboxFileState(const Context& ctx, SandboxWorkspace& workspace,
                                                    std::string_view name) {
  auto* reader = dynamic_cast<SandboxGuardFileReader*>(&workspace);
  quelt::Result<std::string> bytes =
      reader ? reader->ReadFileForGuard(ctx, name) : workspace.ReadFile(ctx, name);
  if (!bytes.ok()) {
    // Absence is a normal state: its version lets the mutation demand that the file still be
    // absent. Other read errors stop the caller before it writes.
    if (Is(bytes.err(), ErrNotExist)) {
      return sandboxFileSnapshot{std::nullopt, std::string(kSandboxVersionMissing)};
    }
    return bytes.err();
  }
  // Hash first: the next line moves the bytes away.
  std::string version = sandboxVersion(*bytes);
  return sandboxFileSnapshot{std::move(*bytes), std::move(version)};
}

Error mutateSandboxFile(const Context& ctx, SandboxWorkspace& workspace, std::string_view name,
                        std::string_view expected, bool remove, std::string_view data) {
  // The interface takes data before remove, the reverse of this function's order.
  if (auto* mutator = dynamic_cast<SandboxConditionalMutator*>(&workspace)) {
    return mutator->MutateFileIfUnchanged(ctx, name, expected, data, remove);
  }
  return remove ? workspace.Remove(ctx, name) : workspace.WriteFile(ctx, name, data);
}

quelt::Result<std::string> writeGuardedSandboxFile(const Context& ctx, const Registry& registry,
                                                   SandboxWorkspace& workspace,
                                                   std::string_view name, std::string content) {
  quelt::Result<sandboxFileSnapshot> state = sandboxFileState(ctx, workspace, name);
  if (!state.ok()) return Errorf("inspect sandbox file: %w", state.err());
  QUELT_ASSIGN_OR_RETURN(std::string key, sandboxFileGuardKey(ctx, workspace, name));
  if (state->bytes) {
    const std::string& current = *state->bytes;
    // An existing empty file may be overwritten unread, since no content is lost; one with content
    // needs a recorded read.
    QUELT_RETURN_IF_ERROR(registry.ReadGuard().checkWrite(
        ctx, "write_file", name, key, snapshotBytes(current, Time()),
        current.empty() ? unreadAllowed : unreadRefused));
    if (std::optional<textutil::Encoding> enc = nonUTF8Encoding(current)) {
      return nonUTF8TextError("write_file", name, *enc);
    }
    // Catches text copied from read_file with its numbers: "1\tx\n2\ty\n3\tz\n" is refused over
    // "a\nb\nc\n" but accepted over a file that is itself numbered.
    if (!current.empty() && looksLineNumbered(content, 3) && !looksLineNumbered(current, 3)) {
      return Errorf("write_file refused: remove read_file line numbers before writing %s", name);
    }
    // Keeps the file's BOM. This must precede the mutation and the record, so that both see the
    // final bytes.
    if (current.starts_with(kUTF8BOM) && !content.starts_with(kUTF8BOM)) {
      content.insert(0, kUTF8BOM);
    }
  }
  if (Error err = mutateSandboxFile(ctx, workspace, name, state->version, false, content)) {
    return Errorf("write sandbox file: %w", err);
  }
  registry.ReadGuard().record(ctx, key, snapshotBytes(content, Time()));
  RecordEditedFile(ctx, name, kEditedFileWritten);
  return Sprintf("File written: %s (%d bytes)", name, content.size());
}

namespace {

// What the guarded patch knows of each touched file, by cleaned path.
struct sandboxPatchFile {
  // What the next mutation of this file must find.
  std::string version;
  std::string key;
};

class guardedSandboxPatch {
 public:
  guardedSandboxPatch(const Context& ctx, const Registry& registry, SandboxWorkspace& workspace)
      : ctx_(ctx), guard_(registry.ReadGuard()), workspace_(workspace) {}

  // Checks a path before anything is planned; a path seen before is not checked again.
  Error preflight(const std::string& path, unreadPolicy policy) {
    const std::string state = sandboxPatchStatePath(path);
    // The first operation naming a path thus decides its policy.
    if (files_.contains(state)) return {};
    QUELT_ASSIGN_OR_RETURN(sandboxFileSnapshot file, sandboxFileState(ctx_, workspace_, path));
    QUELT_ASSIGN_OR_RETURN(std::string key, sandboxFileGuardKey(ctx_, workspace_, path));
    if (file.bytes) {
      QUELT_RETURN_IF_ERROR(guard_.checkWrite(ctx_, "apply_patch", path, key,
                                              snapshotBytes(*file.bytes, Time()), policy));
      if (std::optional<textutil::Encoding> enc = nonUTF8Encoding(*file.bytes)) {
        return nonUTF8TextError("apply_patch", path, *enc);
      }
    }
    files_[state] = sandboxPatchFile{std::move(file.version), std::move(key)};
    return {};
  }

  Error write(const std::string& path, const std::string& content) {
    // Relies on preflight having entered this path; a new entry would have an empty version and
    // key.
    sandboxPatchFile& file = files_[sandboxPatchStatePath(path)];
    QUELT_RETURN_IF_ERROR(mutateSandboxFile(ctx_, workspace_, path, file.version, false, content));
    // A later operation of the same patch must expect these bytes, not those seen by preflight.
    file.version = sandboxVersion(content);
    guard_.record(ctx_, file.key, snapshotBytes(content, Time()));
    return {};
  }

  Error remove(const std::string& path) {
    sandboxPatchFile& file = files_[sandboxPatchStatePath(path)];
    QUELT_RETURN_IF_ERROR(mutateSandboxFile(ctx_, workspace_, path, file.version, true, ""));
    // Lets a later add in the same patch expect an absent file.
    file.version = std::string(kSandboxVersionMissing);
    guard_.forget(ctx_, file.key);
    return {};
  }

 private:
  const Context& ctx_;
  fileReadGuard& guard_;
  SandboxWorkspace& workspace_;
  std::map<std::string, sandboxPatchFile, std::less<>> files_;
};

}  // namespace

quelt::Result<affectedFiles> applyGuardedSandboxPatch(const Context& ctx, const Registry& registry,
                                                      SandboxWorkspace& workspace,
                                                      const std::vector<patchOp>& ops) {
  guardedSandboxPatch patch(ctx, registry, workspace);
  for (const patchOp& op : ops) {
    // An add replaces whole contents, so even an existing empty file must have been read, unlike
    // in write_file.
    QUELT_RETURN_IF_ERROR(patch.preflight(
        op.path, op.kind == patchOpKind::kAdd ? unreadRefused : unreadRefusedInStrict));
    if (!op.moveTo.empty()) QUELT_RETURN_IF_ERROR(patch.preflight(op.moveTo, unreadRefused));
  }
  QUELT_ASSIGN_OR_RETURN(patchPlan plan, planPatchOpsInSandbox(ctx, workspace, ops));
  for (const plannedPatchOp& op : plan.ops) {
    switch (op.kind) {
      case patchOpKind::kAdd:
        QUELT_RETURN_IF_ERROR(patch.write(op.path, op.newContent));
        break;
      case patchOpKind::kDelete:
        QUELT_RETURN_IF_ERROR(patch.remove(op.path));
        break;
      case patchOpKind::kUpdate:
        // Without a move, moveTo equals path. Writing the destination first leaves the source in
        // place if that write fails.
        QUELT_RETURN_IF_ERROR(patch.write(op.moveTo, op.newContent));
        if (op.moveTo != op.path) QUELT_RETURN_IF_ERROR(patch.remove(op.path));
        break;
    }
  }
  return std::move(plan.affected);
}

}  // namespace quelt::tools
