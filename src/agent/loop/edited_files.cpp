/*
 * Builds the list of files a turn changed and sends it, together with the notices for applied
 * steer messages, as events. emitEditedFiles drives the report: it stops early while background
 * tasks hold the change set, then collects, closes the set and emits. Collecting turns records
 * from the change set, or from the context when there is none, into protocol records through the
 * path and existence checks. The change set is shared through the context, so its changes are read
 * before it is closed.
 */
#include "agent/loop/edited_files.h"

#include <map>
#include <memory>

#include "agent/events/events.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "protocol/turn_events.h"
#include "tools/file_change_set.h"
#include "tools/project_directories.h"
#include "tools/registry.h"

namespace quelt::agent {
namespace {

bool trackedUnderRoots(std::string_view path, std::string_view root,
                       const std::vector<std::string>& project_dirs) {
  // One accepting root is enough, so a file outside the user root still counts when a project
  // folder takes it.
  if (tools::shouldTrackEditedFile(path, root, true)) return true;
  for (const std::string& dir : project_dirs) {
    if (tools::shouldTrackEditedFile(path, dir, true)) return true;
  }
  return false;
}

}  // namespace

bool editedFileExistsAtTurnEnd(std::string_view path) {
  Result<FileInfo> info = Stat(path);
  return info.ok() && !info->IsDir();
}

protocol::EditedFile protocolEditedFile(std::string_view path, std::string_view status,
                                        std::string_view root) {
  protocol::EditedFile out;
  out.Status = std::string(status);
  out.Path = std::string(path);
  if (!root.empty()) {
    Result<std::string> rel = filepath::Rel(root, path);
    // Rel gives "." for the root itself and ".." or "../x" for places outside it; those keep the
    // full path. Testing for "../" with its slash still lets a name such as "..notes" be shown
    // relative.
    if (rel.ok() && *rel != "." && *rel != ".." && !rel->starts_with("../")) out.Path = *rel;
  }
  out.AbsolutePath = std::string(path);
  out.Name = filepath::Base(path);
  Result<FileInfo> info = Stat(path);
  if (info.ok()) {
    out.Size = info->size;
    // Seconds and nanoseconds become milliseconds: 2 s and 5000000 ns give 2005.
    out.Modified = info->mtime_sec * 1000 + info->mtime_nsec / 1000000;
  }
  out.IsDeleted = status == tools::kEditedFileDeleted;
  // A file that cannot be read from disk is missing only if its status is not already "deleted",
  // so the two flags are never both set.
  out.IsMissing = !info.ok() && !out.IsDeleted;
  return out;
}

std::pair<std::vector<protocol::EditedFile>, Error> collectEditedFilesWithError(
    const Context& ctx, const tools::Registry& registry) {
  const std::string root = registry.EffectiveUserRoot(ctx);
  std::vector<tools::EditedFile> records;
  Error err;
  if (std::shared_ptr<tools::FileChangeSet> set = tools::FileChangeSetFromContext(ctx)) {
    // An error does not stop the work: the records that came with it are still used, and the error
    // goes back to the caller for logging.
    std::tie(records, err) = set->ChangesContext(ctx);
  } else {
    records = tools::EditedFiles(ctx);
  }
  const std::vector<std::string> project_dirs = tools::ProjectDirectoriesFromContext(ctx);

  std::vector<protocol::EditedFile> files;
  std::map<std::string, size_t, std::less<>> position;
  for (const tools::EditedFile& record : records) {
    if (!trackedUnderRoots(record.Path, root, project_dirs)) continue;
    // A deletion record therefore passes only when the file exists again by now.
    if (!editedFileExistsAtTurnEnd(record.Path)) continue;
    protocol::EditedFile file = protocolEditedFile(record.Path, record.Status, root);
    // The first record of a path fixes its place and the last one its content: x added, y added, x
    // modified gives x as modified, then y.
    auto [it, inserted] = position.try_emplace(file.AbsolutePath, files.size());
    if (inserted) {
      files.push_back(std::move(file));
    } else {
      files[it->second] = std::move(file);
    }
  }
  // The cut comes after the merging, so repeated records of one file do not use up places.
  if (files.size() > kEditedFilesReportLimit) files.resize(kEditedFilesReportLimit);
  return {std::move(files), err};
}

std::vector<protocol::EditedFile> emitEditedFiles(const Context& ctx, const EditedFilesRun& run) {
  if (run.IsSubAgent || run.Registry == nullptr) return {};
  std::shared_ptr<tools::FileChangeSet> set = tools::FileChangeSetFromContext(ctx);
  if (set) {
    // Files that background tasks of this turn may still change are reported by the wake turn
    // that follows their end, so the change set stays open until then.
    const std::string id = set->ID();
    const bool busy = run.IsBackgroundWake ? run.Registry->HasRunningBackgroundTasksForChangeSet(id)
                                           : run.Registry->HasBackgroundTasksForChangeSet(id);
    // Returning here skips the close below, which leaves the set usable for a later call.
    if (busy) return {};
  }
  auto [files, err] = collectEditedFilesWithError(ctx, *run.Registry);
  if (err) {
    log::Warn("collect edited files degraded to explicit records", "change_set",
              tools::FileChangeSetIDFromContext(ctx), "error", err.Message());
  }
  if (set) {
    if (Error close_err = set->Close()) {
      log::Warn("close file change set failed", "change_set", set->ID(), "error",
                close_err.Message());
    }
  }
  // This follows the close, so a turn with nothing to report still closes its change set.
  if (files.empty()) return {};
  auto event = std::make_shared<protocol::EventEditedFiles>();
  event->Files = files;
  emit(ctx, std::move(event));
  return files;
}

void emitSteerApplied(const Context& ctx, const std::vector<provider::Message>& messages,
                      const UserMessageDisplayFunc& display) {
  for (const provider::Message& m : messages) {
    if (m.Role != "user") continue;
    // The raw JSON is compared, so only the bare value true hides a message; the string "true"
    // with its quotes does not.
    if (auto hidden = m.Metadata.find("steer_hidden");
        hidden != m.Metadata.end() && TrimSpace(hidden->second.bytes) == "true") {
      continue;
    }
    auto [text, attachments] = display(m);
    if (text.empty() && attachments.empty()) continue;
    auto event = std::make_shared<protocol::EventSteerApplied>();
    event->Text = std::move(text);
    event->Attachments = std::move(attachments);
    if (auto id = m.Metadata.find("client_message_id"); id != m.Metadata.end()) {
      std::string value;
      // Besides decoding, the raw value must begin with a quote, so a number or null leaves the id
      // empty.
      if (json::Unmarshal(id->second.bytes, &value).ok() &&
          TrimSpace(id->second.bytes).starts_with('"')) {
        event->ClientMessageID = std::string(TrimSpace(value));
      }
    }
    emit(ctx, std::move(event));
  }
}

}  // namespace quelt::agent
