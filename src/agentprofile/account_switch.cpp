/*
 * Implements the account's profile switch as transitions on one record, from heartbeats through
 * preparing to a commit or an abort. The operations that can refuse run on a copy through Transact
 * and call small step functions that change that copy in place. Heartbeat, Begin and Report expire
 * an overdue switch before they look at its phase. The revision ties the parts together: commits
 * and aborts raise it, and a device must report the new value before it can join the next switch.
 * BeginCloud skips the preparing phase and needs no time.
 */
#include "agentprofile/account_switch.h"

#include <limits>
#include <utility>

namespace quelt::agentprofile {
namespace {

bool Preparing(const AccountState& s) { return s.Switch && s.Switch->Phase == kSwitchPreparing; }

// Needs a switch to be present. The revision grows although the profile stays, so after an abort
// at revision 3 live devices without an override must send a heartbeat with 4 before Begin accepts
// another switch.
void Abort(AccountState& s, std::string_view reason) {
  s.Switch->Phase = kSwitchAborted;
  s.Switch->Error = reason;
  s.Revision++;
}

// Step E: a preparing switch past its deadline is aborted.
void ExpireStep(AccountState& s, int64_t now) {
  if (Preparing(s) && now >= s.Switch->Deadline) Abort(s, kAbortTimeout);
}

// Step C: a preparing switch every participant has prepared commits.
void CommitIfPrepared(AccountState& s) {
  if (!Preparing(s)) return;
  for (const auto& [key, p] : s.Switch->Participants) {
    if (!p.Prepared) return;
  }
  s.Profile = s.Switch->Target;
  s.Revision++;
  s.Switch->Phase = kSwitchCommitted;
  // Marking the hosted service applied here leaves just the devices for Begin to wait for.
  auto cloud = s.Switch->Participants.find(std::string(kCloudParticipant));
  if (cloud != s.Switch->Participants.end()) cloud->second.Applied = true;
}

bool CloudOnly(const AccountSwitch& sw) {
  for (const auto& [key, p] : sw.Participants) {
    if (key != kCloudParticipant) return false;
  }
  return true;
}

void DetachDevicesStep(AccountState& s) {
  s.Devices.clear();
  if (s.Switch && !CloudOnly(*s.Switch)) s.Switch.reset();
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  // Testing against max - b avoids the overflow itself: with a at max - 5 and b at 10 the result
  // is max. The b > 0 test keeps max - b in range.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

// Runs op on a copy and keeps the result only when it succeeds, so a refusal changes nothing.
template <class Op>
Error Transact(AccountState& s, Op op) {
  // An expiry or a normalized profile made inside a refused operation is discarded with the copy.
  AccountState next = s;
  if (Error err = op(next)) return err;
  s = std::move(next);
  return {};
}

}  // namespace

bool AccountState::DeviceLive(const AccountDevice& device, int64_t now) {
  if (device.SeenAt >= now) return true;
  // Unsigned difference: exact for any pair of 64-bit times, with no signed overflow.
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(device.SeenAt);
  // An age of 44999 ms is live and 45000 is not.
  return age < static_cast<uint64_t>(AccountDeviceTTL.count());
}

void AccountState::Normalize() {
  if (Profile.empty()) Profile = "general";
}

void AccountState::Expire(int64_t now) { ExpireStep(*this, now); }

Error AccountState::Heartbeat(std::string_view device_id, std::string_view instance,
                              std::string_view profile, uint64_t revision, bool override_profile,
                              int64_t now) {
  return Transact(*this, [&](AccountState& s) -> Error {
    s.Normalize();
    // A device can't know a revision newer than the account's, so a larger one is refused; an
    // older one is accepted and recorded.
    if (device_id.empty() || instance.empty() || profile.empty() ||
        (!override_profile && !ValidAccountProfile(profile)) || revision > s.Revision) {
      return ErrAccountProfileConflict;
    }
    // Expiry comes before the instance check, so a device that restarts after the deadline finds
    // the switch aborted by the time-out.
    ExpireStep(s, now);
    // The qualifier is needed: inside a member function a plain Normalize would find the member,
    // which takes no argument.
    const Name reported = agentprofile::Normalize(profile);
    if (s.Switch) {
      auto it = s.Switch->Participants.find(std::string(device_id));
      if (it != s.Switch->Participants.end()) {
        const bool preparing = Preparing(s);
        // An override counts like a restart: the participant that began the switch no longer
        // follows it.
        if ((it->second.Instance != instance || override_profile) && preparing) {
          Abort(s, kAbortExecutorRestarted);
        } else if (!override_profile && !preparing && reported == s.Profile &&
                   revision == s.Revision) {
          // The instance isn't compared here, so a device that restarted after the commit can
          // still settle its part, while Report would refuse its new instance.
          it->second.Applied = true;
        }
      }
    }
    s.Devices[std::string(device_id)] = AccountDevice{
        .Instance = std::string(instance),
        .SeenAt = now,
        .Revision = revision,
        .Profile = reported,
        .Override = override_profile,
    };
    return {};
  });
}

Error AccountState::Begin(std::string_view switch_id, std::string_view target, uint64_t revision,
                          int64_t now) {
  return Transact(*this, [&](AccountState& s) -> Error {
    s.Normalize();
    ExpireStep(s, now);
    if (switch_id.empty() || !ValidAccountProfile(target)) return ErrAccountProfileConflict;
    const Name wanted = agentprofile::Normalize(target);
    if (s.Switch) {
      const AccountSwitch& sw = *s.Switch;
      // Repeats are recognised before the revision check, because a switch from 3 that has
      // committed or aborted has already moved the account to 4.
      if (sw.ID == switch_id) {
        // A repeated request, whatever became of the switch since.
        if (sw.Target == wanted && sw.BaseRevision == revision) return Error{};
        return ErrAccountProfileConflict;
      }
      if (sw.Phase == kSwitchPreparing) return ErrAccountProfilePending;
      for (const auto& [key, p] : sw.Participants) {
        if (p.Applied) continue;
        auto dev = s.Devices.find(key);
        if (dev != s.Devices.end() && !dev->second.Override && DeviceLive(dev->second, now)) {
          return ErrAccountProfilePending;
        }
      }
    }
    if (revision != s.Revision) return ErrAccountProfileConflict;

    AccountSwitch next{
        .ID = std::string(switch_id),
        .Target = wanted,
        .BaseRevision = revision,
        .Deadline = SaturatingAdd(now, AccountSwitchTimeout.count()),
        .Phase = std::string(kSwitchPreparing),
    };
    for (const auto& [id, dev] : s.Devices) {
      if (dev.Override || !DeviceLive(dev, now)) continue;
      // A live device that still shows an old profile or revision blocks the switch until its next
      // heartbeat, even if it reported applied.
      if (dev.Profile != s.Profile || dev.Revision != s.Revision) return ErrAccountProfilePending;
      next.Participants[id] = AccountParticipant{.Instance = dev.Instance};
    }
    next.Participants[std::string(kCloudParticipant)] =
        AccountParticipant{.Instance = std::string(kCloudParticipant), .Prepared = true};
    s.Switch = std::move(next);
    CommitIfPrepared(s);
    return {};
  });
}

Error AccountState::Report(std::string_view switch_id, std::string_view device_id,
                           std::string_view instance, std::string_view phase,
                           std::string_view failure, int64_t now) {
  return Transact(*this, [&](AccountState& s) -> Error {
    ExpireStep(s, now);
    if (!s.Switch || s.Switch->ID != switch_id) return ErrAccountProfileConflict;
    auto it = s.Switch->Participants.find(std::string(device_id));
    if (it == s.Switch->Participants.end() || it->second.Instance != instance) {
      return ErrAccountProfileConflict;
    }
    const bool preparing = Preparing(s);
    if (phase == kReportApplied) {
      if (preparing) return ErrAccountProfilePending;
      it->second.Applied = true;
    } else if (phase == kReportPrepared) {
      if (preparing) it->second.Prepared = true;
    } else if (phase == kReportRejected) {
      // A rejection that arrives after the switch is settled is accepted without effect, so the
      // first abort reason stays.
      if (preparing) Abort(s, failure.empty() ? kAbortFailed : failure);
    } else {
      return ErrAccountProfileConflict;
    }
    CommitIfPrepared(s);
    return {};
  });
}

Error AccountState::BeginCloud(std::string_view switch_id, std::string_view target,
                               uint64_t revision) {
  return Transact(*this, [&](AccountState& s) -> Error {
    // Detaching first drops a switch that involved devices, so an equal id below can match just a
    // cloud-only one.
    DetachDevicesStep(s);
    if (switch_id.empty() || !ValidAccountProfile(target)) return ErrAccountProfileConflict;
    const Name wanted = agentprofile::Normalize(target);
    if (s.Switch && s.Switch->ID == switch_id) {
      if (s.Switch->Target == wanted && s.Switch->BaseRevision == revision) return Error{};
      return ErrAccountProfileConflict;
    }
    if (revision != s.Revision) return ErrAccountProfileConflict;
    s.Profile = wanted;
    s.Revision++;
    AccountSwitch sw{
        .ID = std::string(switch_id),
        .Target = wanted,
        .BaseRevision = revision,
        .Deadline = 0,
        .Phase = std::string(kSwitchCommitted),
    };
    sw.Participants[std::string(kCloudParticipant)] = AccountParticipant{
        .Instance = std::string(kCloudParticipant), .Prepared = true, .Applied = true};
    s.Switch = std::move(sw);
    return {};
  });
}

void AccountState::DetachDevices() { DetachDevicesStep(*this); }

// The JSON codecs of the records in "agentprofile/account_switch.h", compiled once here.
QUELT_JSON_INSTANTIATE(AccountDevice);
QUELT_JSON_INSTANTIATE(AccountParticipant);
QUELT_JSON_INSTANTIATE(AccountSwitch);
QUELT_JSON_INSTANTIATE(AccountState);

}  // namespace quelt::agentprofile
