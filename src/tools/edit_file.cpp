/*
 * Carries out a targeted edit of a text file in one read and at most one write. The arguments are
 * parsed, the bytes come from the local disk or from the sandbox found in the context, and after
 * the text and read-guard checks each old_text becomes a byte range of the unmodified text. The
 * ranges are sorted and applied in memory, so an edit that fails ends the call before the write.
 * Both routes share editContent and differ in how they read, save and key the file. After a
 * successful write both report the edited file and record the new content with the guard.
 */
#include "tools/edit_file.h"

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "fileops/atomic_file.h"
#include "fileops/fileops.h"
#include "tools/file_change_set.h"
#include "tools/file_encoding.h"
#include "tools/file_paths.h"
#include "tools/file_read_guard.h"
#include "tools/line_numbers.h"
#include "tools/registry.h"
#include "tools/sandbox_file_guard.h"
#include "tools/tool_modules.h"
#include "tools/unified_diff.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kEditFileTool = "edit_file";

// The closing example is a raw literal, so its \n stays a backslash and an n, as it must be
// spelled inside JSON. The parts before it are ordinary literals, where \n is a real line break.
constexpr std::string_view kEditFileDescription =
    "Edit one existing text file with one or more targeted old_text \u2192 new_text replacements. "
    "Read the file first before editing it.\n\n"
    "Every edits[].old_text is matched against the original file snapshot, not against the "
    "result of earlier edits. old_text and new_text are both required (new_text may be an "
    "explicit empty string to delete). Each old_text must be non-empty, unique, and "
    "non-overlapping. Exact matching is preferred. CRLF/LF compatibility is a separate newline "
    "layer. The bounded fuzzy fallback tolerates only trailing ASCII space/tab; curly "
    "single/double quotes versus straight quotes; Unicode dashes U+2010\u2013U+2015 or U+2212 "
    "versus ASCII -; and Unicode spaces U+00A0, U+2000\u2013U+200A, U+202F, U+205F, or U+3000 "
    "versus ASCII space. It does not guess leading indentation or normalize CJK brackets, and "
    "mixed CRLF/LF files are rejected. The operation fails without writing if any edit is "
    "missing, ambiguous, overlapping, normalizes to an empty fuzzy needle, or produces no "
    "changes. This tool does not create files; use write_file for new files or full rewrites.\n\n"
    "Example for a YAML value:\n"
    R"({"path":"config.yaml","edits":[{"old_text":"max-num-seqs: 128\n","new_text":"max-num-seqs: 512\n"}]})";

// The property names must stay equal to the keys bound in the two JSON records below. The schema
// offers edits only as an array, while parseEditFileInput also takes a string holding one.
constexpr std::string_view kEditFileSchema =
    R"({"properties":{"edits":{"description":"One or more non-overlapping replacements matched against the original file snapshot","items":{"properties":{"new_text":{"description":"Replacement text","type":"string"},"old_text":{"description":"Unique existing text to replace","type":"string"}},"required":["old_text","new_text"],"type":"object"},"type":"array"},"path":{"description":"Absolute path, or a path relative to the effective workspace","type":"string"}},"required":["path","edits"],"type":"object"})";

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// The arguments as decoded: edits stay raw, since they may come as an array or as a JSON text
// holding one.
struct editFileArgs {
  std::string Path;
  json::RawMessage Edits;
};
QUELT_JSON_RECORD(editFileArgs, (Path, "path"), (Edits, "edits"));

// One edit as sent; a missing or null key stays unset.
struct editFileEditArg {
  std::optional<std::string> OldText;
  std::optional<std::string> NewText;
};
QUELT_JSON_RECORD(editFileEditArg, (OldText, "old_text"), (NewText, "new_text"));

