/*
 * Drives the switcher against an in-memory store and a clock moved by hand. Each test lays down a
 * record with Heartbeat or Begin, then checks what later calls answer and what the store holds
 * afterwards. Failures are scripted through next_fail, which the next Store uses up, and the
 * stores counter shows whether a call reached the write at all.
 */
#include "agentprofile/account_switcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace quelt::agentprofile {
namespace {

// Records kept as JSON, as a real store would, with one scripted failure for the next write.
class MemoryStore final : public AccountStateStore {
 public:
  enum class Fail { kNone, kBeforeWrite, kAfterWrite, kRaced };

  Result<StoredAccountState> Load(const Context&, std::string_view account) override {
    StoredAccountState out;
    auto it = records_.find(std::string(account));
    // An unknown account is an empty record at version 0, which matches the fresh Record that
    // Store creates, so a first write succeeds.
    if (it == records_.end()) return out;
    if (Error err = json::Unmarshal(it->second.json, &out.State)) return err;
    out.Version = it->second.version;
    return out;
  }

  Result<uint64_t> Store(const Context&, std::string_view account, const AccountState& state,
                         uint64_t version) override {
    stores++;
    Record& rec = records_[std::string(account)];
    const Fail fail = std::exchange(next_fail, Fail::kNone);
    // Plays the other writer by moving the version alone; the JSON stays, so a test can show that
    // nothing of the losing write got in.
    if (fail == Fail::kRaced) rec.version++;
    if (rec.version != version) return ErrAccountProfileConflict;
    if (fail == Fail::kBeforeWrite) return NewError("disk full");
    auto data = json::Marshal(state);
    if (!data.ok()) return data.err();
    rec.json = *data;
    rec.version++;
    // The data is already stored at this point; just the answer is uncertain.
    if (fail == Fail::kAfterWrite) return Wrap(ErrAccountStateCommitUnknown, "sync failed");
    return rec.version;
  }

  AccountState Stored(std::string_view account) {
    auto got = Load(Background(), account);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->State : AccountState{};
  }

  Fail next_fail = Fail::kNone;
  int stores = 0;

 private:
  struct Record {
    std::string json;
    uint64_t version = 0;
  };
  std::map<std::string, Record> records_;
};

class AccountSwitcherTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  MemoryStore store_;
  // Declared after the clock and the store because it keeps references to both: members are built
  // in this order and destroyed in reverse.
  AccountSwitcher switcher_{store_, clock_};
  Context ctx_ = Background();
};

TEST_F(AccountSwitcherTest, TwoPhaseSwitchOnTheClock) {
  ASSERT_TRUE(switcher_.Heartbeat(ctx_, "acct", "a", "ia", "general", 0, false).ok());
  auto begun = switcher_.Begin(ctx_, "acct", "s1", "bioinformatics", 0);
  ASSERT_TRUE(begun.ok());
  EXPECT_EQ(begun->Switch->Phase, kSwitchPreparing);
  EXPECT_EQ(begun->Switch->Deadline, clock_.Now().UnixMilli() + AccountSwitchTimeout.count());

  clock_.Advance(std::chrono::seconds(5));
  // Device "a" is the one participant, so its prepared report commits the switch and moves the
  // revision from 0 to 1.
  ASSERT_TRUE(switcher_.Report(ctx_, "acct", "s1", "a", "ia", "prepared", "").ok());
  AccountState stored = store_.Stored("acct");
  EXPECT_EQ(stored.Profile, "bioinformatics");
  EXPECT_EQ(stored.Revision, 1u);
  EXPECT_EQ(stored.Switch->Phase, kSwitchCommitted);
}

TEST_F(AccountSwitcherTest, TimeoutAndDeviceExpiryFollowTheClock) {
  ASSERT_TRUE(switcher_.Heartbeat(ctx_, "acct", "a", "ia", "general", 0, false).ok());
  ASSERT_TRUE(switcher_.Begin(ctx_, "acct", "s1", "bioinformatics", 0).ok());

  // The deadline itself counts as passed: 1 ms before it the switch is still preparing, and
  // exactly on it Expire aborts.
  clock_.Advance(AccountSwitchTimeout - std::chrono::milliseconds(1));
  ASSERT_TRUE(switcher_.Expire(ctx_, "acct").ok());
  EXPECT_EQ(store_.Stored("acct").Switch->Phase, kSwitchPreparing);

  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(switcher_.Expire(ctx_, "acct").ok());
  AccountState stored = store_.Stored("acct");
  EXPECT_EQ(stored.Switch->Phase, kSwitchAborted);
  EXPECT_EQ(stored.Switch->Error, kAbortTimeout);
  // An abort raises the revision too, so the next Begin passes 1.
  EXPECT_EQ(stored.Revision, 1u);

  // Device "a" was last heard 120 s ago: the next switch commits without it.
  auto next = switcher_.Begin(ctx_, "acct", "s2", "bioinformatics", 1);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Switch->Phase, kSwitchCommitted);
  EXPECT_FALSE(next->Switch->Participants.contains("a"));
}

