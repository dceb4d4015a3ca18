/*
 * Exports saved sessions to a JSON Lines file and then registers that file in a dataset_info.json.
 * The command parses its flags, streams the export line by line into a temporary file, and turns
 * to the registry once that file has been renamed into place, so a failed export leaves the
 * registry untouched. A registry failure comes later, when the new data file is already in place
 * and stays there. Both writes go through the same temporary-file helper. The registry is edited
 * as a JSON tree, and its members are sorted before it is written back.
 */
#include "cmd/quelt/dataset_command.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/config.h"
#include "fileops/fileops.h"
#include "localization/localization.h"
#include "modelcatalog/json_tree.h"
#include "session/training_export.h"

namespace quelt::cmdquelt {
namespace {

using localization::Translate;

// Depth argument for both decodes in updateLLaMAFactoryDatasetInfo: the user's registry and the
// freshly built entry.
constexpr int kDatasetInfoDepth = 10000;

// Usage goes to the error stream even when it was asked for. The caller picks the exit status, 0
// for help and 2 for an unknown subcommand.
void printDatasetUsage(const CommandEnv& env) {
  std::fputs(
      Translate(env.language,
                "Usage:\n  quelt dataset export-llamafactory [flags]\n\nFlags:\n  --sessions "
                "DIR          Quelt sessions directory (default: ~/.quelt/sessions)\n  "
                "--session-id ID         Export only the specified session (default: all "
                "sessions)\n  --output FILE           Output JSONL file (default: "
                "quelt-llamafactory.jsonl)\n  --dataset-info FILE     LLaMA-Factory "
                "dataset_info.json (default: dataset_info.json)\n  --name NAME          "
                "   Dataset registration name (default: quelt_agent)\n  --include-thinking "
                "BOOL Include saved thinking as <think> blocks (default: true)\n")
          .c_str(),
      env.err);
}

// Creates the folder of path; a failure counts only for a folder other than ".".
Error makeParent(std::string_view path) {
  // A bare file name such as "dataset_info.json" has the folder ".", while "out/data/train.jsonl"
  // gives "out/data", which is created with its parents.
  const std::string dir = filepath::Dir(path);
  Error err = MkdirAll(dir, 0755);
  if (err && dir != ".") return err;
  return Error();
}

// Writes through a temporary file in the destination's folder, flushed and moved into place;
// the temporary file is gone afterwards whatever happened.
Error replaceAtomically(std::string_view path, std::string_view pattern,
                        const std::function<Error(File&)>& write) {
  // The temporary file sits beside the destination because a rename cannot cross file systems.
  Result<File> tmp = CreateTemp(filepath::Dir(path), pattern);
  if (!tmp.ok()) return tmp.err();
  const std::string tmp_path = tmp->Name();
  // The steps run in the order write, sync, close, rename, and the first error is the one
  // returned. Close runs even after a failed write so the handle is released, and its own error
  // counts only when nothing failed before it. A rename before the sync could leave a short file
  // under the final name after a crash.
  Error err = write(*tmp);
  if (!err) err = tmp->Sync();
  Error closed = tmp->Close();
  if (!err) err = closed;
  if (!err) err = Rename(tmp_path, path);
  if (err) Remove(tmp_path).IgnoreError();
  return err;
}

// Returns the counts together with the error. On an early failure, before the exporter has run,
// the report is still the default one.
std::pair<session::LLaMAFactoryExportReport, Error> writeLLaMAFactoryExport(
    std::string_view sessions, std::string_view session_id, std::string_view output,
    bool include_thinking) {
  session::LLaMAFactoryExportReport report;
  if (Error err = makeParent(output)) return {report, err};
  Error err = replaceAtomically(output, ".quelt-llamafactory-*.jsonl", [&](File& f) {
    auto write = [&f](std::string_view line) { return f.Write(line); };
    session::LLaMAFactoryExportOptions options{.IncludeThinking = include_thinking};
    // An empty session ID selects the export of all sessions. Both exporters get the same line
    // callback, so a failed write to the temporary file is handed back to them as its result.
    auto [got, export_err] =
        session_id.empty() ? session::ExportLLaMAFactory(Background(), sessions, write, options)
                           : session::ExportLLaMAFactorySession(Background(), sessions, session_id,
                                                                write, options);
    // Copied out before the error is returned, so the caller gets the counts even when the export
    // fails.
    report = got;
    return export_err;
  });
  return {report, err};
}

// Members sorted by name at every level, as the registry is written.
void sortMembers(modelcatalog::Node& node) {
  // Children are sorted before their parent. Array items are visited but keep their positions,
  // since order matters in an array. The stable sort keeps members with equal names in the order
  // they were read.
  for (auto& item : node.items) sortMembers(item);
  for (auto& member : node.members) sortMembers(member.second);
  std::stable_sort(node.members.begin(), node.members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

Error updateLLaMAFactoryDatasetInfo(std::string_view info_path, std::string_view output,
                                    std::string_view name) {
  if (name.empty()) return NewError("dataset name is required");
  modelcatalog::Node info;
  info.kind = modelcatalog::Node::Kind::kObject;
  Result<std::string> existing = ReadFile(info_path);
  if (existing.ok()) {
    // The user's own members are kept as written: a number never passes through a double.
    Result<modelcatalog::Node> decoded =
        modelcatalog::decodeJSONDepth(*existing, kDatasetInfoDepth);
    if (!decoded.ok()) return Errorf("decode existing dataset info: %w", decoded.err());
    // Valid JSON that is not an object, such as null, is refused here, before anything is written,
    // so the existing file stays as it was.
    if (!decoded->IsObject()) {
      return Errorf("decode existing dataset info: %w",
                    NewError("json: cannot unmarshal non-object into dataset info"));
    }
    info = std::move(*decoded);
  } else if (!fileops::FileMissing(existing.err())) {
    // Just a missing file counts as an empty registry. Going on after another read error would
    // replace the user's registry with one that holds nothing but the new entry.
    return existing.err();
  }
  if (Error err = makeParent(info_path)) return err;
  // The data file is recorded relative to the registry's folder, not to the working directory:
  // out/dataset_info.json with out/data/train.jsonl gives data/train.jsonl. Both sides are made
  // absolute first so they can be compared. If no relative path exists, the absolute one is
  // stored.
  Result<std::string> info_abs = filepath::Abs(filepath::Dir(info_path));
  if (!info_abs.ok()) return info_abs.err();
  Result<std::string> output_abs = filepath::Abs(output);
  if (!output_abs.ok()) return output_abs.err();
  Result<std::string> rel = filepath::Rel(*info_abs, *output_abs);
  const std::string file_name = rel.ok() ? *rel : *output_abs;

  // The session helper returns an object keyed by the data set name, of which the inner value is
  // taken. Marshalling and decoding it again turns it into the tree type that the registry uses.
  Result<std::string> entry_json =
      json::Marshal(session::LLaMAFactoryDatasetInfo(name, file_name)[std::string(name)]);
  if (!entry_json.ok()) return entry_json.err();
  Result<modelcatalog::Node> entry = modelcatalog::decodeJSONDepth(*entry_json, kDatasetInfoDepth);
  if (!entry.ok()) return entry.err();
  // An entry of the same name is replaced whole, so changes made by hand inside it are lost on the
  // next export.
  if (modelcatalog::Node* old = info.Find(name)) {
    *old = std::move(*entry);
  } else {
    info.members.emplace_back(std::string(name), std::move(*entry));
  }
  sortMembers(info);
  std::string compact;
  info.AppendJSON(&compact);
  std::string indented;
  json::internal::IndentCompact(&indented, compact, "", "  ");
  indented.push_back('\n');
  return replaceAtomically(info_path, ".dataset-info-*.json",
                           [&indented](File& f) { return f.Write(indented); });
}

int runDatasetCommand(const std::vector<std::string>& args, const CommandEnv& env) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    printDatasetUsage(env);
    return 0;
  }
  if (args[0] != "export-llamafactory") {
    Fprintf(env.err, Translate(env.language, "unknown dataset subcommand: %s\n\n"), args[0]);
    printDatasetUsage(env);
    return 2;
  }
  FlagSet flags("dataset export-llamafactory");
  flags.SetOutput(env.err);
  std::string sessions, session_id, output, info, name;
  bool thinking = true;
  flags.StringVar(&sessions, "sessions", filepath::Join(config::HomeDir(env.env), "sessions"),
                  Translate(env.language, "Quelt sessions directory"));
  flags.StringVar(&session_id, "session-id", "",
                  Translate(env.language, "export only this session ID"));
  flags.StringVar(&output, "output", "quelt-llamafactory.jsonl",
                  Translate(env.language, "output JSONL file"));
  flags.StringVar(&info, "dataset-info", "dataset_info.json",
                  Translate(env.language, "LLaMA-Factory dataset_info.json path"));
  flags.StringVar(&name, "name", "quelt_agent",
                  Translate(env.language, "dataset name registered in dataset_info.json"));
  flags.BoolVar(&thinking, "include-thinking", true,
                Translate(env.language, "prepend saved thinking as <think> blocks"));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Asking for help among the flags ends with status 0, and a flag error with 2. Failures in the
  // work itself return 1 further down.
  if (Error err = flags.Parse(rest)) return Is(err, ErrHelp) ? 0 : 2;
  // An ID of nothing but spaces becomes empty here and therefore means all sessions.
  session_id = std::string(TrimSpace(session_id));

  auto [report, err] = writeLLaMAFactoryExport(sessions, session_id, output, thinking);
  if (err) {
    Fprintf(env.err, Translate(env.language, "export LLaMA-Factory dataset: %v\n"), err);
    return 1;
  }
  if (Error info_err = updateLLaMAFactoryDatasetInfo(info, output, name)) {
    Fprintf(env.err, Translate(env.language, "write dataset_info.json: %v\n"), info_err);
    return 1;
  }
  // The summary is written to the error stream, like the other messages of this command.
  Fprintf(env.err,
          Translate(env.language,
                    "exported %d samples from %d sessions to %s (captured_context=%d legacy=%d "
                    "skipped=%d inferred_tools=%d)\n"),
          report.Samples, report.Sessions, output, report.ContextSamples, report.LegacySamples,
          report.Skipped, report.InferredTools);
  return 0;
}

}  // namespace quelt::cmdquelt