// The ASCII byte a typographic character folds to under fuzzy matching, or 0.
char FuzzyFold(char32_t r) {
  // These characters take two or three bytes in UTF-8 but fold to one, so offsets in folded text
  // differ from file offsets and have to be mapped back.
  if (r == 0x00A0 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000) {
    return ' ';
  }
  // A dash folds to a single hyphen whatever its width: an em dash in the file matches "-" in
  // old_text, but not "--".
  if ((r >= 0x2010 && r <= 0x2015) || r == 0x2212) return '-';
  if (r >= 0x2018 && r <= 0x201B) return '\'';
  if (r >= 0x201C && r <= 0x201F) return '"';
  // Zero is free to mean "no fold" because no branch above yields a NUL.
  return 0;
}

// Applied to the file and to both sides of each edit, so the matching code can decode runes
// without handling malformed sequences.
bool ValidTextWithoutNUL(std::string_view s) {
  return utf8::Valid(s) && s.find('\0') == std::string_view::npos;
}

}  // namespace

// Checks the shape of the request without touching the file. An empty old_text passes here and is
// refused by planFileEdits, whose message can name the file. The path is trimmed only for the
// emptiness test and is kept as sent.
quelt::Result<editFileInput> parseEditFileInput(const ToolArguments& arguments) {
  editFileArgs args;
  if (Error err = arguments.Decode(&args)) return Errorf("parse args: %w", err);
  if (TrimSpace(args.Path).empty()) return NewError("path is required");
  std::string raw = args.Edits.bytes;
  if (raw.empty() || raw == "null") {
    return NewError("edits is required and must contain at least one edit");
  }
  // Some callers send the array as a JSON string, such as "[{...}]" with its quotes escaped. One
  // level of quoting is removed, and the result goes through the same decoding as a plain array.
  if (raw.front() == '"') {
    std::string inner;
    if (Error err = json::Unmarshal(raw, &inner)) return Errorf("parse edits string: %w", err);
    raw = std::move(inner);
  }
  std::vector<editFileEditArg> sent;
  Error err = json::Unmarshal(raw, &sent);
  editFileInput input{args.Path, {}};
  // Shares err with the decoding above, so a malformed array and an element lacking a key get the
  // same prefix. The loop stops at the first bad element. An empty new_text is a set value and
  // means deletion, which is why the fields are optionals.
  for (size_t i = 0; !err && i < sent.size(); ++i) {
    if (!sent[i].OldText) {
      err = NewError("old_text is required");
    } else if (!sent[i].NewText) {
      err = NewError("new_text is required");
    } else {
      input.edits.push_back({*sent[i].OldText, *sent[i].NewText});
    }
  }
  if (err) return Errorf("parse edits: expected an array or a JSON-encoded array: %w", err);
  if (input.edits.empty()) return NewError("edits must contain at least one edit");
  return input;
}

// An empty needle would be found at every position, so it yields no hits instead.
std::vector<size_t> exactOccurrences(std::string_view text, std::string_view needle) {
  std::vector<size_t> hits;
  if (needle.empty()) return hits;
  // Advancing by one byte, not by the needle's length, is what exposes ambiguity: "aa" in "aaa"
  // gives 0 and 1, where a longer step would report a single hit and the edit would silently pick
  // the first.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    hits.push_back(at);
  }
  return hits;
}