TEST_F(AccountSwitcherTest, FailuresAreReportedOnceAndNeverHalfApplied) {
  struct Case {
    std::string name;
    MemoryStore::Fail fail;
    Error want;
    bool written;
  };
  const std::vector<Case> cases = {
      {"refused before writing", MemoryStore::Fail::kBeforeWrite, Error{}, false},
      {"another writer first", MemoryStore::Fail::kRaced, ErrAccountProfileConflict, false},
      {"outcome unknown", MemoryStore::Fail::kAfterWrite, ErrAccountStateCommitUnknown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = "acct-" + c.name;
    ASSERT_TRUE(switcher_.Heartbeat(ctx_, account, "a", "ia", "general", 0, false).ok());
    ASSERT_TRUE(switcher_.Begin(ctx_, account, "s1", "bioinformatics", 0).ok());
    const AccountState before = store_.Stored(account);

    // Set after the setup calls, since their own writes would use up the failure.
    store_.next_fail = c.fail;
    store_.stores = 0;
    auto got = switcher_.Report(ctx_, account, "s1", "a", "ia", "prepared", "");
    ASSERT_FALSE(got.ok());
    // The refused write has an empty want, as its error is no sentinel; failing is all that is
    // asked of it.
    if (c.want) {
      EXPECT_TRUE(Is(got.err(), c.want)) << got.err().Message();
    }
    EXPECT_EQ(store_.stores, 1) << "a failed write is never retried";

    const AccountState after = store_.Stored(account);
    // The caller got an error, yet a reload finds the switch committed, so an unknown outcome must
    // not be read as a failed write.
    if (c.written) {
      EXPECT_EQ(after.Switch->Phase, kSwitchCommitted);
    } else {
      EXPECT_EQ(*json::Marshal(after), *json::Marshal(before));
    }
  }
}

TEST_F(AccountSwitcherTest, RefusalsAndRepeatsWriteNothing) {
  // With no device recorded there is nobody to wait for, and this Begin already brings the
  // revision to 1.
  ASSERT_TRUE(switcher_.Begin(ctx_, "acct", "s1", "bioinformatics", 0).ok());
  store_.stores = 0;

  auto refused = switcher_.Begin(ctx_, "acct", "s2", "general", 0);
  EXPECT_EQ(refused.err(), ErrAccountProfileConflict);
  // The same switch id is accepted again although its revision 0 is behind the stored 1; the
  // record stays equal, so Apply skips the store.
  auto repeated = switcher_.Begin(ctx_, "acct", "s1", "bioinformatics", 0);
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->Revision, 1u);
  EXPECT_EQ(store_.stores, 0);

  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(
      Is(switcher_.Heartbeat(cancelled, "acct", "a", "ia", "general", 1, false).err(), Canceled));
  EXPECT_EQ(store_.stores, 0);
}

TEST_F(AccountSwitcherTest, CloudSwitchAndDetach) {
  ASSERT_TRUE(switcher_.Heartbeat(ctx_, "acct", "a", "ia", "general", 0, false).ok());
  ASSERT_TRUE(switcher_.Begin(ctx_, "acct", "s1", "bioinformatics", 0).ok());
  // A cloud switch replaces s1 while it is still preparing and drops the devices; revision 0 is
  // still current, as s1 neither committed nor aborted.
  auto cloud = switcher_.BeginCloud(ctx_, "acct", "c1", "bioinformatics", 0);
  ASSERT_TRUE(cloud.ok());
  EXPECT_EQ(cloud->Switch->ID, "c1");
  EXPECT_TRUE(cloud->Devices.empty());

  ASSERT_TRUE(switcher_.Heartbeat(ctx_, "acct", "a", "ia", "bioinformatics", 1, false).ok());
  auto detached = switcher_.DetachDevices(ctx_, "acct");
  ASSERT_TRUE(detached.ok());
  EXPECT_TRUE(store_.Stored("acct").Devices.empty());
  EXPECT_EQ(store_.Stored("acct").Switch->ID, "c1");
}

}  // namespace
}  // namespace quelt::agentprofile
