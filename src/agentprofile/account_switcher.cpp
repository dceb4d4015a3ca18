/*
 * Turns requests on an account's profile switch into single passes of load, change and store. The
 * public methods differ in the AccountState method their lambda calls; Apply runs that lambda on a
 * copy of the loaded record and stores the copy under the loaded version. A refused transition
 * ends the pass before the write, and so does one that leaves the record as it was.
 */
#include "agentprofile/account_switcher.h"

#include <string>
#include <utility>

#include "base/json.h"

namespace quelt::agentprofile {

Result<AccountState> AccountSwitcher::Apply(const Context& ctx, std::string_view account,
                                            const Transition& op) {
  if (Error err = ctx.Err()) return err;
  QUELT_ASSIGN_OR_RETURN(StoredAccountState stored, store_.Load(ctx, account));
  // The transition works on a copy, so stored.State stays as loaded for the comparison below.
  AccountState next = stored.State;
  if (Error err = op(next, clock_.Now().UnixMilli())) return err;

  // A repeated request changes nothing; storing it would only move the version under others.
  auto before = json::Marshal(stored.State);
  auto after = json::Marshal(next);
  // If either side fails to marshal, equality is unproven and the call goes on to the store.
  if (before.ok() && after.ok() && *before == *after) return next;

  // Last look at the context before the write: a call cancelled during the load or the transition
  // leaves the record alone.
  if (Error err = ctx.Err()) return err;
  // The loaded version is the condition: if the record was loaded at 7 and another writer has
  // since made it 8, this write is a conflict.
  auto version = store_.Store(ctx, account, next, stored.Version);
  if (!version.ok()) return version.err();
  return next;
}

Result<AccountState> AccountSwitcher::Heartbeat(const Context& ctx, std::string_view account,
                                                std::string_view device_id,
                                                std::string_view instance, std::string_view profile,
                                                uint64_t revision, bool override_profile) {
  // Capturing by reference is enough, as Apply runs the lambda before it returns.
  return Apply(ctx, account, [&](AccountState& s, int64_t now) {
    return s.Heartbeat(device_id, instance, profile, revision, override_profile, now);
  });
}

Result<AccountState> AccountSwitcher::Begin(const Context& ctx, std::string_view account,
                                            std::string_view switch_id, std::string_view target,
                                            uint64_t revision) {
  return Apply(ctx, account, [&](AccountState& s, int64_t now) {
    return s.Begin(switch_id, target, revision, now);
  });
}

Result<AccountState> AccountSwitcher::Report(const Context& ctx, std::string_view account,
                                             std::string_view switch_id, std::string_view device_id,
                                             std::string_view instance, std::string_view phase,
                                             std::string_view failure) {
  return Apply(ctx, account, [&](AccountState& s, int64_t now) {
    return s.Report(switch_id, device_id, instance, phase, failure, now);
  });
}

Result<AccountState> AccountSwitcher::BeginCloud(const Context& ctx, std::string_view account,
                                                 std::string_view switch_id,
                                                 std::string_view target, uint64_t revision) {
  return Apply(ctx, account,
               [&](AccountState& s, int64_t) { return s.BeginCloud(switch_id, target, revision); });
}

Result<AccountState> AccountSwitcher::DetachDevices(const Context& ctx, std::string_view account) {
  // This transition cannot refuse; the empty Error tells Apply to go on.
  return Apply(ctx, account, [](AccountState& s, int64_t) {
    s.DetachDevices();
    return Error{};
  });
}

Result<AccountState> AccountSwitcher::Expire(const Context& ctx, std::string_view account) {
  return Apply(ctx, account, [](AccountState& s, int64_t now) {
    s.Expire(now);
    return Error{};
  });
}

}  // namespace quelt::agentprofile
