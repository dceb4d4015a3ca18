/*
 * Turns the files a command declares into contracts that are prepared before it runs and can be
 * checked again afterwards. Preparation resolves each path; outputs are then claimed in a
 * mutex-guarded, process-wide table keyed by canonical path, while inputs are looked up in that
 * table, hashed and checked. Both contract types share one per-file checker, which tests file kind
 * and size before it reads content for the digest and the table schema. Validate an output
 * contract before closing it, since closing gives up the claim on its paths. Failures come back as
 * error values, some with a bracketed tag naming the stage.
 */
#include "tools/exec_artifacts.h"

#include <fcntl.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "tools/context_values.h"
#include "tools/csv_reader.h"
#include "tools/file_paths.h"

namespace quelt::tools {

namespace {

constexpr size_t kHashChunk = 128 * 1024;
// The limit counts data rows, not the header. The error text in readExecTable spells the number
// out, so change both together.
constexpr int64_t kMaxTableRows = 1000000;
constexpr std::string_view kArtifactNeedsCheck =
    "each artifact needs a path and expected_bytes, sha256 or a table schema";

// The process-wide owner table: canonical target path to owner label. It lives in memory only,
// so no path is held after a restart.
struct execOutputOwners {
  Mutex mu;
  std::map<std::string, std::string, std::less<>> owners QUELT_GUARDED_BY(mu);
};

execOutputOwners& outputOwners() {
  // Never destroyed: a background task may release its paths while the process exits.
  static execOutputOwners* owners = new execOutputOwners();
  return *owners;
}

// Returns a copy of the label taken under the lock, so the caller can use it after another thread
// has erased the entry. An empty string means that nobody holds the path.
std::string ownerOf(std::string_view canonical) {
  execOutputOwners& table = outputOwners();
  MutexLock lock(table.mu);
  auto it = table.owners.find(canonical);
  return it == table.owners.end() ? std::string() : it->second;
}

std::string absoluteAgainst(std::string_view workDir, std::string_view path) {
  if (path.starts_with("/")) return std::string(path);
  return filepath::Join(workDir, path);
}

// Accepts both letter cases; resolveExecArtifact lower-cases the digest afterwards, because the
// later comparison is a plain string comparison.
bool isHexDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Opens a file for reading without waiting on a pipe that has no writer: the checks that follow
// refuse anything but a regular file, and for those O_NONBLOCK changes nothing.
Result<File> openForCheck(std::string_view path) { return File::Open(path, O_RDONLY | O_NONBLOCK); }

// The SHA-256 of the rest of an open file, read 128 KiB at a time with the context tested before
// each read.
Result<std::string> hashOpenFile(const Context& ctx, File& file) {
  Hasher hasher(HashAlgorithm::kSha256);
  std::string buf(kHashChunk, '\0');
  for (;;) {
    if (Error err = ctx.Err()) return err;
    Result<size_t> got = file.Read(std::span<char>(buf.data(), buf.size()));
    if (!got.ok()) {
      // End of file arrives as an error value and is the normal way out of the loop; any other
      // error abandons the hash.
      if (Is(got.err(), ErrEOF)) break;
      return got.err();
    }
    // A read may return fewer bytes than the buffer holds, so only the first *got bytes are
    // hashed. The rest is left over from an earlier read.
    hasher.Write(std::string_view(buf.data(), *got));
  }
  return hasher.HexSum();
}

// A declared delimiter wins over the extension. With none declared, "ids.TSV" is read with tabs,
// because the extension is lower-cased first, and "ids.txt" falls back to commas.
char tableDelimiter(std::string_view path, std::string_view declared) {
  if (declared == "\t") return '\t';
  if (declared == ",") return ',';
  return AsciiLower(filepath::Ext(path)) == ".tsv" ? '\t' : ',';
}

// Strips a UTF-8 byte order mark before trimming. Otherwise the first column of a file that starts
// with one would be named "\xEF\xBB\xBFid" and never match a required "id".
std::string_view headerName(std::string_view cell) {
  if (cell.starts_with("\xEF\xBB\xBF")) cell.remove_prefix(3);
  return TrimSpace(cell);
}

}  // namespace

json::Value execArtifactSchema(bool input) {
  json::Value path = {
      {"type", "string"},
      {"description",
       "Path relative to the command's initial workspace, or absolute. Account for any cd in the "
       "command."}};
  // The input variant spells out only the path property and points to expected_outputs for the
  // other fields, so its description must stay true when the output fields change.
  if (input) {
    return json::Value{
        {"type", "array"},
        {"maxItems", kMaxExecArtifacts},
        {"description",
         "Local input checks before execution; contents must stay unchanged until completion. "
         "Items take the same fields as expected_outputs items except publish_path."},
        {"items",
         {{"type", "object"},
          {"required", json::Value::array({"path"})},
          {"properties", {{"path", path}}}}}};
  }
  // Shared by required_columns and non_empty_columns below.
  json::Value string_list = {{"type", "array"}, {"items", {{"type", "string"}}}};
  json::Value table = {
      {"type", "object"},
      {"required", json::Value::array({"required_columns"})},
      {"properties",
       {{"required_columns", string_list},
        {"non_empty_columns", string_list},
        {"id_column", {{"type", "string"}, {"description", "Reject empty or duplicate IDs."}}},
        {"min_rows", {{"type", "integer"}, {"minimum", 0}}},
        {"delimiter", {{"type", "string"}, {"enum", json::Value::array({",", "\t"})}}},
        {"reference_path",
         {{"type", "string"},
          {"description",
           "Source CSV/TSV whose IDs must match; not an assistant-created assumption."}}},
        {"reference_column", {{"type", "string"}}},
        {"allow_subset",
         {{"type", "boolean"},
          {"description", "Allow filtered cells to be a subset of reference IDs."}}},
        {"allowed_values",
         {{"type", "object"},
          {"additionalProperties", {{"type", "array"}, {"items", {{"type", "string"}}}}},
          {"description", "Allowed values per column, from verified reference metadata."}}}}}};
  return json::Value{
      {"type", "array"},
      {"maxItems", kMaxExecArtifacts},
      {"description",
       "Local artifacts. Require expected_bytes/sha256 from the source, or a table schema. All "
       "outputs validate before publishing."},
      {"items",
       {{"type", "object"},
        {"required", json::Value::array({"path"})},
        {"properties",
         {{"path", path},
          {"expected_bytes", {{"type", "integer"}, {"minimum", 0}}},
          {"sha256", {{"type", "string"}}},
          {"table", table},
          {"publish_path",
           {{"type", "string"},
            {"description",
             "Final path published by runtime after all validations; command must not rename "
             "it itself."}}}}}}}};
}

Error resolveExecArtifact(std::string_view workDir, ExecOutput& artifact) {
  if (TrimSpace(artifact.Path).empty()) return NewError(std::string(kArtifactNeedsCheck));
  // Tests whether a size was given, not its value: expected_bytes of 0 is a valid check for an
  // empty file and passes here.
  if (!artifact.ExpectedBytes && artifact.SHA256.empty() && !artifact.Table) {
    return NewError(std::string(kArtifactNeedsCheck));
  }
  if (artifact.ExpectedBytes && *artifact.ExpectedBytes < 0) {
    return NewError("expected_bytes must be non-negative");
  }
  if (!artifact.SHA256.empty()) {
    if (!isHexDigest(artifact.SHA256)) {
      return NewError("sha256 must be a 64-character hexadecimal digest");
    }
    // validateExecOutput compares this text with a lowercase digest, so an upper-case declaration
    // would never match without this step.
    artifact.SHA256 = AsciiLower(artifact.SHA256);
  }
  if (artifact.Table) {
    ExecTable& table = *artifact.Table;
    if (table.RequiredColumns.empty() || table.MinRows < 0 ||
        (!table.Delimiter.empty() && table.Delimiter != "," && table.Delimiter != "\t")) {
      return NewError("table needs required_columns, a nonnegative min_rows and CSV/TSV delimiter");
    }
    // The reference comparison works on the IDs collected from the table, and none are collected
    // without an ID column.
    if (!table.ReferencePath.empty() && table.IDColumn.empty()) {
      return NewError("table reference_path requires id_column");
    }
    if (!table.ReferencePath.empty()) {
      table.ReferencePath = absoluteAgainst(workDir, table.ReferencePath);
    }
  }
  // Only the artifact's own path is handled here. prepareExecOutputs resolves the publish path
  // itself, and prepareExecInputs refuses one.
  Result<std::string> abs = filepath::Abs(absoluteAgainst(workDir, artifact.Path));
  if (!abs.ok()) return abs.err();
  artifact.Path = std::move(abs).value();
  return Error();
}

execOutputContract::execOutputContract(std::vector<ExecOutput> outputs,
                                       std::vector<std::string> claimed)
    : outputs_(std::move(outputs)), claimed_(std::move(claimed)) {}

execOutputContract::~execOutputContract() { close(); }

void execOutputContract::close() {
  // Running once matters beyond saving work: after an explicit close another call may claim the
  // same path, and a second erase from the destructor would drop that newer claim.
  std::call_once(released_, [this] {
    execOutputOwners& table = outputOwners();
    MutexLock lock(table.mu);
    // No owner comparison is needed, because prepareExecOutputs claims only paths that are free,
    // so these entries were put there for this contract.
    for (const std::string& canonical : claimed_) table.owners.erase(canonical);
  });
}

Error execOutputContract::validate(const Context& ctx) const {
  for (const ExecOutput& output : outputs_) {
    Error err = validateExecOutput(ctx, output.Path, output.ExpectedBytes, output.SHA256,
                                   output.PublishPath, output.Table);
    if (err) {
      return Errorf(
          "[output_validation_failed] %w; keep this task incomplete and fix its producer or "
          "partial artifact before retrying",
          err);
    }
  }
  // Publishing is a separate pass so that no file is moved until the last output has passed. With
  // three outputs and a failure in the third, the first two stay at their staging paths.
  for (const ExecOutput& output : outputs_) {
    if (output.PublishPath.empty()) continue;
    // A cancelled context stops the remaining renames, but those already done are not undone.
    if (Error err = ctx.Err()) return err;
    if (Error err = Rename(output.Path, output.PublishPath)) {
      return Errorf("publish validated output: %w", err);
    }
  }
  return Error();
}

Result<std::shared_ptr<execOutputContract>> prepareExecOutputs(const Context& ctx,
                                                               std::string_view workDir,
                                                               std::string_view owner,
                                                               std::vector<ExecOutput> outputs) {
  // Tested before the sandbox check, so a sandbox call that declares no outputs still goes
  // through.
  if (outputs.empty()) return std::shared_ptr<execOutputContract>();
  if (SandboxWorkspaceFromContext(ctx)) {
    return NewError(
        "expected_outputs validation requires a local computer; sandbox outputs must be "
        "validated inside the sandbox, never on the host");
  }
  if (outputs.size() > kMaxExecArtifacts) {
    return NewError("expected_outputs allows at most 64 files");
  }
  std::vector<std::string> canonical_paths;
  for (ExecOutput& output : outputs) {
    if (Error err = resolveExecArtifact(workDir, output)) return err;
    if (!output.PublishPath.empty()) {
      Result<std::string> abs = filepath::Abs(absoluteAgainst(workDir, output.PublishPath));
      if (!abs.ok()) return abs.err();
      output.PublishPath = std::move(abs).value();
    }
    // Staging and publish paths are claimed alike, so one output can take two entries. An output
    // whose publish path has the same canonical form as its staging path is refused as an overlap,
    // just like two outputs sharing a file.
    for (const std::string* abs : {&output.Path, &output.PublishPath}) {
      if (abs->empty()) continue;
      Result<std::string> canonical = canonicalFileTargetPath(*abs);
      if (!canonical.ok()) return canonical.err();
      if (std::find(canonical_paths.begin(), canonical_paths.end(), *canonical) !=
          canonical_paths.end()) {
        return Errorf("expected_outputs contains overlapping staging/publish paths: %s", *abs);
      }
      canonical_paths.push_back(std::move(canonical).value());
    }
  }
  {
    execOutputOwners& table = outputOwners();
    MutexLock lock(table.mu);
    // All paths are checked before the first is claimed, under one lock. If the second of two
    // paths is busy, the first has not been entered and there is nothing to roll back, and no
    // other call can slip in between check and claim.
    for (const std::string& canonical : canonical_paths) {
      auto it = table.owners.find(canonical);
      if (it != table.owners.end()) {
        return Errorf(
            "[output_busy] %s is still owned by task %s; reuse it or stop that exact task and "
            "wait for cleanup before replacing it",
            canonical, it->second);
      }
    }
    for (const std::string& canonical : canonical_paths) {
      table.owners.emplace(canonical, std::string(owner));
    }
  }
  // From here the contract is responsible for the claims and gives them up in close().
  return std::make_shared<execOutputContract>(std::move(outputs), std::move(canonical_paths));
}

Error execInputContract::validate(const Context& ctx) const {
  for (const ExecOutput& entry : entries_) {
    // Each entry prepared by prepareExecInputs carries a digest, so an edit that keeps the size is
    // caught even if the caller declared only expected_bytes.
    Error err =
        validateExecOutput(ctx, entry.Path, entry.ExpectedBytes, entry.SHA256, "", entry.Table);
    if (err) {
      return Errorf(
          "[input_changed] %w; discard downstream results and revalidate the upstream input", err);
    }
  }
  return Error();
}

Result<std::shared_ptr<execInputContract>> prepareExecInputs(const Context& ctx,
                                                             std::string_view workDir,
                                                             std::vector<ExecOutput> inputs) {
  if (inputs.empty()) return std::shared_ptr<execInputContract>();
  if (SandboxWorkspaceFromContext(ctx)) {
    return NewError(
        "expected_inputs requires local file access; validate sandbox inputs inside their own "
        "workspace");
  }
  if (inputs.size() > kMaxExecArtifacts) return NewError("expected_inputs allows at most 64 files");
  std::vector<ExecOutput> entries;
  for (ExecOutput& input : inputs) {
    if (!input.PublishPath.empty())
      return NewError("expected_inputs cannot publish or rename files");
    if (Error err = resolveExecArtifact(workDir, input)) return err;
    // Uses the same canonical form as the keys of the owner table; a lookup by the plain absolute
    // path could miss a claim.
    Result<std::string> canonical = canonicalFileTargetPath(input.Path);
    if (!canonical.ok()) return canonical.err();
    if (std::string owner = ownerOf(*canonical); !owner.empty()) {
      return Errorf("[input_not_ready] %s is still being written by %s", input.Path, owner);
    }
    // The digest is taken before the declared checks. If the file changes between the two, the
    // pinned digest no longer fits and the final validation reports it.
    Result<std::string> digest = execFileSHA256(ctx, input.Path);
    if (!digest.ok()) return Errorf("[input_validation_failed] %w", digest.err());
    // Still passes the digest the caller declared, if any, so a mismatch with the source fails
    // here. Only afterwards is the field overwritten with the computed digest.
    Error err =
        validateExecOutput(ctx, input.Path, input.ExpectedBytes, input.SHA256, "", input.Table);
    if (err) {
      return Errorf(
          "[input_validation_failed] %w; fix the input producer before starting the downstream "
          "task",
          err);
    }
    input.SHA256 = std::move(digest).value();
    // Copied out now because input is moved into entries two statements later.
    std::string reference =
        input.Table && !input.Table->ReferencePath.empty() ? input.Table->ReferencePath : "";
    entries.push_back(std::move(input));
    if (!reference.empty()) {
      Result<std::string> reference_digest = execFileSHA256(ctx, reference);
      if (!reference_digest.ok()) return reference_digest.err();
      // The reference gets its own entry since the table check only compares IDs: a change in
      // another column of the reference would otherwise go unnoticed.
      ExecOutput pinned;
      pinned.Path = std::move(reference);
      pinned.SHA256 = std::move(reference_digest).value();
      entries.push_back(std::move(pinned));
    }
  }
  auto contract = std::make_shared<execInputContract>(std::move(entries));
  // Checks the whole set once more, which catches a file that changed while later ones were being
  // hashed. The cost is that each input is read again before the command starts.
  if (Error err = contract->validate(ctx)) return err;
  return contract;
}

Error validateExecOutput(const Context& ctx, std::string_view path,
                         std::optional<int64_t> expected_bytes, std::string_view sha256,
                         std::string_view /*publish_path*/, const std::optional<ExecTable>& table) {
  Result<File> file = openForCheck(path);
  if (!file.ok()) return Errorf("open output %s: %w", path, file.err());
  // Kind and size come from the open handle, not the path, so they describe the same file that is
  // hashed below even if the path is replaced meanwhile.
  Result<FileInfo> info = file->Stat();
  if (!info.ok()) return info.err();
  if (!info->IsRegular()) return Errorf("output %s is not a regular file", path);
  // Compared before hashing, so a file of the wrong size is refused without reading its content.
  if (expected_bytes && info->size != *expected_bytes) {
    return Errorf("%s has %d bytes, expected %d", path, info->size, *expected_bytes);
  }
  if (!sha256.empty()) {
    Result<std::string> digest = hashOpenFile(ctx, *file);
    if (!digest.ok()) return digest.err();
    // Expects sha256 in lower case, as resolveExecArtifact leaves it.
    if (*digest != sha256) return Errorf("%s SHA-256 does not match the source", path);
  }
  // The table check opens the path again and reads from the start, as hashing has used up this
  // handle.
  if (table) return validateExecTable(ctx, path, *table);
  // Makes a cancelled context fail the check even when only the size was tested and no read loop
  // looked at it.
  return ctx.Err();
}

Result<std::string> execFileSHA256(const Context& ctx, std::string_view path) {
  Result<File> file = openForCheck(path);
  if (!file.ok()) return file.err();
  Result<FileInfo> info = file->Stat();
  if (!info.ok() || !info->IsRegular()) {
    return Errorf("input is not a readable regular file: %s", path);
  }
  return hashOpenFile(ctx, *file);
}

execTableRead readExecTable(const Context& ctx, std::string_view path, const ExecTable& spec) {
  execTableRead out;
  Result<File> file = File::Open(path);
  if (!file.ok()) {
    out.err = file.err();
    return out;
  }
  // The reader pulls bytes through a lambda that refers to the local file, so it must not outlive
  // this function.
  CSVReader reader([&file](std::span<char> buf) { return file->Read(buf); },
                   tableDelimiter(path, spec.Delimiter));

  std::vector<std::string> fields;
  // End of file counts as a failure here, unlike in the row loop: without a header there are no
  // columns to check.
  if (Error err = reader.Read(fields)) {
    out.err = Errorf("%s header: %w", path, err);
    return out;
  }
  // Maps each trimmed header name to its cell index: "id, name" gives id 0 and name 1. Names are
  // compared after trimming, so "id" and " id" count as duplicates.
  std::map<std::string, size_t, std::less<>> columns;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name(headerName(fields[i]));
    if (!columns.emplace(name, i).second) {
      out.err = Errorf("%s has a duplicate column %q", path, name);
      return out;
    }
  }
  // Gathers each column a later check will look up, not just the required ones. The row checks
  // rely on this, as cell() uses the result of find without testing it.
  std::vector<std::string_view> needed(spec.RequiredColumns.begin(), spec.RequiredColumns.end());
  needed.insert(needed.end(), spec.NonEmptyColumns.begin(), spec.NonEmptyColumns.end());
  if (!spec.IDColumn.empty()) needed.push_back(spec.IDColumn);
  for (const auto& [column, values] : spec.AllowedValues) needed.push_back(column);
  for (std::string_view column : needed) {
    if (!columns.contains(column)) {
      out.err = Errorf("%s missing required column %q", path, column);
      return out;
    }
  }
  // Refers to the current row in fields, which the next Read overwrites, so anything kept longer
  // must be copied.
  auto cell = [&](std::string_view column) -> const std::string& {
    return fields[columns.find(column)->second];
  };

