#include "tools/sandbox_file_guard.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "tools/file_change_set.h"
#include "tools/file_encoding.h"
#include "tools/file_read_guard.h"
#include "tools/line_numbers.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

}  // namespace

quelt::Result<std::string> sandboxFileGuardKey(const Context& ctx, SandboxWorkspace& workspace,
                                               std::string_view name) {
  std::string path(name);
  if (auto* provider = dynamic_cast<SandboxFileGuardPathProvider*>(&workspace)) {
    QUELT_ASSIGN_OR_RETURN(path, provider->SandboxFileGuardPath(ctx, name));
  }
  const SandboxIdentity identity = SandboxIdentityFromContext(ctx);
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
    if (Is(bytes.err(), ErrNotExist)) {
      return sandboxFileSnapshot{std::nullopt, std::string(kSandboxVersionMissing)};
    }
    return bytes.err();
  }
  std::string version = sandboxVersion(*bytes);
  return sandboxFileSnapshot{std::move(*bytes), std::move(version)};
}

Error mutateSandboxFile(const Context& ctx, SandboxWorkspace& workspace, std::string_view name,
                        std::string_view expected, bool remove, std::string_view data) {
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
    QUELT_RETURN_IF_ERROR(registry.ReadGuard().checkWrite(
        ctx, "write_file", name, key, snapshotBytes(current, Time()),
        current.empty() ? unreadAllowed : unreadRefused));
    if (std::optional<textutil::Encoding> enc = nonUTF8Encoding(current)) {
      return nonUTF8TextError("write_file", name, *enc);
    }
    if (!current.empty() && looksLineNumbered(content, 3) && !looksLineNumbered(current, 3)) {
      return Errorf("write_file refused: remove read_file line numbers before writing %s", name);
    }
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

}  // namespace quelt::tools
