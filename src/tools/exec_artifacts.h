// Declared artifacts of an exec call: the files a command must produce (outputs) and the files it
// consumes (inputs), each with checks (exact size, SHA-256, CSV/TSV table schema).
//
// The exec tool and the managed background tasks prepare the contracts before the command starts
// and validate them after it exited with status 0. An output contract holds its files in the
// process-wide owner table until it is closed, so no other call may declare them as outputs or
// use them as inputs meanwhile; outputs with a publish path are renamed there only after every
// output of the call passed. An input contract holds nothing: it pins each input's digest at
// preparation and checks the files again after the command.
//
// The checks run on the local computer only; a call carrying a cloud sandbox workspace cannot
// declare artifacts. Reading, hashing and table checks honour the caller's context between reads.
// Locks: the owner table has one mutex, held for one call's check-and-claim, one input lookup or
// one release, never while files are read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::tools {

// The table schema of a CSV/TSV artifact.
struct ExecTable {
  // Header names that must be present; must not be empty.
  std::vector<std::string> RequiredColumns;
  // Columns whose trimmed cell must not be empty in any row.
  std::vector<std::string> NonEmptyColumns;
  // Column whose trimmed cell must be non-empty and unique over the rows.
  std::string IDColumn;
  // Least number of data rows; 0 and 1 both mean one row.
  int64_t MinRows = 0;
  // "," or the tab character; empty chooses by the file's extension.
  std::string Delimiter;
  // Another CSV/TSV table whose IDs the table's IDs must match; needs IDColumn.
  std::string ReferencePath;
  // ID column of the reference table; empty means IDColumn.
  std::string ReferenceColumn;
  // The table's IDs may be a proper subset of the reference IDs.
  bool AllowSubset = false;
  // Every cell of a listed column must equal one of its values byte for byte.
  std::map<std::string, std::vector<std::string>, std::less<>> AllowedValues;

  friend bool operator==(const ExecTable&, const ExecTable&) = default;
};
QUELT_JSON_RECORD(ExecTable, (RequiredColumns, "required_columns"),
                  (NonEmptyColumns, "non_empty_columns", kOmitEmpty),
                  (IDColumn, "id_column", kOmitEmpty), (MinRows, "min_rows", kOmitEmpty),
                  (Delimiter, "delimiter", kOmitEmpty),
                  (ReferencePath, "reference_path", kOmitEmpty),
                  (ReferenceColumn, "reference_column", kOmitEmpty),
                  (AllowSubset, "allow_subset", kOmitEmpty),
                  (AllowedValues, "allowed_values", kOmitEmpty));

// One declared artifact as the tool arguments give it (inputs are decoded as this record too).
struct ExecOutput {
  // Relative to the command's initial workspace, or absolute.
  std::string Path;
  // Exact size in bytes; absent is not the same as 0.
  std::optional<int64_t> ExpectedBytes;
  // 64 hexadecimal digits, either letter case (lower case once resolved).
  std::string SHA256;
  // Outputs only: where the artifact is moved after every output of the call passed.
  std::string PublishPath;
  std::optional<ExecTable> Table;

  friend bool operator==(const ExecOutput&, const ExecOutput&) = default;
};
QUELT_JSON_RECORD(ExecOutput, (Path, "path"), (ExpectedBytes, "expected_bytes", kOmitEmpty),
                  (SHA256, "sha256", kOmitEmpty), (PublishPath, "publish_path", kOmitEmpty),
                  (Table, "table", kOmitEmpty));

// The owner label of a foreground run of the exec tool; a background task uses its task id.
inline constexpr std::string_view kForegroundExecOwner = "foreground exec";
// The most outputs, and the most inputs, one call may declare.
inline constexpr size_t kMaxExecArtifacts = 64;

// The JSON-schema fragment of the exec tool's parameter "expected_outputs" (input false) or
// "expected_inputs" (input true).
json::Value execArtifactSchema(bool input);

// The resolved outputs of one call. Its canonical paths stay held until close(), which the
// destructor also calls.
class execOutputContract {
 public:
  ~execOutputContract();
  execOutputContract(const execOutputContract&) = delete;
  execOutputContract& operator=(const execOutputContract&) = delete;

  // Checks every output, then publishes those with a publish path, in declared order. A failed
  // check publishes nothing; a failed rename leaves the earlier renames done.
  Error validate(const Context& ctx) const;
  // Releases the held paths; later calls do nothing.
  void close();
  // The resolved outputs (absolute paths, tables copied and resolved).
  const std::vector<ExecOutput>& outputs() const { return outputs_; }

  // Use prepareExecOutputs.
  execOutputContract(std::vector<ExecOutput> outputs, std::vector<std::string> claimed);

 private:
  const std::vector<ExecOutput> outputs_;
  std::once_flag released_;
  const std::vector<std::string> claimed_;
};

// The pinned inputs of one call: each resolved input with the digest computed at preparation as
// its SHA256, each followed by an entry of only path and digest for its table's reference file.
class execInputContract {
 public:
  explicit execInputContract(std::vector<ExecOutput> entries) : entries_(std::move(entries)) {}

  // Checks every entry again; any change of content fails with "[input_changed] ...".
  Error validate(const Context& ctx) const;
  const std::vector<ExecOutput>& entries() const { return entries_; }

 private:
  const std::vector<ExecOutput> entries_;
};

// Resolves and claims the outputs of one call for `owner`. An empty list gives a null contract
// and no error; on failure nothing is held.
quelt::Result<std::shared_ptr<execOutputContract>> prepareExecOutputs(const Context& ctx,
                                                               std::string_view workDir,
                                                               std::string_view owner,
                                                               std::vector<ExecOutput> outputs);
// Resolves, checks and pins the inputs of one call. An empty list gives a null contract.
quelt::Result<std::shared_ptr<execInputContract>> prepareExecInputs(const Context& ctx,
                                                             std::string_view workDir,
                                                             std::vector<ExecOutput> inputs);

// Normalises one declared artifact in place: checks its fields, lower-cases the digest, and makes
// its path (and its table's reference path) absolute against workDir.
Error resolveExecArtifact(std::string_view workDir, ExecOutput& artifact);
// Checks one file against its declared checks; the publish path plays no part.
Error validateExecOutput(const Context& ctx, std::string_view path,
                         std::optional<int64_t> expected_bytes, std::string_view sha256,
                         std::string_view publish_path, const std::optional<ExecTable>& table);
// The table and reference checks of one file.
Error validateExecTable(const Context& ctx, std::string_view path, const ExecTable& spec);

// What reading one table gives: the IDs (only when read to the end), the data rows counted and
// the failure.
struct execTableRead {
  std::set<std::string, std::less<>> ids;
  int64_t rows = 0;
  Error err;
};
execTableRead readExecTable(const Context& ctx, std::string_view path, const ExecTable& spec);

// The file's SHA-256 as 64 lowercase hexadecimal digits; a symbolic link is followed.
quelt::Result<std::string> execFileSHA256(const Context& ctx, std::string_view path);

}  // namespace quelt::tools
