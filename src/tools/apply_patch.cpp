/*
 * Turns one patch text into file changes in two passes. The handler decodes and parses the
 * argument, refuses absolute and ".." paths, then either hands the operations to the sandbox guard
 * or plans them against the local disk. Planning reads files into a table keyed by state path and
 * puts its results back there, so the table, not the disk, answers for a file once an operation
 * has touched it. The commit then walks the finished plan and writes. Only after it succeeds are
 * the read guard's records and the turn's edited files brought up to date.
 */
#include "tools/apply_patch.h"

#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"
#include "fileops/regular_file.h"
#include "tools/file_change_set.h"
#include "tools/file_encoding.h"
#include "tools/file_paths.h"
#include "tools/patch_content.h"
#include "tools/registry.h"
#include "tools/sandbox_file_guard.h"
#include "tools/tool_modules.h"
#include "tools/unified_diff.h"

namespace quelt::tools {
namespace {

// The registered name, also passed to the read guard and to the encoding refusal so that their
// messages name the tool.
constexpr std::string_view kApplyPatchTool = "apply_patch";

// A test pins the length of this text at 1694 bytes, so a change of wording has to change that
// number as well.
constexpr std::string_view kApplyPatchDescription =
    R"(Apply a patch to create, modify, or delete files. Wrap one or more file operations in a patch envelope.

Format:

*** Begin Patch
*** Add File: path/to/new.py
+first line
+second line
*** Delete File: path/to/old.py
*** Update File: path/to/existing.py
@@
 unchanged context line
-line to remove
+line to add
 another context line
*** End Patch

Line prefixes inside Update hunks work exactly like unified diff:
  " " (space) = context line (unchanged, used for positioning)
  "-"         = line to remove
  "+"         = line to add

Tips:
- Include 3 lines of context around each change so the tool can locate it.
- Unchanged context lines are matching anchors, not edits: copy context lines exactly from the current file, and use explicit "-" and "+" lines for every intended change.
- @@ lines are anchors; the text on an @@ line is not edited. A hunk without explicit "-" or "+" lines fails.
- If the same pattern appears multiple times, add "@@ function_name" to narrow the search scope.
- You can use standard "@@ -N,M +N,M @@" headers — the line numbers are ignored but the format is accepted.
- Blank lines in the file must be represented as a space followed by nothing (" ").
- "*** Move to: new_path" after an Update header renames the file.
- "*** End of File" anchors additions to the end of the file.
- All paths must be relative, never absolute.

Example — change a function's return value:

*** Begin Patch
*** Update File: src/utils.py
@@ def calculate
     total = a + b
-    return total
+    return total * 2
     # end
*** End Patch

Example — change one YAML value:

*** Begin Patch
*** Update File: config.yaml
@@
-max-num-seqs: 128
+max-num-seqs: 512
*** End Patch)";

// The property must be spelled as in the JSON record of applyPatchArgs. A test compares this text
// byte for byte, so spacing and key order count.
constexpr std::string_view kApplyPatchSchema =
    R"({"properties":{"patch":{"description":"The patch text in the format described above","type":"string"}},"required":["patch"],"type":"object"})";

// Returned as the result text beside the error when parsing fails; %v takes the parser's message.
constexpr std::string_view kParseReminder =
    "apply_patch failed to parse your patch: %v\n\nReminder: each line inside an Update hunk must "
    "start with ' ' (context), '-' (remove), or '+' (add). Use @@ with a unique context line to "
    "anchor position. Do NOT use '@@ @@' — use bare '@@' or '@@ function_name'.";

// The three bytes loadVirtualPatchFile takes off the front of a file and the local planner puts
// back before writing.
constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// An object without the key leaves Patch empty, which the handler refuses with "patch is
// required"; a value of another type already fails in Decode.
struct applyPatchArgs {
  std::string Patch;
};
QUELT_JSON_RECORD(applyPatchArgs, (Patch, "patch"));

// Where a change of path lands once symbolic links are followed: its folder resolved, and, when
// follow_last (a write, which replaces a link's target), a link at its end followed too. A
// dangling link fails to resolve and so is refused.
quelt::Result<std::string> changeDestination(const std::string& path, bool follow_last) {
  if (follow_last) return resolveExistingPath(path);
  // For a delete or the source of a move the last name stays unresolved. A link out_file in the
  // workspace that points elsewhere gives the workspace folder plus out_file, which is inside the
  // root, so the link can be removed.
  QUELT_ASSIGN_OR_RETURN(std::string dir, resolveExistingPath(filepath::Dir(path)));
  return filepath::Join(dir, filepath::Base(path));
}

// Refuses a change that a symbolic link inside the workspace would carry outside it. The paths of
// an envelope are relative and free of "..", so only links can lead out.
Error checkInsideRoot(std::string_view display, const std::string& abs, std::string_view root,
                      bool follow_last) {
  // The root is resolved too, since a root that is itself reached through a link would otherwise
  // not be a prefix of the resolved destination.
  quelt::Result<std::string> real_root = resolveExistingPath(filepath::Clean(root));
  if (!real_root.ok()) return Errorf("resolve %s for preflight: %w", display, real_root.err());
  quelt::Result<std::string> dest = changeDestination(abs, follow_last);
  if (!dest.ok()) return Errorf("resolve %s for preflight: %w", display, dest.err());
  if (!filepath::HasPathPrefix(*dest, *real_root)) {
    return Errorf("symbolic link leads outside the workspace: %s resolves to %s", display, *dest);
  }
  return {};
}

// The mark is joined back on because the snapshot stands for the whole file; without it, a file
// that begins with a mark would not match its own bytes on disk.
fileSnapshot snapshotOf(const virtualPatchFile& file) {
  return snapshotBytes(file.bom + file.content, file.modTime);
}

// A file holding nothing but a byte order mark still counts as having bytes, so replacing it is
// put to the guard.
bool hasBytes(const virtualPatchFile& file) { return !file.bom.empty() || !file.content.empty(); }

// Builds the entry for planned text, or for bytes read from a sandbox. loaded is set so that a
// later operation takes this text and does not read the file again.
virtualPatchFile existingFile(std::string content, std::string bom = "") {
  virtualPatchFile f;
  f.loaded = true;
  f.exists = true;
  f.content = std::move(content);
  f.bom = std::move(bom);
  return f;
}

// Marks a path as gone: loaded without exists. The disk still has the file while planning runs, so
// erasing the entry instead would let a later operation read it back.
virtualPatchFile missingFile() {
  virtualPatchFile f;
  f.loaded = true;
  return f;
}

// The non-UTF-8 refusal for an existing regular file at path, if its encoding is recognised.
Error refuseNonUTF8File(std::string_view display, const std::string& abs) {
  std::optional<textutil::Encoding> enc = fileEncoding(abs);
  if (enc && !enc->IsUTF8()) return nonUTF8TextError(kApplyPatchTool, display, *enc);
  return {};
}

Error noChangesError(std::string_view path) {
  return Errorf(
      "update %s produced no changes; use explicit '-' and '+' lines, and remember that @@ lines "
      "are anchors only",
      path);
}

// Records the turn's edited files: added, then modified, then deleted, each path as located.
void recordEditedFiles(const Context& ctx, const affectedFiles& affected,
                       const std::function<std::string(const std::string&)>& located) {
  // Added paths come first so that a file both added and updated by one patch keeps the status for
  // added, as a test expects. A move appears under its destination alone.
  for (const std::string& p : affected.added) RecordEditedFile(ctx, located(p), kEditedFileAdded);
  for (const std::string& p : affected.modified) {
    RecordEditedFile(ctx, located(p), kEditedFileModified);
  }
  for (const std::string& p : affected.deleted) {
    RecordEditedFile(ctx, located(p), kEditedFileDeleted);
  }
}

// Planning state shared by the local and the sandbox planners.
struct planner {
  // Each file as it stands after the operations planned so far; it is dropped when planning ends,
  // and just plan is returned.
  virtualPatchFiles table;
  patchPlan plan;

