/*
 * Exercises the account record through its public operations and its JSON form. Three fixtures
 * build on one another: two live devices, then a switch preparing, then that switch committed with
 * the devices not yet applied. The larger tables start from a copy of a fixture, run one operation
 * and compare phase, error and revision, or the whole record as JSON where nothing may change.
 * Times are offsets from a fixed kNow, which makes the edges of the device lifetime and the switch
 * deadline exact to the millisecond.
 */
#include "agentprofile/account_switch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::agentprofile {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kTTL = AccountDeviceTTL.count();
constexpr int64_t kTimeout = AccountSwitchTimeout.count();

// Serves to compare whole records, since equal text means equal serialized members. A failed
// Marshal is reported as a test failure and yields an empty string.
std::string JSON(const AccountState& s) {
  auto out = json::Marshal(s);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : "";
}

// An account at "general", revision 3, with live devices "a" and "b" at that profile.
AccountState TwoDevices() {
  AccountState s;
  s.Profile = "general";
  s.Revision = 3;
  // EXPECT is used in the fixtures because the ASSERT macros return without a value and so can't
  // stand in a function with a result. An Error converts to true on failure, so EXPECT_FALSE means
  // success.
  EXPECT_FALSE(s.Heartbeat("a", "ia", "general", 3, false, kNow));
  EXPECT_FALSE(s.Heartbeat("b", "ib", "general", 3, false, kNow));
  return s;
}

// TwoDevices with switch "s1" to bioinformatics preparing since kNow.
AccountState Preparing() {
  AccountState s = TwoDevices();
  // Both devices sit at general and revision 3, as Begin demands, and join as participants beside
  // the hosted service, which starts out prepared.
  EXPECT_FALSE(s.Begin("s1", "bioinformatics", 3, kNow));
  EXPECT_EQ(s.Switch->Phase, kSwitchPreparing);
  return s;
}

// Preparing, then both devices prepared: committed at revision 4.
AccountState Committed() {
  AccountState s = Preparing();
  EXPECT_FALSE(s.Report("s1", "a", "ia", "prepared", "", kNow + 1));
  // The second answer completes the set and commits. The stored heartbeats still show general at
  // 3, so both devices count as behind until they send another.
  EXPECT_FALSE(s.Report("s1", "b", "ib", "prepared", "", kNow + 1));
  EXPECT_EQ(s.Switch->Phase, kSwitchCommitted);
  return s;
}

TEST(AccountStateJSON, MembersInOrderAndEmptyOnesLeftOut) {
  AccountState s;
  s.Normalize();
  // Devices and the switch are absent from the text because they are empty, while a revision of 0
  // is written.
  EXPECT_EQ(JSON(s), R"({"profile":"general","revision":0})");

  s = Preparing();
  // Override and Error are left out when empty, so both are set by hand to show up once; device b
  // keeps the default and shows no override member.
  s.Devices.at("a").Override = true;
  s.Switch->Error = "x";
  EXPECT_EQ(
      JSON(s),
      R"({"profile":"general","revision":3,"devices":{)"
      R"("a":{"instance":"ia","seen_at":1700000000000,"revision":3,"profile":"general","override":true},)"
      R"("b":{"instance":"ib","seen_at":1700000000000,"revision":3,"profile":"general"}},)"
      R"("switch":{"id":"s1","target":"bioinformatics","base_revision":3,"deadline":1700000120000,)"
      R"("phase":"preparing","error":"x","participants":{)"
      R"("a":{"instance":"ia","prepared":false,"applied":false},)"
      R"("b":{"instance":"ib","prepared":false,"applied":false},)"
      R"("cloud":{"instance":"cloud","prepared":true,"applied":false}}}})");

  AccountState back;
  ASSERT_FALSE(json::Unmarshal(JSON(s), &back));
  EXPECT_EQ(JSON(back), JSON(s));
}