// Builds the output and its offset map in step, one map entry for each output byte plus a final
// one for the end. With fuzzy, "a  \nb" becomes "a\nb" with map 0, 1, 4, 5: the line feed starts
// at 1, where the dropped blanks began, so replacing it also removes them.
normalizedEditText normalizeEditText(std::string_view text, bool fuzzy) {
  normalizedEditText out;
  out.text.reserve(text.size());
  out.map.reserve(text.size() + 1);
  size_t line_start = 0;
  // Drops the blanks ending the current line; the next entry (a line feed or the end) then starts
  // where the first of them did, so they belong to it.
  auto next_entry = [&](size_t offset) {
    if (!fuzzy) return offset;
    // The line_start bound keeps the loop inside the current line. Folded Unicode spaces are
    // already plain spaces here, so they are dropped as well.
    while (out.text.size() > line_start && (out.text.back() == ' ' || out.text.back() == '\t')) {
      offset = out.map.back();
      out.text.pop_back();
      out.map.pop_back();
    }
    return offset;
  };
  for (size_t i = 0; i < text.size();) {
    // The pair becomes one line feed mapped to the offset of the CR, so a range ending before the
    // line break leaves out both bytes and one that includes it covers both. A lone CR is copied
    // as an ordinary character.
    const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (crlf || text[i] == '\n') {
      out.map.push_back(next_entry(i));
      out.text.push_back('\n');
      i += crlf ? 2 : 1;
      line_start = out.text.size();
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(text, i);
    if (char folded = fuzzy ? FuzzyFold(d.rune) : 0) {
      out.text.push_back(folded);
      out.map.push_back(i);
    } else {
      // An unfolded character keeps an entry for each of its bytes, since matching works on bytes
      // and needs an offset at every position.
      for (size_t k = 0; k < d.size; ++k) {
        out.text.push_back(text[i + k]);
        out.map.push_back(i + k);
      }
    }
    i += d.size;
  }
  // The end of the input counts as a line end too: under fuzzy rules a needle "a  " shrinks to
  // "a". This extra entry is what lets a match that reaches the end look up its end offset.
  out.map.push_back(next_entry(text.size()));
  return out;
}

std::vector<editFileReplacement> normalizedEditMatches(const normalizedEditText& text,
                                                       std::string_view needle) {
  std::vector<editFileReplacement> out;
  for (size_t p : exactOccurrences(text.text, needle)) {
    // The edit index and the new text are placeholders here; findEditMatch fills in the first and
    // planFileEdits the second.
    out.push_back({0, text.map[p], text.map[p + needle.size()], ""});
  }
  return out;
}

// Tries exact bytes, then unified line endings, then fuzzy folding, and stops at the first level
// that has any hit. Several hits at one level are an error and do not lead on to a looser level.
// The returned offsets refer to text as passed in, even when the match was made on a normalised
// copy.
quelt::Result<editFileReplacement> findEditMatch(std::string_view text, std::string_view old_text,
                                                 std::string_view display, size_t index) {
  const std::vector<size_t> exact = exactOccurrences(text, old_text);
  if (exact.size() == 1) return editFileReplacement{index, exact[0], exact[0] + old_text.size()};
  if (exact.size() > 1) {
    return Errorf("edits[%d].old_text is not unique in %s (found %d exact matches)", index, display,
                  exact.size());
  }
  for (const bool fuzzy : {false, true}) {
    const normalizedEditText haystack = normalizeEditText(text, fuzzy);
    const std::string needle = normalizeEditText(old_text, fuzzy).text;
    // Happens for an old_text made of blanks alone, such as two spaces and a tab, once the exact
    // and line-ending levels have found nothing. It gets its own message because "not found" would
    // hide the cause.
    if (fuzzy && needle.empty()) {
      return Errorf("edits[%d].old_text normalizes to empty under fuzzy matching rules in %s",
                    index, display);
    }
    std::vector<editFileReplacement> hits = normalizedEditMatches(haystack, needle);
    if (hits.size() == 1) {
      hits[0].editIndex = index;
      return hits[0];
    }
    if (hits.size() > 1) {
      return Errorf("edits[%d].old_text is not unique in %s (found %d %s matches)", index, display,
                    hits.size(), fuzzy ? "fuzzy" : "line-ending-compatible");
    }
  }
  return Errorf("edits[%d].old_text was not found in %s", index, display);
}

quelt::Result<std::string> detectEditLineEnding(std::string_view text) {
  bool crlf = false;
  bool lf = false;
  // Looks only at line feeds, so lone carriage returns have no influence, and a text without any
  // line feed counts as LF.
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    (i > 0 && text[i - 1] == '\r' ? crlf : lf) = true;
  }
  if (crlf && lf) return NewError("mixed line endings are not supported");
  return std::string(crlf ? "\r\n" : "\n");
}

