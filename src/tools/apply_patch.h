// apply_patch: adds, changes, renames and deletes several files in one call written as a patch
// envelope. Everything is decided before anything is written: the envelope is parsed, every path
// checked and every operation planned in memory against a table of virtual files (so later
// operations see earlier ones), and only a patch whose operations all check out is committed, in
// envelope order. The answer lists the changed files with a diff per operation.
//
// Locally the files live under the call's workspace root; with a cloud sandbox in the call's
// context the sandbox file guard plans with planPatchOpsInSandbox and commits through guarded
// mutations. The tool keeps nothing between calls.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "textutil/encoding.h"
#include "tools/context_values.h"
#include "tools/file_read_guard.h"
#include "tools/patch_parser.h"
#include "tools/tool_arguments.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;

// The planner's view of one file during one call.
struct virtualPatchFile {
  bool loaded = false;
  bool exists = false;
  bool isDir = false;
  std::string content;  // without a leading byte order mark
  std::string bom;      // the UTF-8 byte order mark the file began with, else empty
  std::optional<textutil::Encoding> nonUTF8;
  Time modTime;
};
// Virtual files by state path.
using virtualPatchFiles = std::map<std::string, virtualPatchFile, std::less<>>;

// One write to perform.
struct plannedPatchOp {
  patchOpKind kind = patchOpKind::kAdd;
  std::string path;        // as written in the envelope
  std::string absPath;     // on disk
  std::string moveTo;      // update: the display path (destination when moved, else path)
  std::string destAbs;     // update: the disk path written
  std::string newContent;  // byte order mark of the source included
  std::string statePath;
  std::string destStatePath;
};

struct fileDiff {
  std::string path;
  std::string diff;
};

// The outcome of planning: display paths in envelope order and one diff per operation.
struct affectedFiles {
  std::vector<std::string> added;
  std::vector<std::string> modified;
  std::vector<std::string> deleted;
  std::vector<fileDiff> diffs;
};

struct patchPlan {
  std::vector<plannedPatchOp> ops;
  affectedFiles affected;
};

// Asks the read-before-write guard about a file the patch is about to change: the display path,
// its state path, the policy and the snapshot of its current bytes; an error refuses.
using patchGuardFunc = std::function<Error(std::string_view display, std::string_view statePath,
                                           unreadPolicy policy, const fileSnapshot& current)>;

void RegisterApplyPatch(Registry& registry);
TextResult applyPatchHandler(const Registry& registry, const Context& ctx,
                             const ToolArguments& arguments);

// Plans, then commits only when planning succeeded; fails on an envelope without operations.
quelt::Result<patchPlan> applyCheckedPatchOps(const std::vector<patchOp>& ops,
                                              std::string_view root, const patchGuardFunc& guard);
quelt::Result<patchPlan> planPatchOps(const std::vector<patchOp>& ops, std::string_view root,
                                      const patchGuardFunc& guard);
// Performs the planned writes in order, stopping at the first failure; what was done stays done.
Error commitPatchPlan(const std::vector<plannedPatchOp>& ops);
// Plans against the sandbox's files (state paths are the cleaned paths, case kept); asks no guard
// and tests no encoding, which the sandbox file guard does before.
quelt::Result<patchPlan> planPatchOpsInSandbox(const Context& ctx, SandboxWorkspace& workspace,
                                               const std::vector<patchOp>& ops);

// The table's entry for statePath, loaded from diskPath on first use: a missing file, a directory,
// or a regular file's bytes. Anything else there is refused by kind ("is a named pipe, not a
// regular file") without a byte read.
quelt::Result<virtualPatchFile*> loadVirtualPatchFile(virtualPatchFiles& table,
                                                      const std::string& statePath,
                                                      const std::string& diskPath);
quelt::Result<virtualPatchFile*> loadSandboxPatchFile(const Context& ctx,
                                                      SandboxWorkspace& workspace,
                                                      virtualPatchFiles& table,
                                                      const std::string& path);

// path unchanged when it begins with "/", else joined to root (and cleaned).
std::string resolvePatchPath(std::string_view path, std::string_view root);
// True when an element of path, split at "/", is "..".
bool containsDotDot(std::string_view path);
std::string sandboxPatchStatePath(std::string_view path);
// The success text: the changed files by kind, then each diff.
std::string formatSummary(const affectedFiles& affected);

}  // namespace quelt::tools