TEST(AccountStateBegin, WithoutLiveDevicesCommitsAtOnce) {
  AccountState s;
  // The record starts with an empty profile, and the capital letter in the target shows that names
  // are normalized before they are stored.
  ASSERT_FALSE(s.Begin("s1", "Bioinformatics", 0, kNow));
  EXPECT_EQ(s.Profile, "bioinformatics");
  EXPECT_EQ(s.Revision, 1u);
  EXPECT_EQ(s.Switch->Phase, kSwitchCommitted);
  EXPECT_TRUE(s.Switch->Participants.at("cloud").Applied);
  // The deadline is filled in before the commit and stays in the record: kNow plus 120000.
  EXPECT_EQ(s.Switch->Deadline, kNow + kTimeout);
}

TEST(AccountStateBegin, DeviceLivenessAtTheTTLEdge) {
  struct Case {
    int64_t seen_ago;
    bool participant;
  };
  // A device seen 45000 ms ago is out and one seen 44999 ms ago is in; the negative value puts the
  // heartbeat 5000 ms after kNow, which counts as live.
  for (const Case& c : std::vector<Case>{
           {kTTL, false}, {kTTL - 1, true}, {0, true}, {-5'000, true}, {kTTL + 1, false}}) {
    SCOPED_TRACE(c.seen_ago);
    AccountState s;
    s.Normalize();
    ASSERT_FALSE(s.Heartbeat("d", "i", "general", 0, false, kNow - c.seen_ago));
    ASSERT_FALSE(s.Begin("s1", "bioinformatics", 0, kNow));
    EXPECT_EQ(s.Switch->Participants.contains("d"), c.participant);
    EXPECT_EQ(s.Switch->Phase, c.participant ? kSwitchPreparing : kSwitchCommitted);
  }
}

TEST(AccountStateBegin, Refusals) {
  struct Case {
    std::string name;
    AccountState state;
    std::string id, target;
    uint64_t revision;
    int64_t now;
    Error want;
  };
  AccountState override_device = TwoDevices();
  ASSERT_FALSE(override_device.Heartbeat("a", "ia", "bioinformatics-beta", 3, true, kNow));
  AccountState lagging = TwoDevices();
  ASSERT_FALSE(lagging.Heartbeat("b", "ib", "general", 2, false, kNow));
  // The rejection raises the revision to 4 while both devices last reported 3 and neither has
  // applied, so a new switch must wait even with the right revision.
  AccountState aborted = Preparing();
  ASSERT_FALSE(aborted.Report("s1", "a", "ia", "rejected", "", kNow));  // revision 4

  // The two rows with a repeated id are conflicts, although a switch is still preparing, because
  // the id is matched before the pending test.
  const std::vector<Case> cases = {
      {"empty id", TwoDevices(), "", "general", 3, kNow, ErrAccountProfileConflict},
      {"beta target", TwoDevices(), "s1", "bioinformatics-beta", 3, kNow,
       ErrAccountProfileConflict},
      {"unknown target", TwoDevices(), "s1", "chemistry", 3, kNow, ErrAccountProfileConflict},
      {"stale revision", TwoDevices(), "s1", "general", 2, kNow, ErrAccountProfileConflict},
      {"future revision", TwoDevices(), "s1", "general", 4, kNow, ErrAccountProfileConflict},
      {"same id, other target", Preparing(), "s1", "general", 3, kNow, ErrAccountProfileConflict},
      {"same id, other revision", Preparing(), "s1", "bioinformatics", 4, kNow,
       ErrAccountProfileConflict},
      {"another switch preparing", Preparing(), "s2", "general", 3, kNow, ErrAccountProfilePending},
      {"previous switch not applied by a live device", Committed(), "s2", "general", 4, kNow,
       ErrAccountProfilePending},
      {"live device behind the revision", lagging, "s1", "bioinformatics", 3, kNow,
       ErrAccountProfilePending},
      {"aborted switch not yet settled", aborted, "s2", "bioinformatics", 4, kNow + 1,
       ErrAccountProfilePending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState s = c.state;
    const std::string before = JSON(s);
    EXPECT_EQ(s.Begin(c.id, c.target, c.revision, c.now), c.want);
    EXPECT_EQ(JSON(s), before) << "a refused switch must leave the record unchanged";
  }

  // A device in override takes no part, whatever it runs.
  ASSERT_FALSE(override_device.Begin("s1", "bioinformatics", 3, kNow));
  EXPECT_FALSE(override_device.Switch->Participants.contains("a"));
  EXPECT_TRUE(override_device.Switch->Participants.contains("b"));
}

TEST(AccountStateBegin, RepeatedRequestSucceedsWithoutChangeInEveryPhase) {
  AccountState aborted = Preparing();
  aborted.Expire(kNow + kTimeout);
  // The loop takes copies because the elements of an initializer list are const and Begin works on
  // a mutable record. The committed and aborted records are at revision 4, yet the request from 3
  // succeeds as a repeat.
  for (AccountState s : {Preparing(), Committed(), aborted}) {
    SCOPED_TRACE(s.Switch->Phase);
    const std::string before = JSON(s);
    EXPECT_FALSE(s.Begin("s1", "bioinformatics", 3, kNow + 2));
    EXPECT_EQ(JSON(s), before);
  }
}

TEST(AccountStateBegin, SettledPreviousSwitchAllowsTheNext) {
  AccountState s = Committed();
  // Report marks the participant applied but leaves the device's stored heartbeat alone; that
  // difference decides the second attempt to begin s2 below.
  ASSERT_FALSE(s.Report("s1", "a", "ia", "applied", "", kNow + 2));
  EXPECT_EQ(s.Begin("s2", "general", 4, kNow + 2), ErrAccountProfilePending)
      << "b is live and has not applied yet";
  // "b" applies through its heartbeat at the new profile and revision.
  ASSERT_FALSE(s.Heartbeat("b", "ib", "bioinformatics", 4, false, kNow + 2));
  EXPECT_TRUE(s.Switch->Participants.at("b").Applied);
  EXPECT_EQ(s.Begin("s2", "general", 4, kNow + 2), ErrAccountProfilePending)
      << "a applied but its last heartbeat still shows the old profile";
  ASSERT_FALSE(s.Heartbeat("a", "ia", "bioinformatics", 4, false, kNow + 2));
  ASSERT_FALSE(s.Begin("s2", "general", 4, kNow + 3));
  EXPECT_EQ(s.Switch->ID, "s2");
  EXPECT_EQ(s.Switch->Phase, kSwitchPreparing);

  // Participants whose devices went quiet or were forgotten hold nothing up.
  AccountState quiet = Committed();
  // Both heartbeats are exactly 45000 ms old here, so the devices neither hold up the new switch
  // nor join it, and it commits with the hosted service alone.
  ASSERT_FALSE(quiet.Begin("s2", "general", 4, kNow + kTTL));
  EXPECT_EQ(quiet.Switch->Phase, kSwitchCommitted);

  AccountState forgotten = Committed();
  ASSERT_FALSE(forgotten.Heartbeat("a", "ia", "bioinformatics", 4, false, kNow + 2));
  // With its record gone, b can't be found among the devices, so its missing applied mark no
  // longer counts. Device a had to catch up first.
  forgotten.Devices.erase("b");
  ASSERT_FALSE(forgotten.Begin("s2", "general", 4, kNow + 3));
  EXPECT_EQ(forgotten.Switch->ID, "s2");
}

TEST(AccountStateExpire, DeadlineAbortsThroughEveryOperation) {
  struct Case {
    std::string name;
    std::function<Error(AccountState&, int64_t)> op;
  };
  // The operations are chosen to succeed on both sides of the deadline, so a change of phase can
  // come from expiry alone. Device c is no participant, and revision 3 stays acceptable after the
  // abort raises the account to 4.
  const std::vector<Case> cases = {
      {"Expire",
       [](AccountState& s, int64_t now) {
         s.Expire(now);
         return Error{};
       }},
      {"Heartbeat", [](AccountState& s,
                       int64_t now) { return s.Heartbeat("c", "ic", "general", 3, false, now); }},
      {"Begin with the same request",
       [](AccountState& s, int64_t now) { return s.Begin("s1", "bioinformatics", 3, now); }},
      {"Report prepared",
       [](AccountState& s, int64_t now) { return s.Report("s1", "a", "ia", "prepared", "", now); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState early = Preparing();
    ASSERT_FALSE(c.op(early, kNow + kTimeout - 1));
    EXPECT_EQ(early.Switch->Phase, kSwitchPreparing);
    EXPECT_EQ(early.Revision, 3u);

    AccountState s = Preparing();
    ASSERT_FALSE(c.op(s, kNow + kTimeout));
    EXPECT_EQ(s.Switch->Phase, kSwitchAborted);
    EXPECT_EQ(s.Switch->Error, kAbortTimeout);
    EXPECT_EQ(s.Revision, 4u);
    EXPECT_EQ(s.Profile, "general");
  }
}

TEST(AccountStateHeartbeat, Validation) {
  struct Case {
    std::string name, device, instance, profile;
    uint64_t revision;
    bool override_profile;
    Error want;
  };
  // Override lifts the check of the profile name but not the one for an empty name, as the beta
  // and empty profile rows show. A revision may be behind the account's 3 but not ahead.
  const std::vector<Case> cases = {
      {"plain", "d", "i", "general", 3, false, Error{}},
      {"older revision", "d", "i", "general", 1, false, Error{}},
      {"beta with override", "d", "i", "bioinformatics-beta", 3, true, Error{}},
      {"beta without override", "d", "i", "bioinformatics-beta", 3, false,
       ErrAccountProfileConflict},
      {"unknown profile", "d", "i", "chemistry", 3, false, ErrAccountProfileConflict},
      {"empty device", "", "i", "general", 3, false, ErrAccountProfileConflict},
      {"empty instance", "d", "", "general", 3, false, ErrAccountProfileConflict},
      {"empty profile", "d", "i", "", 3, true, ErrAccountProfileConflict},
      {"future revision", "d", "i", "general", 4, false, ErrAccountProfileConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The profile starts empty, so a refused call must leave it so and an accepted one turns it
    // into general.
    AccountState s;
    s.Revision = 3;
    EXPECT_EQ(s.Heartbeat(c.device, c.instance, c.profile, c.revision, c.override_profile, kNow),
              c.want);
    if (c.want) {
      EXPECT_EQ(JSON(s), R"({"profile":"","revision":3})") << "refused: nothing changes";
    } else {
      const AccountDevice& d = s.Devices.at(c.device);
      EXPECT_EQ(d.SeenAt, kNow);
      EXPECT_EQ(d.Profile, c.profile);
      EXPECT_EQ(d.Revision, c.revision);
      EXPECT_EQ(d.Override, c.override_profile);
      EXPECT_EQ(s.Profile, "general");
    }
  }
}

TEST(AccountStateHeartbeat, ParticipantEffects) {
  struct Case {
    std::string name;
    AccountState state;
    std::string instance, profile;
    uint64_t revision;
    bool override_profile;
    std::string_view want_phase;
    std::string want_error;
    bool want_applied;
  };
  // While the switch is preparing, a new instance or an override aborts it. Once committed, the
  // instance no longer matters: applied is set when the profile and revision match the account's
  // and no override is on.
  const std::vector<Case> cases = {
      {"same instance while preparing", Preparing(), "ia", "general", 3, false, kSwitchPreparing,
       "", false},
      {"new instance while preparing", Preparing(), "ia2", "general", 3, false, kSwitchAborted,
       std::string(kAbortExecutorRestarted), false},
      {"override while preparing", Preparing(), "ia", "bioinformatics-beta", 3, true,
       kSwitchAborted, std::string(kAbortExecutorRestarted), false},
      {"committed, at new profile and revision", Committed(), "ia", "bioinformatics", 4, false,
       kSwitchCommitted, "", true},
      {"committed, restarted at new profile", Committed(), "ia2", "bioinformatics", 4, false,
       kSwitchCommitted, "", true},
      {"committed, old revision", Committed(), "ia", "bioinformatics", 3, false, kSwitchCommitted,
       "", false},
      {"committed, old profile", Committed(), "ia", "general", 4, false, kSwitchCommitted, "",
       false},
      {"committed, override", Committed(), "ia", "bioinformatics", 4, true, kSwitchCommitted, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState s = c.state;
    const uint64_t revision = s.Revision;
    ASSERT_FALSE(
        s.Heartbeat("a", c.instance, c.profile, c.revision, c.override_profile, kNow + 10));
    EXPECT_EQ(s.Switch->Phase, c.want_phase);
    EXPECT_EQ(s.Switch->Error, c.want_error);
    EXPECT_EQ(s.Switch->Participants.at("a").Applied, c.want_applied);
    // An abort takes the revision from 3 to 4; a heartbeat that settles a committed switch leaves
    // it at 4.
    EXPECT_EQ(s.Revision, revision + (c.want_phase == kSwitchAborted ? 1 : 0));
    EXPECT_EQ(s.Devices.at("a").Instance, c.instance);
  }
}

TEST(AccountStateReport, Transitions) {
  struct Case {
    std::string name;
    AccountState state;
    std::string id, device, instance, phase, failure;
    Error want;
    std::string_view want_phase;
    std::string want_error;
  };
  // Answers that come after the commit succeed without moving the phase, and applied is refused as
  // pending while the switch is preparing, so a caller can tell too early from wrong.
  const std::vector<Case> cases = {
      {"prepared", Preparing(), "s1", "a", "ia", "prepared", "", Error{}, kSwitchPreparing, ""},
      {"rejected with text", Preparing(), "s1", "a", "ia", "rejected", "disk full", Error{},
       kSwitchAborted, "disk full"},
      {"rejected without text", Preparing(), "s1", "a", "ia", "rejected", "", Error{},
       kSwitchAborted, std::string(kAbortFailed)},
      {"applied while preparing", Preparing(), "s1", "a", "ia", "applied", "",
       ErrAccountProfilePending, kSwitchPreparing, ""},
      {"unknown phase", Preparing(), "s1", "a", "ia", "done", "", ErrAccountProfileConflict,
       kSwitchPreparing, ""},
      {"foreign switch id", Preparing(), "s2", "a", "ia", "prepared", "", ErrAccountProfileConflict,
       kSwitchPreparing, ""},
      {"not a participant", Preparing(), "s1", "z", "iz", "prepared", "", ErrAccountProfileConflict,
       kSwitchPreparing, ""},
      {"instance mismatch", Preparing(), "s1", "a", "ia2", "prepared", "",
       ErrAccountProfileConflict, kSwitchPreparing, ""},
      {"no switch", TwoDevices(), "s1", "a", "ia", "prepared", "", ErrAccountProfileConflict, "",
       ""},
      {"prepared after commit", Committed(), "s1", "a", "ia", "prepared", "", Error{},
       kSwitchCommitted, ""},
      {"rejected after commit", Committed(), "s1", "a", "ia", "rejected", "late", Error{},
       kSwitchCommitted, ""},
      {"applied after commit", Committed(), "s1", "a", "ia", "applied", "", Error{},
       kSwitchCommitted, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountState s = c.state;
    const std::string before = JSON(s);
    const uint64_t revision = s.Revision;
    EXPECT_EQ(s.Report(c.id, c.device, c.instance, c.phase, c.failure, kNow + 1), c.want);
    if (c.want) {
      EXPECT_EQ(JSON(s), before);
    }
    if (!s.Switch) {
      EXPECT_TRUE(c.want_phase.empty());
      continue;
    }
    EXPECT_EQ(s.Switch->Phase, c.want_phase);
    EXPECT_EQ(s.Switch->Error, c.want_error);
    EXPECT_EQ(s.Revision, revision + (c.want_phase == kSwitchAborted ? 1 : 0));
  }
}

TEST(AccountStateReport, SecondRejectionChangesNothing) {
  AccountState s = Preparing();
  ASSERT_FALSE(s.Report("s1", "a", "ia", "rejected", "", kNow + 1));
  EXPECT_EQ(s.Switch->Error, kAbortFailed);
  const std::string after_first = JSON(s);
  // The switch is already aborted, so b's answer succeeds but neither replaces the reason nor
  // raises the revision a second time.
  EXPECT_FALSE(s.Report("s1", "b", "ib", "rejected", "other", kNow + 2));
  EXPECT_EQ(JSON(s), after_first);
}

TEST(AccountStateReport, LastPreparedCommitsAndAppliesCloudOnly) {
  AccountState s = Preparing();
  ASSERT_FALSE(s.Report("s1", "a", "ia", "prepared", "", kNow + 1));
  EXPECT_EQ(s.Profile, "general");
  ASSERT_FALSE(s.Report("s1", "b", "ib", "prepared", "", kNow + 2));
  EXPECT_EQ(s.Profile, "bioinformatics");
  EXPECT_EQ(s.Revision, 4u);
  EXPECT_TRUE(s.Switch->Participants.at("cloud").Applied);
  // Applied stays false for the devices, because having prepared doesn't yet show that they run
  // the new profile.
  EXPECT_FALSE(s.Switch->Participants.at("a").Applied);
  EXPECT_FALSE(s.Switch->Participants.at("b").Applied);
}

TEST(AccountStateBeginCloud, DropsDeviceSwitchesAndCommits) {
  AccountState s = Preparing();
  // The preparing switch s1 and both devices are dropped without an abort, so the revision goes
  // from 3 straight to 4 and base 3 is right.
  ASSERT_FALSE(s.BeginCloud("c1", "bioinformatics", 3));
  EXPECT_TRUE(s.Devices.empty());
  EXPECT_EQ(s.Profile, "bioinformatics");
  EXPECT_EQ(s.Revision, 4u);
  EXPECT_EQ(JSON(s),
            R"({"profile":"bioinformatics","revision":4,"switch":{"id":"c1",)"
            R"("target":"bioinformatics","base_revision":3,"deadline":0,"phase":"committed",)"
            R"("participants":{"cloud":{"instance":"cloud","prepared":true,"applied":true}}}})");

  const std::string committed = JSON(s);
  // The account is at 4 now, but the repeat names the base 3 it was first sent with and is
  // recognised by its id.
  EXPECT_FALSE(s.BeginCloud("c1", "bioinformatics", 3)) << "repeated request";
  EXPECT_EQ(JSON(s), committed);

  struct Case {
    std::string name, id, target;
    uint64_t revision;
  };
  // After c1 the account is at 4, so the rows giving 4 fail for their id, target or differing
  // base, and the row c2 with 3 fails for its revision.
  for (const Case& c : std::vector<Case>{{"same id, other target", "c1", "general", 3},
                                         {"same id, other revision", "c1", "bioinformatics", 4},
                                         {"stale revision", "c2", "general", 3},
                                         {"empty id", "", "general", 4},
                                         {"beta target", "c2", "bioinformatics-beta", 4}}) {
    SCOPED_TRACE(c.name);
    AccountState t = Preparing();
    ASSERT_FALSE(t.BeginCloud("c1", "bioinformatics", 3));
    const std::string before = JSON(t);
    EXPECT_EQ(t.BeginCloud(c.id, c.target, c.revision), ErrAccountProfileConflict);
    EXPECT_EQ(JSON(t), before);
  }

  // A refused cloud switch does not forget the devices either.
  AccountState t = Preparing();
  const std::string before = JSON(t);
  // Devices are cleared on the copy before revision 9 is compared with 3; the refusal throws the
  // copy away, so the record keeps them.
  EXPECT_EQ(t.BeginCloud("c1", "general", 9), ErrAccountProfileConflict);
  EXPECT_EQ(JSON(t), before);

  ASSERT_FALSE(s.BeginCloud("c2", "general", 4));
  EXPECT_EQ(s.Switch->ID, "c2");
  EXPECT_EQ(s.Revision, 5u);
}

TEST(AccountStateDetachDevices, KeepsOnlyCloudOnlySwitches) {
  // This switch has a and b among its participants, so it goes together with the devices.
  AccountState device_switch = Committed();
  device_switch.DetachDevices();
  EXPECT_TRUE(device_switch.Devices.empty());
  EXPECT_FALSE(device_switch.Switch);

  AccountState cloud_switch;
  ASSERT_FALSE(cloud_switch.Begin("s1", "bioinformatics", 0, kNow));
  // Device d appears after the switch was made and isn't a participant, so the switch still counts
  // as cloud-only and survives.
  ASSERT_FALSE(cloud_switch.Heartbeat("d", "i", "bioinformatics", 1, false, kNow));
  cloud_switch.DetachDevices();
  EXPECT_TRUE(cloud_switch.Devices.empty());
  ASSERT_TRUE(cloud_switch.Switch);
  EXPECT_EQ(cloud_switch.Switch->ID, "s1");
}

}  // namespace
}  // namespace quelt::agentprofile
