// The sandbox file guard: how the file tools change files inside a conversation's cloud sandbox
// without overwriting a file that changed after the model read it, and without losing a change
// that lands between their check and their write.
//
// A sandbox file has a guard key, under which the read-before-write guard keeps its records (so a
// read by read_file and a later write by any file tool of the conversation meet), and a version of
// its present bytes. A conditional mutation writes or removes a file only while it still has the
// version the tool checked; the comparison happens inside the sandbox at mutation time, so no lock
// is held here between check and mutation (optimistic). A workspace without conditional mutation
// gives no such protection: its writes and removals are unconditional.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "tools/context_values.h"

namespace quelt::tools {

class Registry;
struct affectedFiles;
struct patchOp;

// A conditional mutation found another version than the expected one, or the sandbox was busy with
// another mutation. The sandbox side returns it; the tools never retry it.
inline const Error ErrWorkspaceConflict = NewError("workspace changed or is busy");

// The version of a file that does not exist.
inline constexpr std::string_view kSandboxVersionMissing = "missing";

// Optional abilities of a sandbox workspace, asked for at each use (the session sandbox manager
// offers all three).
class SandboxFileGuardPathProvider {
 public:
  virtual ~SandboxFileGuardPathProvider() = default;
  // The path under which the file is guarded; one file named in two ways yields one path.
  virtual quelt::Result<std::string> SandboxFileGuardPath(const Context& ctx,
                                                          std::string_view name) = 0;
};
class SandboxGuardFileReader {
 public:
  virtual ~SandboxGuardFileReader() = default;
  // The file's bytes from the place MutateFileIfUnchanged compares against; an error matching
  // ErrNotExist for a missing file.
  virtual quelt::Result<std::string> ReadFileForGuard(const Context& ctx,
                                                      std::string_view name) = 0;
};
class SandboxConditionalMutator {
 public:
  virtual ~SandboxConditionalMutator() = default;
  // Writes data to the file, or removes it when remove is set, only while its version equals
  // expected; otherwise fails with ErrWorkspaceConflict.
  virtual Error MutateFileIfUnchanged(const Context& ctx, std::string_view name,
                                      std::string_view expected, std::string_view data,
                                      bool remove) = 0;
};

// "sandbox:%q:%q:%q:%q" of the call's user, project and session ids and the cleaned guard path
// (the workspace's SandboxFileGuardPath when offered, else name).
quelt::Result<std::string> sandboxFileGuardKey(const Context& ctx, SandboxWorkspace& workspace,
                                               std::string_view name);
// "missing" is for absent files; bytes have the lowercase hexadecimal SHA-256 of themselves.
std::string sandboxVersion(std::string_view bytes);

// The present bytes of a sandbox file (none when it does not exist) and their version.
struct sandboxFileSnapshot {
  std::optional<std::string> bytes;
  std::string version;
};
quelt::Result<sandboxFileSnapshot> sandboxFileState(const Context& ctx, SandboxWorkspace& workspace,
                                                    std::string_view name);
// Writes data (or removes the file) conditionally on expected where the workspace can; else
// unconditionally.
Error mutateSandboxFile(const Context& ctx, SandboxWorkspace& workspace, std::string_view name,
                        std::string_view expected, bool remove, std::string_view data);

// write_file inside a sandbox: the guarded, conditional write; gives write_file's answer.
quelt::Result<std::string> writeGuardedSandboxFile(const Context& ctx, const Registry& registry,
                                                   SandboxWorkspace& workspace,
                                                   std::string_view name, std::string content);

// apply_patch inside a sandbox: checks every touched file first (guard and encoding), plans the
// patch against the sandbox's files, then commits the operations in envelope order, each
// conditional on the version the preflight saw or the previous operation wrote. The first failed
// mutation ends the call with its error; what was done stays done.
quelt::Result<affectedFiles> applyGuardedSandboxPatch(const Context& ctx, const Registry& registry,
                                                      SandboxWorkspace& workspace,
                                                      const std::vector<patchOp>& ops);

}  // namespace quelt::tools