  std::set<std::string, std::less<>> ids;
  for (;;) {
    if (Error err = ctx.Err()) {
      out.err = err;
      return out;
    }
    Error err = reader.Read(fields);
    if (Is(err, ErrEOF)) break;
    if (err) {
      // The counter has not advanced yet, so after four good rows a parse error is reported as row
      // 5. Row 1 is the first line of data after the header.
      out.err = Errorf("%s row %d: %w", path, out.rows + 1, err);
      return out;
    }
    int64_t row = ++out.rows;
    // Row 1000000 is still accepted and the next one fails. Reference tables go through this loop
    // too, so the same limit holds for them.
    if (row > kMaxTableRows) {
      out.err = NewError("table validation exceeds 1000000 rows; use a scoped input table");
      return out;
    }
    for (const std::string& column : spec.NonEmptyColumns) {
      if (TrimSpace(cell(column)).empty()) {
        out.err = Errorf("%s row %d has an empty %s", path, row, column);
        return out;
      }
    }
    if (!spec.IDColumn.empty()) {
      std::string_view id = TrimSpace(cell(spec.IDColumn));
      // IDs are compared trimmed, so "7" and " 7" are duplicates. emplace stores a copy, which
      // keeps the set valid when fields is refilled.
      if (id.empty() || !ids.emplace(id).second) {
        out.err = Errorf("%s has an empty or duplicate %s", path, spec.IDColumn);
        return out;
      }
    }
    for (const auto& [column, values] : spec.AllowedValues) {
      const std::string& value = cell(column);
      // Compares the raw cell, unlike the trimmed checks above: "yes " does not match an allowed
      // "yes", and an empty cell passes only if the list contains an empty string.
      if (std::find(values.begin(), values.end(), value) == values.end()) {
        out.err = Errorf("%s row %d has a %s value absent from the declared reference vocabulary",
                         path, row, column);
        return out;
      }
    }
  }
  // A table with only a header fails even when min_rows is 0, with "has 0 rows, needs at least 1".
  int64_t need = std::max<int64_t>(spec.MinRows, 1);
  if (out.rows < need) {
    out.err = Errorf("%s has %d rows, needs at least %d", path, out.rows, need);
    return out;
  }
  out.ids = std::move(ids);
  return out;
}

