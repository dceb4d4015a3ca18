// `Store`: the user's long-term memory in `<home>/memory.db`. Every operation opens the
// database (home 0700, file 0600), runs exactly one immediate transaction and closes it again;
// nothing is cached between operations. The connection waits up to 5000 ms for a busy
// database, enforces foreign keys and overwrites deleted content; its journal mode is left as
// the engine has it. The schema script runs once per process and home; every open still runs
// the fact expiry migration and the one-time import of the legacy files MEMORY.md and USER.md.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "memory/entries.h"

namespace quelt::memory {

inline const Error& ErrStaleSnapshot =
    *new Error(NewError("memory changed during extraction; discard stale batch"));
inline const Error& ErrEntryNotFound = *new Error(NewError("memory entry not found"));

// "2025-03-01T08:15:30.000000000Z": every stamp has the same width, so SQL compares times.
std::string stamp(const Time& t);

class Store {
 public:
  explicit Store(std::string home) : home_(std::move(home)) {}
  std::string Path() const { return home_ + "/memory.db"; }

  Result<memory::Snapshot> Snapshot(const Context& ctx);
  Error Apply(const Context& ctx, const memory::Snapshot& base, const Batch& batch,
              const Source& source, const Time& now);
  Error Clear(const Context& ctx);
  Error BindAccount(const Context& ctx, const std::string& account);
  Result<memory::Snapshot> AccountSnapshot(const Context& ctx, const std::string& account);
  Error DeleteAccountEntry(const Context& ctx, const std::string& account, const std::string& id);
  Error DeleteEntry(const Context& ctx, const std::string& id) {
    return DeleteAccountEntry(ctx, "", id);
  }
  Result<bool> ClearAtRevision(const Context& ctx, int64_t expected_revision);
  Result<bool> ReplaceFromAccount(const Context& ctx, int64_t expected_revision,
                                  const memory::Snapshot& snapshot);
  Error DeleteLegacyFiles();
  // The account that owns the local memory; empty without one.
  Result<std::string> Account(const Context& ctx);

 private:
  std::string home_;
};

std::unique_ptr<Store> NewStore(std::string home);

}  // namespace quelt::memory
