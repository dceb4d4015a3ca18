/*
 * Settles the change set id in a turn's JSON parameters and later opens that id into the context
 * its tools run with. Only the id links the two steps: the state path is built from it and the
 * session folder, so a continuation that keeps the id names the same state.
 */
#include "agent/turn/file_change_set.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "tools/file_change_set.h"
#include "tools/project_directories.h"

namespace quelt::agent {

std::string newFileChangeSetID() {
  Result<std::string> hex = ReadRandomHex(8);
  if (!hex.ok()) return "files_" + std::to_string(Time::Now().UnixNano());
  return "files_" + *hex;
}

std::string setUserTurnFileChangeSet(std::map<std::string, json::RawMessage>& params,
                                     bool continuation) {
  std::string id;
  if (continuation && !params.empty()) {
    auto it = params.find(std::string(kFileChangeSetIDParam));
    std::string stored;
    // Unmarshal's error is true on failure, so a stored 42 fails here and, like a string of
    // blanks, ends in a new id.
    if (it != params.end() && !json::Unmarshal(it->second.bytes, &stored)) {
      id = std::string(TrimSpace(stored));
    }
  }
  if (id.empty()) id = newFileChangeSetID();
  Result<std::string> encoded = json::Marshal(id);
  params[std::string(kFileChangeSetIDParam)] = json::RawMessage(encoded.ok() ? *encoded : "\"\"");
  if (continuation) params[std::string(kFileChangeSetContinuationParam)] = json::RawMessage("true");
  return id;
}

Context attachFileChangeSet(const Context& ctx, std::string_view session_dir, std::string_view id,
                            std::string_view workspace_root) {
  const std::string trimmed(TrimSpace(id));
  if (!trimmed.empty()) {
    Result<std::shared_ptr<tools::FileChangeSet>> set = tools::OpenFileChangeSetContext(
        ctx, trimmed, workspace_root, tools::FileChangeSetStatePath(session_dir, trimmed),
        tools::ProjectDirectoriesFromContext(ctx));
    if (set.ok()) return tools::WithFileChangeSet(ctx, std::move(*set));
    // Tested before the warning, so a cancelled turn is neither logged as a fallback nor given a
    // collector.
    if (ctx.Err()) return ctx;
    log::Warn("file change set unavailable; falling back to explicit edits", "id", trimmed, "root",
              workspace_root, "error", set.err());
  }
  return tools::WithEditedFiles(ctx);
}

}  // namespace quelt::agent