Error validateExecTable(const Context& ctx, std::string_view path, const ExecTable& spec) {
  execTableRead table = readExecTable(ctx, path, spec);
  if (table.err) return table.err;
  if (spec.ReferencePath.empty()) return Error();
  ExecTable reference_spec;
  // The reference is read with a spec of its own that asks only for this column. Its delimiter
  // therefore follows its own extension, not the one declared for the table, and its IDs must be
  // non-empty and unique as well.
  std::string column = spec.ReferenceColumn.empty() ? spec.IDColumn : spec.ReferenceColumn;
  reference_spec.RequiredColumns = {column};
  reference_spec.IDColumn = column;
  execTableRead reference = readExecTable(ctx, spec.ReferencePath, reference_spec);
  if (reference.err) return Errorf("reference table: %w", reference.err);
  for (const std::string& id : table.ids) {
    if (!reference.ids.contains(id)) {
      return Errorf("%s contains an ID absent from reference %s", path, spec.ReferencePath);
    }
  }
  // The row count equals the number of distinct IDs, since duplicates were refused, and each ID is
  // already known to be in the reference. Equal counts therefore mean equal sets: a, b against a,
  // b, c gives 2 and 3 and fails unless allow_subset is set.
  if (!spec.AllowSubset && table.rows != static_cast<int64_t>(reference.ids.size())) {
    return Errorf("%s ID set does not match reference %s", path, spec.ReferencePath);
  }
  return Error();
}

}  // namespace quelt::tools