  // Called once for each operation, so diffs stays in envelope order and has an entry even where
  // the diff is empty, as for a rename without hunks.
  void addDiff(std::string_view display, std::string_view before, std::string_view after) {
    plan.affected.diffs.push_back(
        {std::string(display), generateUnifiedDiff(display, before, after)});
  }
};

}  // namespace

std::string resolvePatchPath(std::string_view path, std::string_view root) {
  if (path.starts_with("/")) return std::string(path);
  return filepath::Join(root, path);
}

bool containsDotDot(std::string_view path) {
  size_t start = 0;
  // The bound is <= so that the empty element after a final slash is looked at as well; substr
  // accepts a start equal to the size. For "a/../b" the elements tested are "a" (0 to 1) and then
  // ".." (2 to 4), which ends the search.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// Cleaning works on the text alone, so "./a.txt" and "a.txt" share a key while "a.txt" and "A.txt"
// do not.
std::string sandboxPatchStatePath(std::string_view path) { return filepath::Clean(path); }

// The pointer aims into the map, whose nodes stay put when others are inserted, but a later
// assignment to the same key overwrites what it points to. Callers copy what they still need
// before that.
quelt::Result<virtualPatchFile*> loadVirtualPatchFile(virtualPatchFiles& table,
                                                      const std::string& statePath,
                                                      const std::string& diskPath) {
  if (auto it = table.find(statePath); it != table.end() && it->second.loaded) return &it->second;
  virtualPatchFile f;
  f.loaded = true;
  quelt::Result<FileInfo> info = Stat(diskPath);
  if (!info.ok()) {
    // A missing file is a valid answer and is stored with exists false; any other failure of Stat
    // ends the planning.
    if (!fileops::FileMissing(info.err())) return info.err();
  } else {
    f.exists = true;
    f.isDir = info->IsDir();
    f.modTime = Time::Unix(info->mtime_sec, info->mtime_nsec);
    if (!f.isDir) {
      // Only a regular file is read: a pipe nobody writes would hold the patch for good, and a
      // device such as /dev/zero never ends.
      quelt::Result<File> opened = fileops::OpenRegularFile(diskPath);
      if (!opened.ok()) {
        // The text begins with "is a" because the callers put the operation and path before it, as
        // in "delete pipe: is a named pipe, not a regular file".
        if (const auto* other = As<fileops::NotRegularFileError>(opened.err())) {
          return Errorf("is a %s, not a regular file", other->kind());
        }
        return opened.err();
      }
      QUELT_ASSIGN_OR_RETURN(std::string bytes, opened->ReadAll());
      // The encoding is tested on the raw bytes, before the mark is removed, and is just noted
      // here: an update refuses the file, while a delete goes ahead.
      if (std::optional<textutil::Encoding> enc = nonUTF8Encoding(bytes)) f.nonUTF8 = enc;
      // With the mark left on, a patch line could not match the first line of the file. The bytes
      // EF BB BF 78 0A become the mark and the text "x\n", which a context line "x" matches.
      if (std::string_view(bytes).starts_with(kUTF8BOM)) {
        f.bom = std::string(kUTF8BOM);
        bytes.erase(0, kUTF8BOM.size());
      }
      f.content = std::move(bytes);
    }
  }
  return &(table[statePath] = std::move(f));
}

quelt::Result<virtualPatchFile*> loadSandboxPatchFile(const Context& ctx,
                                                      SandboxWorkspace& workspace,
                                                      virtualPatchFiles& table,
                                                      const std::string& path) {
  const std::string key = sandboxPatchStatePath(path);
  if (auto it = table.find(key); it != table.end() && it->second.loaded) return &it->second;
  QUELT_ASSIGN_OR_RETURN(std::string bytes, workspace.ReadFile(ctx, path));
  // A successful read gives an entry that exists, so one with exists false was left by an earlier
  // delete or move in the same patch.
  return &(table[key] = existingFile(std::move(bytes)));
}

// For each operation in turn: resolve the path, check that it stays inside, load the file, ask the
// guard, then store the outcome in the table. The first error drops the whole plan, and the disk
// is only read. guard may be empty, and then nobody is asked.
quelt::Result<patchPlan> planPatchOps(const std::vector<patchOp>& ops, std::string_view root,
                                      const patchGuardFunc& guard) {
  planner p;
  for (const patchOp& op : ops) {
    const std::string abs = filepath::Clean(resolvePatchPath(op.path, root));
    // The state key names the file however it is spelled: a.txt and A.TXT come out equal, as a
    // test relies on. It serves the table and the guard; disk calls use abs.
    quelt::Result<std::string> state = canonicalFileTargetPath(abs);
    if (!state.ok()) return Errorf("resolve %s for preflight: %w", op.path, state.err());
    // A delete or a move removes a link itself; an add or an update in place writes its target.
    const bool writes_path =
        op.kind == patchOpKind::kAdd || (op.kind == patchOpKind::kUpdate && op.moveTo.empty());
    QUELT_RETURN_IF_ERROR(checkInsideRoot(op.path, abs, root, writes_path));
    // Taken before the loads below, since a load inserts the entry. When it is true, an earlier
    // operation has already dealt with the file and the table holds the plan's own outcome, so the
    // guard is not asked again.
    const bool had_entry = p.table.contains(*state);
    // Filled by position, in the order of the struct's fields. Of the four empty ones an add sets
    // newContent, an update sets all four and a delete none.
    plannedPatchOp planned{op.kind, op.path, abs, "", "", "", *state, ""};

    if (op.kind == patchOpKind::kAdd) {
      QUELT_RETURN_IF_ERROR(refuseNonUTF8File(op.path, abs));
      // An add puts new content in place of the old, so unreadRefused applies. A missing or empty
      // file has nothing to lose and is not put to the guard.
      if (guard && !had_entry) {
        quelt::Result<virtualPatchFile*> entry = loadVirtualPatchFile(p.table, *state, abs);
        if (!entry.ok()) return Errorf("add %s: %w", op.path, entry.err());
        const virtualPatchFile& f = **entry;
        if (f.exists && !f.isDir && hasBytes(f)) {
          QUELT_RETURN_IF_ERROR(guard(op.path, *state, unreadRefused, snapshotOf(f)));
        }
      }
      // Replaces the entry outright: later hunks match against this text and not against what the
      // disk holds.
      p.table[*state] = existingFile(op.contents);
      planned.newContent = op.contents;
      p.plan.affected.added.push_back(op.path);
      p.addDiff(op.path, "", op.contents);
    } else if (op.kind == patchOpKind::kDelete) {
      quelt::Result<virtualPatchFile*> entry = loadVirtualPatchFile(p.table, *state, abs);
      if (!entry.ok()) return Errorf("delete %s: %w", op.path, entry.err());
      const virtualPatchFile& f = **entry;
      if (!f.exists) return Errorf("delete %s: file does not exist", op.path);
      if (f.isDir) return Errorf("delete %s: is a directory", op.path);
      // Asked after the checks above, so a missing file is reported as missing and not as unread.
      if (!had_entry && guard) {
        QUELT_RETURN_IF_ERROR(guard(op.path, *state, unreadRefusedInStrict, snapshotOf(f)));
      }
      // A copy, because f refers to the table entry that the next line overwrites; a reference
      // would leave the diff with an empty old side.
      const std::string old_content = f.content;
      p.table[*state] = missingFile();
      p.plan.affected.deleted.push_back(op.path);
      p.addDiff(op.path, old_content, "");
    } else {
      quelt::Result<virtualPatchFile*> entry = loadVirtualPatchFile(p.table, *state, abs);
      if (!entry.ok()) return Errorf("read %s for update: %w", op.path, entry.err());
      // Copied for the same reason: in an update in place the new text lands on the very entry it
      // came from.
      const virtualPatchFile source = **entry;
      if (!source.exists) return Errorf("read %s for update: file does not exist", op.path);
      if (source.isDir) return Errorf("read %s for update: is a directory", op.path);
      if (source.nonUTF8) return nonUTF8TextError(kApplyPatchTool, op.path, *source.nonUTF8);
      if (!had_entry && guard) {
        QUELT_RETURN_IF_ERROR(guard(op.path, *state, unreadRefusedInStrict, snapshotOf(source)));
      }
      // Hunks are matched on the text without its mark. Lines that cannot be found end the
      // planning here, with the error passed on as it is.
      QUELT_ASSIGN_OR_RETURN(std::string new_text, updatedPatchContent(source.content, op));

      // Starts as an update in place, with the destination equal to the source. commitPatchPlan
      // recognises a move by destAbs differing from absPath.
      planned.moveTo = op.path;
      planned.destAbs = abs;
      planned.destStatePath = *state;
      if (!op.moveTo.empty()) {
        planned.moveTo = op.moveTo;
        planned.destAbs = filepath::Clean(resolvePatchPath(op.moveTo, root));
        quelt::Result<std::string> dest_state = canonicalFileTargetPath(planned.destAbs);
        if (!dest_state.ok()) {
          return Errorf("resolve move destination %s for preflight: %w", op.moveTo,
                        dest_state.err());
        }
        // Were this let through, the new text would be stored under the key and then marked
        // missing, and the commit would write the file and remove it again.
        if (*dest_state == *state) {
          return Errorf("move %s to %s resolves to the same file", op.path, op.moveTo);
        }
        QUELT_RETURN_IF_ERROR(checkInsideRoot(op.moveTo, planned.destAbs, root, true));
        planned.destStatePath = *dest_state;
        QUELT_RETURN_IF_ERROR(refuseNonUTF8File(op.moveTo, planned.destAbs));
        // The move replaces the destination whole, hence unreadRefused where the source gets
        // unreadRefusedInStrict. The key is looked up here because had_entry speaks for the source
        // alone.
        if (guard && !p.table.contains(*dest_state)) {
          quelt::Result<virtualPatchFile*> dest =
              loadVirtualPatchFile(p.table, *dest_state, planned.destAbs);
          if (!dest.ok()) return Errorf("read move destination %s: %w", op.moveTo, dest.err());
          const virtualPatchFile& d = **dest;
          if (d.exists && !d.isDir && hasBytes(d)) {
            QUELT_RETURN_IF_ERROR(guard(op.moveTo, *dest_state, unreadRefused, snapshotOf(d)));
          }
        }
      } else if (new_text == source.content) {
        // A move with unchanged text is still a change, so just updates in place end here.
        return noChangesError(op.path);
      }
      p.table[planned.destStatePath] = existingFile(new_text, source.bom);
      // A later operation on the old name now finds no file, as it would after the commit.
      if (!op.moveTo.empty()) p.table[*state] = missingFile();
      // newContent is the exact bytes to write, so the mark goes back on; the table keeps it apart
      // for later hunks.
      planned.newContent = source.bom + new_text;
      p.plan.affected.modified.push_back(planned.moveTo);
      p.addDiff(planned.moveTo, source.content, new_text);
    }
    p.plan.ops.push_back(std::move(planned));
  }
  // plan is a member of p, so a return without std::move would copy it.
  return std::move(p.plan);
}

// Walks the operations as planPatchOps does, but without links, directories or a guard. The
// workspace is read with the path as written, and the cleaned path serves as the key.
quelt::Result<patchPlan> planPatchOpsInSandbox(const Context& ctx, SandboxWorkspace& workspace,
                                               const std::vector<patchOp>& ops) {
  planner p;
  for (const patchOp& op : ops) {
    const std::string state = sandboxPatchStatePath(op.path);
    // absPath, destAbs and both state paths stay empty, so the result is not one that
    // commitPatchPlan can carry out.
    plannedPatchOp planned;
    planned.kind = op.kind;
    planned.path = op.path;

    if (op.kind == patchOpKind::kAdd) {
      // An add makes no read, whether or not the sandbox already has the file.
      p.table[state] = existingFile(op.contents);
      planned.newContent = op.contents;
      p.plan.affected.added.push_back(op.path);
      p.addDiff(op.path, "", op.contents);
    } else if (op.kind == patchOpKind::kDelete) {
      quelt::Result<virtualPatchFile*> entry =
          loadSandboxPatchFile(ctx, workspace, p.table, op.path);
      if (!entry.ok()) return Errorf("delete %s: %w", op.path, entry.err());
      if (!(*entry)->exists) return Errorf("delete %s: file does not exist", op.path);
      const std::string old_content = (*entry)->content;
      p.table[state] = missingFile();
      p.plan.affected.deleted.push_back(op.path);
      p.addDiff(op.path, old_content, "");
    } else {
      quelt::Result<virtualPatchFile*> entry =
          loadSandboxPatchFile(ctx, workspace, p.table, op.path);
      if (!entry.ok()) return Errorf("read %s for update: %w", op.path, entry.err());
      const virtualPatchFile source = **entry;
      if (!source.exists) return Errorf("read %s for update: file does not exist", op.path);
      QUELT_ASSIGN_OR_RETURN(std::string new_text, updatedPatchContent(source.content, op));
      planned.moveTo = op.path;
      std::string dest_state = state;
      if (!op.moveTo.empty()) {
        planned.moveTo = op.moveTo;
        // With case kept, a.txt to A.TXT is a real move here, while the local planner refuses it
        // as the same file.
        dest_state = sandboxPatchStatePath(op.moveTo);
        if (dest_state == state) {
          return Errorf("move %s to %s resolves to the same file", op.path, op.moveTo);
        }
      } else if (new_text == source.content) {
        return noChangesError(op.path);
      }
      p.table[dest_state] = existingFile(new_text);
      if (!op.moveTo.empty()) p.table[state] = missingFile();
      planned.newContent = new_text;
      p.plan.affected.modified.push_back(planned.moveTo);
      p.addDiff(planned.moveTo, source.content, new_text);
    }
    p.plan.ops.push_back(std::move(planned));
  }
  return std::move(p.plan);
}

// Repeats none of the planner's checks, so it needs a plan from planPatchOps. An add and then an
// update of new.txt write it twice, the second time with the final text.
Error commitPatchPlan(const std::vector<plannedPatchOp>& ops) {
  for (const plannedPatchOp& op : ops) {
    if (op.kind == patchOpKind::kDelete) {
      // Acts on the name itself: a link is removed and its target stays.
      if (Error err = Remove(op.absPath)) return Errorf("delete %s: %w", op.path, err);
      continue;
    }
    const bool add = op.kind == patchOpKind::kAdd;
    const std::string& target = add ? op.absPath : op.destAbs;
    const std::string& display = add ? op.path : op.moveTo;
    // An add or a move may name folders that do not exist yet; sub/new.txt needs sub first.
    if (Error err = MkdirAll(filepath::Dir(target), 0755)) {
      return Errorf("create directory for %s: %w", display, err);
    }
    // Through a temporary file and a rename, so a failed write leaves the old content whole.
    if (Error err = fileops::SaveFileAtomic(target, op.newContent)) {
      return Errorf("write %s: %w", display, err);
    }
    // The source goes last, so a failed write leaves it in place. The test for add matters: an add
    // has an empty destAbs, which differs from absPath, and without the test the new file would be
    // removed at once.
    if (!add && op.destAbs != op.absPath) {
      if (Error err = Remove(op.absPath)) return Errorf("remove original %s: %w", op.path, err);
    }
  }
  return {};
}

quelt::Result<patchPlan> applyCheckedPatchOps(const std::vector<patchOp>& ops,
                                              std::string_view root, const patchGuardFunc& guard) {
  // parsePatch accepts an envelope without operations. It is refused here, on the local path
  // alone, as the sandbox branch of the handler does not come through this function.
  if (ops.empty()) return NewError("empty patch (no file operations)");
  QUELT_ASSIGN_OR_RETURN(patchPlan plan, planPatchOps(ops, root, guard));
  QUELT_RETURN_IF_ERROR(commitPatchPlan(plan.ops));
  return plan;
}

// Paths are grouped by kind while diffs keep envelope order, so a file added and then updated is
// listed under A and again under M. One added file a with diff D gives the heading, "  A a", an
// empty line, D and a newline.
std::string formatSummary(const affectedFiles& affected) {
  std::string out = "Patch applied successfully. Updated files:\n";
  for (const std::string& p : affected.added) out += "  A " + p + "\n";
  for (const std::string& p : affected.modified) out += "  M " + p + "\n";
  for (const std::string& p : affected.deleted) out += "  D " + p + "\n";
  if (!affected.diffs.empty()) {
    out += "\n";
    for (const fileDiff& d : affected.diffs) out += d.diff + "\n";
  }
  return out;
}

TextResult applyPatchHandler(const Registry& registry, const Context& ctx,
                             const ToolArguments& arguments) {
  applyPatchArgs args;
  if (Error err = arguments.Decode(&args)) return {"", Errorf("parse args: %w", err)};
  if (args.Patch.empty()) return {"", NewError("patch is required")};
  quelt::Result<std::vector<patchOp>> ops = parsePatch(args.Patch);
  if (!ops.ok()) return {Sprintf(kParseReminder, ops.err()), ops.err()};

  // Both tests run on one operation before the next is looked at, so the first bad operation
  // decides the message. Without a move, moveTo is empty and passes both: it has no leading slash,
  // and its single empty element is not "..". The link check of the planner relies on these
  // refusals.
  for (const patchOp& op : *ops) {
    for (const std::string* p : {&op.path, &op.moveTo}) {
      if (p->starts_with("/")) {
        return {"", Errorf("absolute paths not allowed in patch: %s", *p)};
      }
    }
    for (const std::string* p : {&op.path, &op.moveTo}) {
      if (containsDotDot(*p)) return {"", Errorf("path traversal not allowed: %s", *p)};
    }
  }
  const std::string root = registry.EffectiveUserRoot(ctx);

  if (std::shared_ptr<SandboxWorkspace> workspace = SandboxWorkspaceFromContext(ctx)) {
    // The guard has asked about every touched file and updated its records; the paths recorded are
    // the ones written, since the sandbox has no local root to resolve them against.
    quelt::Result<affectedFiles> affected =
        applyGuardedSandboxPatch(ctx, registry, *workspace, *ops);
    if (!affected.ok()) return {"", affected.err()};
    recordEditedFiles(ctx, *affected, [](const std::string& p) { return p; });
    return {formatSummary(*affected), {}};
  }

  fileReadGuard& readGuard = registry.ReadGuard();
  patchGuardFunc guard;
  // With the read guard off, guard stays an empty function, which the planner tests for before it
  // asks.
  if (readGuard.enabled()) {
    guard = [&](std::string_view display, std::string_view state, unreadPolicy policy,
                const fileSnapshot& current) {
      return readGuard.checkWrite(ctx, kApplyPatchTool, display, state, current, policy);
    };
  }
  quelt::Result<patchPlan> plan = applyCheckedPatchOps(*ops, root, guard);
  if (!plan.ok()) return {"", plan.err()};

  // Done in plan order after the commit, so the last operation on a file decides: a delete
  // followed by an add leaves a record, the reverse leaves none. Without these records a later
  // patch could be refused because of this tool's own write.
  for (const plannedPatchOp& op : plan->ops) {
    switch (op.kind) {
      case patchOpKind::kAdd:
        readGuard.record(ctx, op.statePath, snapshotWritten(op.absPath, op.newContent));
        break;
      case patchOpKind::kDelete:
        readGuard.forget(ctx, op.statePath);
        break;
      case patchOpKind::kUpdate:
        // A move drops the record under the old key; in an update in place both keys are equal and
        // the record is simply replaced.
        if (op.destStatePath != op.statePath) readGuard.forget(ctx, op.statePath);
        readGuard.record(ctx, op.destStatePath, snapshotWritten(op.destAbs, op.newContent));
        break;
    }
  }
  recordEditedFiles(ctx, plan->affected,
                    [&root](const std::string& p) { return resolvePatchPath(p, root); });
  return {formatSummary(plan->affected), {}};
}

void RegisterApplyPatch(Registry& registry) {
  // The registry keeps the handler, so a shared_ptr inside it would form a cycle and the registry
  // would not be freed. weak_from_this gives a usable pointer only if a shared_ptr already owns
  // the registry.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  registry.Module(WorkspaceModule)
      .RegisterSandbox(std::string(kApplyPatchTool), std::string(kApplyPatchDescription),
                       json::RawMessage(std::string(kApplyPatchSchema)),
                       [weak](const Context& ctx, const ToolArguments& arguments) -> TextResult {
                         // Held for the length of the call, so the registry cannot go away under
                         // the handler.
                         std::shared_ptr<const Registry> registry = weak.lock();
                         if (!registry) return {"", NewError("apply_patch: registry is closed")};
                         return applyPatchHandler(*registry, ctx, arguments);
                       });
}

}  // namespace quelt::tools
