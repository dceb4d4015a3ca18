// The owner of accounts' profile switch records: each call loads the record, applies one
// transition at the clock's current time and stores the result under the version it loaded, so
// concurrent changes to one account never overwrite each other.
//
// A call never retries. A store that cannot tell whether its write happened answers an error
// matching ErrAccountStateCommitUnknown, and the call hands it back as it is: the caller reports
// the outcome as unknown and reloads before deciding anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "agentprofile/account_switch.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::agentprofile {

// A stored write whose outcome cannot be confirmed; never retried by the code that met it.
inline const Error ErrAccountStateCommitUnknown = NewError("commit_unknown");

// One account's record as stored, with the store's version of it.
struct StoredAccountState {
  AccountState State;
  uint64_t Version = 0;  // 0 when nothing is stored yet
};

// Where account records live; implemented by the hosted service's storage.
class AccountStateStore {
 public:
  virtual ~AccountStateStore() = default;
  // The account's record; an empty record at version 0 when none is stored.
  virtual Result<StoredAccountState> Load(const Context& ctx, std::string_view account) = 0;
  // Stores state when the stored version is still `version` and answers the new version.
  // ErrAccountProfileConflict when another writer stored first (nothing written); an error
  // matching ErrAccountStateCommitUnknown when the write may or may not have happened.
  virtual Result<uint64_t> Store(const Context& ctx, std::string_view account,
                                 const AccountState& state, uint64_t version) = 0;
};

// Serialises the transitions of `AccountState` through a store. Each call answers the record as
// stored after it; on any error the stored record is unchanged unless the error matches
// ErrAccountStateCommitUnknown.
class AccountSwitcher {
 public:
  // Both must outlive the switcher.
  AccountSwitcher(AccountStateStore& store, const Clock& clock) : store_(store), clock_(clock) {}

  Result<AccountState> Heartbeat(const Context& ctx, std::string_view account,
                                 std::string_view device_id, std::string_view instance,
                                 std::string_view profile, uint64_t revision,
                                 bool override_profile);
  Result<AccountState> Begin(const Context& ctx, std::string_view account,
                             std::string_view switch_id, std::string_view target,
                             uint64_t revision);
  Result<AccountState> Report(const Context& ctx, std::string_view account,
                              std::string_view switch_id, std::string_view device_id,
                              std::string_view instance, std::string_view phase,
                              std::string_view failure);
  Result<AccountState> BeginCloud(const Context& ctx, std::string_view account,
                                  std::string_view switch_id, std::string_view target,
                                  uint64_t revision);
  Result<AccountState> DetachDevices(const Context& ctx, std::string_view account);
  // Stores the time-out of a preparing switch whose deadline has passed.
  Result<AccountState> Expire(const Context& ctx, std::string_view account);

 private:
  using Transition = std::function<Error(AccountState&, int64_t now)>;
  Result<AccountState> Apply(const Context& ctx, std::string_view account, const Transition& op);

  AccountStateStore& store_;
  const Clock& clock_;
};

}  // namespace quelt::agentprofile