std::string restoreEditLineEndings(std::string_view text, std::string_view ending) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips the CR of a pair because the LF after it writes the whole ending. Without this,
    // "a\r\n" restored to CRLF would come out as "a\r\r\n". A lone CR is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out.append(ending);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Resolves the edits one by one against the same text, so no edit can match what another inserts.
// The result is sorted by start and free of overlaps, which applyFileEdits depends on.
quelt::Result<std::vector<editFileReplacement>> planFileEdits(
    std::string_view text, std::string_view display, const std::vector<editFileEdit>& edits,
    std::string_view ending) {
  std::vector<editFileReplacement> plan;
  for (size_t i = 0; i < edits.size(); ++i) {
    const editFileEdit& edit = edits[i];
    if (edit.OldText.empty())
      return Errorf("edits[%d].old_text must not be empty in %s", i, display);
    // Compares the strings as sent. Edits that differ here but come out equal after matching and
    // line-ending conversion are caught in editContent.
    if (edit.OldText == edit.NewText) return Errorf("edits[%d] makes no changes in %s", i, display);
    QUELT_ASSIGN_OR_RETURN(editFileReplacement r, findEditMatch(text, edit.OldText, display, i));
    r.newText = restoreEditLineEndings(edit.NewText, ending);
    plan.push_back(std::move(r));
  }
  // After sorting, comparing neighbours is enough to find an overlap. Each replacement carries its
  // editIndex, so messages still use the numbering of the request.
  std::sort(
      plan.begin(), plan.end(),
      [](const editFileReplacement& a, const editFileReplacement& b) { return a.start < b.start; });
  for (size_t i = 1; i < plan.size(); ++i) {
    // Touching ranges are allowed: [0, 2) and [2, 4) pass, while [0, 3) and [1, 4) are refused.
    if (plan[i].start < plan[i - 1].end) {
      return Errorf("edits[%d] and edits[%d] overlap in %s", plan[i - 1].editIndex,
                    plan[i].editIndex, display);
    }
  }
  return plan;
}

std::string applyFileEdits(std::string_view text, const std::vector<editFileReplacement>& plan) {
  std::string out(text);
  // Works from the last replacement to the first, so a change in length moves only text that has
  // already been handled and the remaining offsets stay valid.
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    out.replace(it->start, it->end - it->start, it->newText);
  }
  return out;
}

// Turns a copied "1\talpha\n2\tbeta" into "alpha\nbeta" and looks for that in the text. The hint
// is added only when the stripped form is really there; otherwise the original error is returned
// unchanged.
Error withLineNumberHint(const Error& err, std::string_view text,
                         const std::vector<editFileEdit>& edits, std::string_view ending) {
  // Depends on the wording of the last error in findEditMatch, so the two have to change together.
  if (err.Message().find("was not found") == std::string::npos) return err;
  for (size_t i = 0; i < edits.size(); ++i) {
    if (!looksLineNumbered(edits[i].OldText, 1)) continue;
    // The search that follows is exact, so the stripped text first gets the file's own line
    // endings.
    const std::string stripped = restoreEditLineEndings(stripLineNumbers(edits[i].OldText), ending);
    if (!stripped.empty() && text.find(stripped) != std::string_view::npos) {
      return Errorf(
          "%w; edits[%d].old_text starts its lines with line numbers and tabs copied from "
          "read_file output. Remove them from old_text and new_text and retry",
          err, i);
    }
  }
  return err;
}

