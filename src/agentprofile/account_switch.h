// The account-wide agent profile: one profile for every runtime that works for a signed-in
// account (the hosted service and each desktop device), changed by a small two-phase switch.
//
// A switch starts "preparing" with one participant per live device plus the hosted service; when
// every participant has prepared, the account's profile changes ("committed") and the devices then
// report that they run it ("applied"). A rejection, a restarted device or the time-out aborts it.
//
// `AccountState` holds no lock and does no I/O: each operation is a state transition on the record
// it is given. A refused operation leaves the record exactly as it was, so its owner may store the
// record after any successful call and drop it after any failed one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agentprofile/profile.h"
#include "base/error.h"
#include "base/json.h"

namespace quelt::agentprofile {

// A device not heard from for this long stops taking part in switches.
inline constexpr std::chrono::milliseconds AccountDeviceTTL{45'000};
// A switch not prepared by every participant within this long is aborted.
inline constexpr std::chrono::milliseconds AccountSwitchTimeout{120'000};

// Phases of a switch.
inline constexpr std::string_view kSwitchPreparing = "preparing";
inline constexpr std::string_view kSwitchCommitted = "committed";
inline constexpr std::string_view kSwitchAborted = "aborted";

// Answers a participant reports.
inline constexpr std::string_view kReportPrepared = "prepared";
inline constexpr std::string_view kReportRejected = "rejected";
inline constexpr std::string_view kReportApplied = "applied";

// The participant key and instance of the hosted service.
inline constexpr std::string_view kCloudParticipant = "cloud";

// Why a switch was aborted (besides a rejecting participant's own text).
inline constexpr std::string_view kAbortTimeout = "agent_profile_switch_timeout";
inline constexpr std::string_view kAbortExecutorRestarted = "agent_profile_executor_restarted";
inline constexpr std::string_view kAbortFailed = "agent_profile_switch_failed";

// The last heartbeat of a device.
struct AccountDevice {
  std::string Instance;  // runtime instance id; changes when the device's runtime restarts
  int64_t SeenAt = 0;    // epoch milliseconds
  uint64_t Revision = 0;
  agentprofile::Name Profile;
  // The device runs a profile of its own choice and takes no part in account switches.
  bool Override = false;
};
QUELT_JSON_RECORD(AccountDevice, (Instance, "instance"), (SeenAt, "seen_at"),
                  (Revision, "revision"), (Profile, "profile"), (Override, "override", kOmitEmpty));
QUELT_JSON_EXTERN(AccountDevice);

struct AccountParticipant {
  std::string Instance;  // the device's instance when the switch began ("cloud" for the cloud)
  bool Prepared = false;
  bool Applied = false;
};
QUELT_JSON_RECORD(AccountParticipant, (Instance, "instance"), (Prepared, "prepared"),
                  (Applied, "applied"));
QUELT_JSON_EXTERN(AccountParticipant);

struct AccountSwitch {
  std::string ID;
  agentprofile::Name Target;
  uint64_t BaseRevision = 0;
  int64_t Deadline = 0;  // epoch milliseconds; 0 for a cloud-only switch
  std::string Phase;
  std::string Error;                                       // why the switch was aborted
  std::map<std::string, AccountParticipant> Participants;  // device ids and "cloud"
};
QUELT_JSON_RECORD(AccountSwitch, (ID, "id"), (Target, "target"), (BaseRevision, "base_revision"),
                  (Deadline, "deadline"), (Phase, "phase"), (Error, "error", kOmitEmpty),
                  (Participants, "participants"));
QUELT_JSON_EXTERN(AccountSwitch);

// The account's profile and its latest switch. `now` is epoch milliseconds throughout; owners take
// it from their `Clock`.
struct AccountState {
  agentprofile::Name Profile;
  // Grows by 1 on every committed profile change and on every abort.
  uint64_t Revision = 0;
  std::map<std::string, AccountDevice> Devices;
  std::optional<AccountSwitch> Switch;  // the latest switch, whatever its phase

  // An empty profile becomes "general".
  void Normalize();
  // Aborts a preparing switch whose deadline has passed.
  void Expire(int64_t now);
  // Records a device's heartbeat; may abort or settle the switch it takes part in.
  quelt::Error Heartbeat(std::string_view device_id, std::string_view instance,
                         std::string_view profile, uint64_t revision, bool override_profile,
                         int64_t now);
  // Starts a switch to target from revision; commits at once when no device is live.
  quelt::Error Begin(std::string_view switch_id, std::string_view target, uint64_t revision,
                     int64_t now);
  // A participant's answer: phase is "prepared", "rejected" or "applied".
  quelt::Error Report(std::string_view switch_id, std::string_view device_id,
                      std::string_view instance, std::string_view phase, std::string_view failure,
                      int64_t now);
  // A switch decided by the hosted service alone: forgets the devices and commits at once.
  quelt::Error BeginCloud(std::string_view switch_id, std::string_view target, uint64_t revision);
  // Forgets all devices, and the switch unless only the hosted service takes part in it.
  void DetachDevices();

  // True when the device was heard from less than AccountDeviceTTL before now (or in the future).
  static bool DeviceLive(const AccountDevice& device, int64_t now);
};
QUELT_JSON_RECORD(AccountState, (Profile, "profile"), (Revision, "revision"),
                  (Devices, "devices", kOmitEmpty), (Switch, "switch", kOmitEmpty));
QUELT_JSON_EXTERN(AccountState);

}  // namespace quelt::agentprofile
