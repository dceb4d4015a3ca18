// The turn's file change set as the registry sees it: before a call that may change files the
// registry captures a baseline of the files the set owns, and after it records what changed, so
// that the front ends can show and review the edits of a turn. The change set is shared by the
// concurrent calls of one turn and guards itself.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::tools {

// The signatures of the owned files at one moment; made and read by the change set only.
class FileChangeBaseline {
 public:
  virtual ~FileChangeBaseline() = default;
};

class FileChangeSet {
 public:
  virtual ~FileChangeSet() = default;
  virtual std::string ID() const = 0;
  // The baseline of the files owned by the set (and its additional sets).
  virtual quelt::Result<std::shared_ptr<const FileChangeBaseline>> captureOwnedBaseline(
      const Context& ctx) = 0;
  // Compares the files with the baseline and records the changed ones in the owning sets.
  virtual Error recordOwnedChanges(const Context& ctx, const FileChangeBaseline& baseline) = 0;
};

Context WithFileChangeSet(const Context& ctx, std::shared_ptr<FileChangeSet> set);
// The turn's change set, or null.
std::shared_ptr<FileChangeSet> FileChangeSetFromContext(const Context& ctx);

}  // namespace quelt::tools