namespace {

// What one call changes: the bytes to write, and the texts (without byte order mark) for the diff.
struct editOutcome {
  std::string bytes;
  std::string oldText;
  std::string newText;
};

// The refusal of content (raw, with its byte order mark) or edits that are not UTF-8 text.
Error checkEditableText(const editFileInput& input, std::string_view raw) {
  const std::string_view text = raw.substr(raw.starts_with(kUTF8BOM) ? kUTF8BOM.size() : 0);
  if (!ValidTextWithoutNUL(text)) {
    // Receives the bytes with any byte order mark still in place. A recognised encoding gives a
    // message that names it; other content gets the general refusal below.
    if (std::optional<textutil::Encoding> enc = nonUTF8Encoding(raw)) {
      return nonUTF8TextError(kEditFileTool, input.path, *enc);
    }
    return Errorf("edit_file target must be UTF-8 text without NUL bytes: %s", input.path);
  }
  for (size_t i = 0; i < input.edits.size(); ++i) {
    const editFileEdit& e = input.edits[i];
    if (!ValidTextWithoutNUL(e.OldText) || !ValidTextWithoutNUL(e.NewText)) {
      return Errorf("edits[%d] must contain UTF-8 text without NUL bytes", i);
    }
  }
  return {};
}

// Asks the guard under key about the content read (whose snapshot is current), then plans and
// applies the edits: everything between the checks of the text and the write.
quelt::Result<editOutcome> editContent(const Registry& registry, const Context& ctx,
                                       const editFileInput& input, const std::string& raw,
                                       const fileSnapshot& current, const std::string& key) {
  const std::string& path = input.path;
  fileReadGuard& guard = registry.ReadGuard();
  // Runs before any edit is located, so a file the guard refuses is reported as such and not as a
  // failed match.
  if (guard.enabled()) {
    QUELT_RETURN_IF_ERROR(
        guard.checkWrite(ctx, kEditFileTool, path, key, current, unreadRefusedInStrict));
  }
  // Matching and the diff work without the mark, so offsets count from the byte after it. It is
  // put back in front of the new bytes at the end.
  const bool bom = std::string_view(raw).starts_with(kUTF8BOM);
  const std::string_view text = std::string_view(raw).substr(bom ? kUTF8BOM.size() : 0);
  quelt::Result<std::string> ending = detectEditLineEnding(text);
  if (!ending.ok()) return Errorf("edit_file target %s: %w", path, ending.err());
  quelt::Result<std::vector<editFileReplacement>> plan =
      planFileEdits(text, path, input.edits, *ending);
  if (!plan.ok()) return withLineNumberHint(plan.err(), text, input.edits, *ending);
  editOutcome out{"", std::string(text), applyFileEdits(text, *plan)};
  // Reached when a loose match is replaced by what already stood there: the file has curly quotes,
  // old_text straight ones and new_text the same curly ones.
  if (out.newText == out.oldText) return Errorf("edit_file produced no changes in %s", path);
  out.bytes = (bom ? std::string(kUTF8BOM) : std::string()) + out.newText;
  return out;
}

std::string editAnswer(std::string_view path, const editOutcome& edited) {
  return Sprintf("File edited: %s\n\n%s", path,
                 generateUnifiedDiff(path, edited.oldText, edited.newText));
}

TextResult editLocalFile(const Registry& registry, const Context& ctx, const editFileInput& input) {
  const std::string& path = input.path;
  const std::string resolved = registry.resolvePathCtx(ctx, path);
  quelt::Result<FileInfo> info = Stat(resolved);
  // A missing file gets a message of its own; other stat failures keep their cause.
  if (!info.ok()) {
    if (fileops::FileMissing(info.err())) {
      return {"", Errorf("edit_file target does not exist: %s", path)};
    }
    return {"", Errorf("stat edit_file target %s: %w", path, info.err())};
  }
  if (!info->IsRegular()) return {"", Errorf("edit_file target is not a regular file: %s", path)};
  quelt::Result<std::string> raw = ReadFile(resolved);
  if (!raw.ok()) return {"", Errorf("read edit_file target %s: %w", path, raw.err())};
  if (Error err = checkEditableText(input, *raw)) return {"", err};
  // A key that cannot be made turns the guard off for this call.
  quelt::Result<std::string> key = canonicalFileTargetPath(resolved);
  // Pairs the bytes just read with the modification time from the Stat before the read.
  const fileSnapshot current = snapshotBytes(*raw, Time::Unix(info->mtime_sec, info->mtime_nsec));
  quelt::Result<editOutcome> edited =
      editContent(registry, ctx, input, *raw, current, key.ok() ? *key : std::string());
  if (!edited.ok()) return {"", edited.err()};
  // Through a temporary file and a rename: a failed write leaves the old content whole, and the
  // file keeps its permission bits, also when it was removed since it was read.
  if (Error err = fileops::SaveFileAtomic(resolved, edited->bytes, info->Perm())) {
    return {"", Errorf("write edit_file target %s: %w", path, err)};
  }
  RecordEditedFile(ctx, resolved, kEditedFileModified);
  // Gives the guard the content just written. Otherwise it would still hold the state from before
  // this edit, and the tool's own write could look like a foreign change to the next call.
  if (key.ok()) registry.ReadGuard().record(ctx, *key, snapshotWritten(resolved, edited->bytes));
  return {editAnswer(path, *edited), {}};
}

// In a cloud sandbox the file is written only while it still holds the bytes read here, where the
// sandbox can compare versions.
TextResult editSandboxFile(const Registry& registry, const Context& ctx,
                           SandboxWorkspace& workspace, const editFileInput& input) {
  const std::string& path = input.path;
  quelt::Result<std::string> raw = workspace.ReadFile(ctx, path);
  if (!raw.ok()) return {"", Errorf("read sandbox edit_file target %s: %w", path, raw.err())};
  if (Error err = checkEditableText(input, *raw)) return {"", err};
  quelt::Result<std::string> key = sandboxFileGuardKey(ctx, workspace, path);
  // Unlike on the local disk, a key that cannot be made ends the call here.
  if (!key.ok()) return {"", key.err()};
  quelt::Result<editOutcome> edited =
      editContent(registry, ctx, input, *raw, snapshotBytes(*raw, Time()), *key);
  if (!edited.ok()) return {"", edited.err()};
  // The version is derived from the bytes the edits were planned on, so content that changed in
  // between no longer corresponds to it.
  if (Error err = mutateSandboxFile(ctx, workspace, path, sandboxVersion(*raw), /*remove=*/false,
                                    edited->bytes)) {
    return {"", Errorf("write sandbox edit_file target %s: %w", path, err)};
  }
  RecordEditedFile(ctx, path, kEditedFileModified);
  // Sandbox snapshots carry an empty time, both here and in the check before the edit, so the two
  // are built alike.
  registry.ReadGuard().record(ctx, *key, snapshotBytes(edited->bytes, Time()));
  return {editAnswer(path, *edited), {}};
}

}  // namespace

// A sandbox in the context takes precedence; the local disk is used only when there is none.
TextResult editFileHandler(const Registry& registry, const Context& ctx,
                           const ToolArguments& arguments) {
  quelt::Result<editFileInput> input = parseEditFileInput(arguments);
  if (!input.ok()) return {"", input.err()};
  if (std::shared_ptr<SandboxWorkspace> workspace = SandboxWorkspaceFromContext(ctx)) {
    return editSandboxFile(registry, ctx, *workspace, *input);
  }
  return editLocalFile(registry, ctx, *input);
}

void RegisterEditFile(Registry& registry) {
  // The handler is handed to the registry itself, so a shared pointer in it would make the
  // registry keep itself alive. The registry must already be owned by a shared_ptr here, or the
  // weak pointer stays empty and every call is answered as closed.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  registry.Module(WorkspaceModule)
      .RegisterSandbox(std::string(kEditFileTool), std::string(kEditFileDescription),
                       json::RawMessage(std::string(kEditFileSchema)),
                       [weak](const Context& ctx, const ToolArguments& arguments) -> TextResult {
                         // Holding the locked pointer keeps the registry alive until the call
                         // returns.
                         std::shared_ptr<const Registry> registry = weak.lock();
                         if (!registry) return {"", NewError("edit_file: registry is closed")};
                         return editFileHandler(*registry, ctx, arguments);
                       });
}

}  // namespace quelt::tools
