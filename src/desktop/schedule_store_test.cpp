/*
 * Tests the desktop schedules: first the plain timing, history and stop rules, then the store that
 * keeps schedules in one JSON document, then that store used by several processes at once. The
 * fixture gives the store a temporary home and a fake clock, so a test moves time itself and
 * compares exact milliseconds. A run goes from creation to a claim, which hands out the active run
 * id, and on to a finish, which must present that id. Several tests compare the document's text
 * before and after a call to tell a refused or idle operation from a write. The child tests near
 * the end are started by name from the two tests after them, with their inputs in environment
 * variables.
 */
#include "desktop/schedule_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/time.h"
#include "desktop/store.h"
#include "testutil/self_process.h"

namespace quelt::desktop {
namespace {

// A name that does not load fails the test but still yields UTC, so the caller carries on with a
// usable location instead of dereferencing an error result.
Location zone(std::string_view name) {
  Result<Location> loc = LoadLocation(name);
  EXPECT_TRUE(loc.ok()) << name;
  return loc.ok() ? *loc : Location::UTC();
}

// Turns a wall-clock time in zone z into Unix milliseconds, so that expectations are written in
// local time and compared as plain integers.
int64_t at(std::string_view z, int y, Month m, int d, int h, int mi, int s = 0) {
  return Date(y, m, d, h, mi, s, 0, zone(z)).UnixMilli();
}

// Unusable input falls back to a default instead of failing, and only the time zone has a check
// that returns an error.
TEST(ScheduleTiming, NormalForms) {
  struct Case {
    std::string in, cadence, clock;
  } cases[] = {{"  Weekly ", "weekly", "09:00"},
               {"monthly", "daily", "09:00"},
               {"", "daily", "09:00"},
               {"ONCE", "once", "09:00"}};
  // Cadences are trimmed and lowercased before they are matched, so "  Weekly " is kept as
  // "weekly"; an unknown word such as "monthly" becomes "daily".
  for (const Case& c : cases) EXPECT_EQ(normalizeCadence(c.in), c.cadence) << c.in;
  struct ClockCase {
    std::string in, out;
  } clocks[] = {{"9:5", "09:05"}, {"18:30:45", "18:30"}, {"930", "09:00"},
                {"", "09:00"},    {"25:99", "25:99"},    {" 7:123 ", "07:123"}};
  // Hour and minute are padded to two digits and seconds are dropped, but the range is not checked
  // here: "25:99" comes back as it is. Text without a colon, such as "930", becomes 09:00.
  for (const ClockCase& c : clocks) EXPECT_EQ(normalizeClock(c.in), c.out) << c.in;
  // Stored modes are matched with their case: "Confirm" ends as "full", while the lower-case
  // "confirm" below is kept. Spaces around a known mode do not matter.
  for (std::string mode : {"", "ask", "Confirm", "full"}) {
    EXPECT_EQ(normalizeStoredPermissionMode(mode), "full") << mode;
  }
  EXPECT_EQ(normalizeStoredPermissionMode(" readonly "), "readonly");
  EXPECT_EQ(normalizeStoredPermissionMode("confirm"), "confirm");

  // An Error converts to true when something failed, so EXPECT_FALSE means the zone was accepted.
  // The empty name is valid.
  for (std::string ok : {"Asia/Shanghai", "UTC", ""}) EXPECT_FALSE(validateScheduleTimeZone(ok));
  // Zone names are not trimmed, unlike cadences and modes, so " UTC" is refused. "Local" is
  // refused as well, although the empty name passes.
  for (std::string bad : {"Local", "Mars/Olympus", "../etc/passwd", " UTC"}) {
    Error err = validateScheduleTimeZone(bad);
    EXPECT_TRUE(Is(err, ErrInvalidScheduleTimeZone)) << bad;
    EXPECT_EQ(err.Message(), "invalid schedule time zone: \"" + bad + "\"");
  }
}

TEST(ScheduleTiming, NextRun) {
  const std::string sh = "Asia/Shanghai";
  Schedule daily{.Cadence = "daily", .Time = "09:00", .TimeZone = sh};
  // The next run lies strictly after the reference: at 08:59:59 it is 09:00 of the same day, while
  // at 09:00 sharp it is already the next day's.
  EXPECT_EQ(nextScheduleRun(at(sh, 2026, Month::kMarch, 4, 8, 59, 59), daily),
            at(sh, 2026, Month::kMarch, 4, 9, 0));
  EXPECT_EQ(nextScheduleRun(at(sh, 2026, Month::kMarch, 4, 9, 0), daily),
            at(sh, 2026, Month::kMarch, 5, 9, 0));
  // A time of day that is not one runs at 09:00.
  Schedule nonsense = daily;
  // The bad clock text is replaced when the run is computed: from 10:00 on the 4th, 09:00 has
  // passed, which gives the 5th.
  nonsense.Time = "25:99";
  EXPECT_EQ(nextScheduleRun(at(sh, 2026, Month::kMarch, 4, 10, 0), nonsense),
            at(sh, 2026, Month::kMarch, 5, 9, 0));
  // Weekly: anchored on the weekday of next_run_at (Monday 2026-03-02), from a Wednesday.
  Schedule weekly{.Cadence = "weekly",
                  .Time = "10:30",
                  .TimeZone = sh,
                  .NextRunAt = at(sh, 2026, Month::kMarch, 2, 10, 30)};
  EXPECT_EQ(nextScheduleRun(at(sh, 2026, Month::kMarch, 4, 12, 0), weekly),
            at(sh, 2026, Month::kMarch, 9, 10, 30));
  // On the anchor day itself, after the time: a week later.
  EXPECT_EQ(nextScheduleRun(at(sh, 2026, Month::kMarch, 9, 11, 0), weekly),
            at(sh, 2026, Month::kMarch, 16, 10, 30));
  // Without next_run_at, the weekday of the reference.
  weekly.NextRunAt = 0;
  // The 4th is a Wednesday and 12:00 is past 10:30, so the first match is the Wednesday after it,
  // the 11th.
  EXPECT_EQ(nextScheduleRun(at(sh, 2026, Month::kMarch, 4, 12, 0), weekly),
            at(sh, 2026, Month::kMarch, 11, 10, 30));
  // Across the spring change of New York (2026-03-08) the run stays at 09:00 local time.
  const std::string ny = "America/New_York";
  Schedule dst{.Cadence = "daily", .Time = "09:00", .TimeZone = ny};
  int64_t before = nextScheduleRun(at(ny, 2026, Month::kMarch, 7, 10, 0), dst);
  EXPECT_EQ(before, at(ny, 2026, Month::kMarch, 8, 9, 0));
  // New York skips one hour in the night to the 8th, so the two 09:00 runs are 23 hours apart.
  // Adding a fixed 24 hours to the earlier run would give 10:00.
  EXPECT_EQ(before - at(ny, 2026, Month::kMarch, 7, 9, 0), 23 * 3600 * 1000);
  EXPECT_EQ(Time::UnixMilli(before).In(zone(ny)).Hour(), 9);
}

TEST(ScheduleTiming, RunHistory) {
  // The second entry has the same session as the first once it is trimmed, and the third has a
  // blank one.
  std::vector<ScheduleRun> h = {{.SessionID = "s1", .Status = "error"},
                                {.SessionID = " s1", .Status = "done"},
                                {.SessionID = "   "}};
  // One entry per session survives and the first wins, so the status stays "error" and the later
  // "done" is dropped. The blank session is dropped as well.
  std::vector<ScheduleRun> norm = normalizeScheduleRunHistory(h, "", 0);
  ASSERT_EQ(norm.size(), 1u);
  EXPECT_EQ(norm[0].Status, "error");

  // The new run replaces the older entry of session s2 and goes to the front. The missing start is
  // filled from its own finish, 5, and not from the replaced entry's 1; the empty status becomes
  // "done".
  std::vector<ScheduleRun> appended =
      appendScheduleRunHistory({{.SessionID = "s1"}, {.SessionID = "s2", .StartedAt = 1}},
                               {.RunID = "r", .SessionID = "s2", .FinishedAt = 5, .Status = ""});
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(
      appended[0],
      (ScheduleRun{
          .RunID = "r", .SessionID = "s2", .StartedAt = 5, .FinishedAt = 5, .Status = "done"}));
  EXPECT_EQ(appended[1].SessionID, "s1");

  // An active run id is enough to read as "running". Since the history is empty, the last run's
  // session s9 is added to it as a "done" entry that finished at LastRunAt, 77, with no start and
  // no run id.
  Schedule read = normalizeScheduleForRead(
      {.PermissionMode = "ask", .LastRunAt = 77, .ActiveRunID = "r", .LastRunSessionID = "s9"});
  EXPECT_EQ(read.Status, "running");
  EXPECT_EQ(read.PermissionMode, "full");
  ASSERT_EQ(read.RunHistory.size(), 1u);
  EXPECT_EQ(read.RunHistory[0],
            (ScheduleRun{.SessionID = "s9", .FinishedAt = 77, .Status = "done"}));
}

TEST(ScheduleTiming, RunStopped) {
  // The ids match the active run, but the schedule is enabled and has no stop on record, so the
  // run may go on.
  Schedule open{.Enabled = true, .ActiveRunID = "r1", .ActiveSessionID = "s1"};
  EXPECT_FALSE(ScheduleRunStopped("s1", "r1", 10, open));

  // The stop at 150 lies after the active run's start at 100. The history holds one entry with a
  // run id and one without, because the two are matched in different ways.
  Schedule disabled{.Enabled = false,
                    .LastRunAt = 50,
                    .ActiveRunID = "r1",
                    .ActiveSessionID = "s1",
                    .ActiveStartedAt = 100,
                    .StoppedAt = 150,
                    .LastRunSessionID = "s0",
                    .RunHistory = {{.RunID = "r0", .SessionID = "s0", .StartedAt = 50},
                                   {.SessionID = "s5", .StartedAt = 20}}};
  struct Case {
    std::string session, run;
    int64_t start;
    bool stopped;
  } cases[] = {
      {"s1", "r1", 100, true},     // the active run started before the stop
      {"s0", "r0", 50, true},      // a run of the history
      {"s0", "other", 40, false},  // a known session, another run
      {"s5", "any", 10, true},     // a history entry without run id, started before
      {"s5", "any", 200, false},   // a new run in that session after the stop
      {"sX", "r", 10, false},      // not this schedule's
  };
  // An entry with a run id matches that id alone, so s0 with "other" is not stopped although 40
  // lies before the stop. Entry s5 has none and is judged by the start: 10 is stopped, 200 is not.
  for (const Case& c : cases) {
    EXPECT_EQ(ScheduleRunStopped(c.session, c.run, c.start, disabled), c.stopped)
        << c.session << "/" << c.run << "@" << c.start;
  }
  // A manual run of a disabled schedule starts after its stop and is not stopped.
  Schedule manual = disabled;
  // One millisecond after the stop at 150 is enough for the run to count as a new one.
  manual.ActiveStartedAt = 151;
  EXPECT_FALSE(ScheduleRunStopped("s1", "r1", 151, manual));
  // Archived: the active run is stopped whatever its start.
  manual.Archived = true;
  EXPECT_TRUE(ScheduleRunStopped("s1", "r1", 151, manual));
  // Only the last run's session known: both starts before the cutoff.
  Schedule last{.Enabled = false, .LastRunAt = 30, .LastRunSessionID = "s7", .UpdatedAt = 40};
  // There is no StoppedAt here, so UpdatedAt, 40, acts as the cutoff: a start at 35 is stopped,
  // one at 45 is not.
  EXPECT_TRUE(ScheduleRunStopped("s7", "r", 35, last));
  EXPECT_FALSE(ScheduleRunStopped("s7", "r", 45, last));
}

// Every test works on its own home directory, so no schedule or lock file carries over from one
// test to the next.
class ScheduleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = MkdirTemp("", "schedule-store-test-*");
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use a
    // null store_.
    ASSERT_TRUE(dir.ok());
    home_ = *dir;
    store_ = std::make_unique<Store>(NewStore(home_));
    // The store now reads time through this pointer. Moving clock_ therefore moves "now" for
    // creates, claims, finishes and updates alike.
    store_->schedules().clock = &clock_;
  }
  void TearDown() override { RemoveAll(home_).IgnoreError(); }

  std::string docPath() const { return home_ + "/desktop/schedules.json"; }
  // An unreadable document comes back as "<missing>", so a test can compare its absence in the
  // same way as its content.
  std::string doc() const { return ReadFile(docPath()).value_or("<missing>"); }
  void setNow(int64_t ms) { clock_.Set(Time::UnixMilli(ms)); }

  // On an error the test is marked as failed and a blank schedule is returned, so the body goes on
  // with an empty id.
  Schedule create(Schedule in) {
    Result<Schedule> s = store_->CreateSchedule(ctx_, in);
    EXPECT_TRUE(s.ok()) << s.err().Message();
    return s.ok() ? *s : Schedule{};
  }

  Context ctx_ = Background();
  // Stands at 08:00 Shanghai time on a Wednesday, so a daily schedule for 09:00 created now first
  // runs one hour later. It is declared before store_ and so is destroyed after it, which keeps
  // the store's pointer valid.
  FakeClock clock_{Time::UnixMilli(at("Asia/Shanghai", 2026, Month::kMarch, 4, 8, 0))};
  std::string home_;
  std::unique_ptr<Store> store_;
};

const std::string kSh = "Asia/Shanghai";

TEST_F(ScheduleStoreTest, NewHomeListsEmptyWithoutWritingAndDocumentFormat) {
  Result<std::vector<Schedule>> list = store_->ListSchedules(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(doc(), "<missing>");
  // An empty document counts as a list without schedules, unlike the undecodable one at the end of
  // this test.
  ASSERT_FALSE(WriteFile(docPath(), "", 0600));
  EXPECT_TRUE(store_->ListSchedules(ctx_)->empty());

  // Creation ignores run state that the caller passes in: the status "error", RetryAt 5 and
  // StoppedAt 9 come back as "idle", 0 and 0. Title and prompt are trimmed and "9:0" is padded.
  Schedule s = create({.Title = "  Daily <news> ",
                       .Time = "9:0",
                       .TimeZone = kSh,
                       .Prompt = "  go  ",
                       .PermissionMode = "Confirm",
                       .Status = "error",
                       .RetryAt = 5,
                       .StoppedAt = 9});
  EXPECT_EQ(s.ID.size(), std::string("schedule_").size() + 36);
  EXPECT_EQ(s.Title, "Daily <news>");
  EXPECT_EQ(s.Time, "09:00");
  EXPECT_EQ(s.Cadence, "daily");
  EXPECT_EQ(s.Prompt, "go");
  EXPECT_EQ(s.PermissionMode, "full");  // the store's normal form; callers check the case first
  EXPECT_EQ(s.Status, "idle");
  EXPECT_EQ(s.RetryAt, 0);
  EXPECT_EQ(s.StoppedAt, 0);
  EXPECT_EQ(s.NextRunAt, at(kSh, 2026, Month::kMarch, 4, 9, 0));
  Schedule untitled = create({.Prompt = "x"});
  EXPECT_EQ(untitled.Title, "Untitled schedule");
  EXPECT_EQ(untitled.TimeZone, "");  // the local zone

  // Compact, newest first, one trailing line feed, "<" escaped, mode 0600.
  const std::string text = doc();
  // Comparing with the marshalled return values checks order and form in one step, and also that
  // the caller was given just what was stored.
  Result<std::string> want = json::Marshal(std::vector<Schedule>{untitled, s});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(text, *want + "\n");
  EXPECT_NE(text.find("\\u003cnews\\u003e"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(docPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A listing that changes nothing writes nothing; a bad zone stores nothing.
  // (An atomic write would replace the file: a new inode. The lock file is not even created.)
  ASSERT_EQ(::stat(docPath().c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  // The creates above left this lock file behind. It is removed first, so that finding it again
  // later would show that the listing took the write lock.
  ASSERT_FALSE(Remove(home_ + "/desktop/.desktop-store.lock"));
  EXPECT_EQ(store_->ListSchedules(ctx_)->size(), 2u);
  ASSERT_EQ(::stat(docPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_FALSE(Stat(home_ + "/desktop/.desktop-store.lock").ok());
  Result<Schedule> bad = store_->CreateSchedule(ctx_, {.TimeZone = "Local", .Prompt = "x"});
  EXPECT_TRUE(Is(bad.err(), ErrInvalidScheduleTimeZone));
  EXPECT_EQ(doc(), text);

  // A document that does not decode fails and is left untouched.
  ASSERT_FALSE(WriteFile(docPath(), "{broken", 0600));
  EXPECT_FALSE(store_->ListSchedules(ctx_).ok());
  // Creation has to read the existing list before it can add to it. A document it cannot decode
  // therefore fails the call instead of being replaced by a list of one.
  EXPECT_FALSE(store_->CreateSchedule(ctx_, {.Prompt = "x"}).ok());
  EXPECT_EQ(doc(), "{broken");
}

// A claim names the due time the caller has seen. With true as the last argument that time must
// match the stored one and must have come; with false the claim is manual and passes 0.
TEST_F(ScheduleStoreTest, ClaimRules) {
  Schedule s = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  const int64_t due = s.NextRunAt;
  // Not yet due, a stale expected time, 0.
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, s.ID, due, true).err(), ErrScheduleNotDue);
  // Five seconds late is still due, and the run's start is the time of the claim, not the planned
  // 09:00.
  setNow(due + 5000);
  // The schedule is due by now, but the expected time is off by one millisecond. A caller holding
  // an outdated due time must not start the run.
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, s.ID, due - 1, true).err(), ErrScheduleNotDue);
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, s.ID, 0, true).err(), ErrScheduleNotDue);
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, "nope", due, true).err().Message(),
            "schedule not found: nope");
  Result<Schedule> claimed = store_->ClaimScheduleRun(ctx_, s.ID, due, true);
  ASSERT_TRUE(claimed.ok()) << claimed.err().Message();
  EXPECT_EQ(claimed->Status, "running");
  // A search with rfind from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the id open.
  EXPECT_EQ(claimed->ActiveSessionID.rfind("schedule_" + s.ID + "_", 0), 0u);
  EXPECT_EQ(claimed->ActiveRunID.rfind("schedule_run_", 0), 0u);
  EXPECT_EQ(claimed->ActiveStartedAt, due + 5000);
  // The next run moves on with the claim, not with the finish, so the 09:00 occurrence of the 4th
  // cannot be claimed a second time.
  EXPECT_EQ(claimed->NextRunAt, at(kSh, 2026, Month::kMarch, 5, 9, 0));
  // A second claim, due or manual, finds it running.
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, s.ID, claimed->NextRunAt, true).err(),
            ErrScheduleAlreadyRunning);
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, s.ID, 0, false).err(), ErrScheduleAlreadyRunning);
  // MarkScheduleDone and a finish of another run are refused and write nothing.
  const std::string before = doc();
  // This call carries no run id, so it cannot show that it belongs to the active run and is
  // refused while there is one.
  EXPECT_EQ(store_->MarkScheduleDone(ctx_, s.ID, "x").err(), ErrScheduleAttemptChanged);
  EXPECT_EQ(store_->FinishScheduleAttempt(ctx_, s.ID, "other", {.Status = "done"}).err(),
            ErrScheduleAttemptChanged);
  // The run id is right here and the outcome is not, which gives a different error from that for a
  // foreign run.
  EXPECT_EQ(store_->FinishScheduleAttempt(ctx_, s.ID, claimed->ActiveRunID, {.Status = "odd"})
                .err()
                .Message(),
            "invalid schedule attempt outcome");
  EXPECT_EQ(doc(), before);

  // A disabled schedule and an empty prompt are not due; a manual claim of the disabled one
  // records the stop and starts after it.
  Schedule off = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  Schedule empty = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "  "});
  off = *store_->UpdateSchedule(ctx_, off.ID, {.Enabled = false});
  EXPECT_EQ(off.NextRunAt, 0);
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, empty.ID, empty.NextRunAt, true).err(),
            ErrScheduleNotDue);
  ASSERT_FALSE(WriteFile(docPath(), "[]\n", 0600));  // a clean slate for the stop test
  off = create({.Cadence = "once", .Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  Result<Schedule> updated = store_->UpdateSchedule(ctx_, off.ID, {.Enabled = false});
  ASSERT_TRUE(updated.ok());
  const int64_t stopped = updated->StoppedAt;
  Result<Schedule> manual = store_->ClaimScheduleRun(ctx_, off.ID, 0, false);
  ASSERT_TRUE(manual.ok()) << manual.err().Message();
  EXPECT_EQ(manual->StoppedAt, stopped);
  // The clock has not moved since the schedule was disabled. The start is therefore pushed one
  // millisecond past the stop, as a start equal to it could not be told from a run that the stop
  // was meant for.
  EXPECT_EQ(manual->ActiveStartedAt, stopped + 1);
  EXPECT_FALSE(ScheduleRunStopped(manual->ActiveSessionID, manual->ActiveRunID,
                                  manual->ActiveStartedAt, *manual));
  // Archiving during the run leaves it running, stops it, and refuses later claims.
  Result<Schedule> archived = store_->ArchiveSchedule(ctx_, off.ID, 0);
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(archived->Status, "running");
  // The clock still has not moved, yet the new stop may not lie before the active run's start at
  // stopped + 1.
  EXPECT_GE(archived->StoppedAt, manual->ActiveStartedAt);
  EXPECT_TRUE(ScheduleRunStopped(manual->ActiveSessionID, manual->ActiveRunID,
                                 manual->ActiveStartedAt, *archived));
  Result<Schedule> done =
      store_->FinishScheduleAttempt(ctx_, off.ID, manual->ActiveRunID, {.Status = "done"});
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, off.ID, 0, false).err(), ErrScheduleNotDue);
}

// Each round fails the active run, moves the clock to the retry time and claims again, so the
// count and the delay advance together.
TEST_F(ScheduleStoreTest, RetriesAt60300And900SecondsThenError) {
  // A weekly schedule, so that the next regular run is days away.
  Schedule s = create({.Cadence = "weekly", .Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  setNow(s.NextRunAt);
  Result<Schedule> c = store_->ClaimScheduleRun(ctx_, s.ID, s.NextRunAt, true);
  ASSERT_TRUE(c.ok());
  // Kept from the first claim, which has already moved the next run one week on; the retries below
  // must not change it.
  const int64_t regular = c->NextRunAt;
  const int64_t delays[] = {60'000, 300'000, 900'000};
  for (int i = 0; i < 3; ++i) {
    // Time passes between claim and finish to show that the delay counts from the finish: claimed
    // at 09:00:00 and failed at 09:00:30, the first retry is due at 09:01:30.
    clock_.Advance(std::chrono::seconds(30));
    Result<Schedule> f = store_->FinishScheduleAttempt(
        ctx_, s.ID, c->ActiveRunID, {.Status = "error", .Error = "cut", .Retry = true});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Status, "retrying");
    EXPECT_EQ(f->RetryCount, i + 1);
    EXPECT_EQ(f->RetryAt, clock_.Now().UnixMilli() + delays[i]);
    EXPECT_EQ(f->RunHistory[0].Status, "error");
    // While a retry is pending the due time is RetryAt, not NextRunAt, so the claim below must
    // pass f->RetryAt as the time it expects.
    EXPECT_EQ(scheduleDueTime(*f), f->RetryAt);
    clock_.Advance(std::chrono::milliseconds(delays[i]));
    c = store_->ClaimScheduleRun(ctx_, s.ID, f->RetryAt, true);
    ASSERT_TRUE(c.ok()) << c.err().Message();
    EXPECT_EQ(c->RetryCount, i + 1);  // a retry claim keeps the count and the next run
    EXPECT_EQ(c->NextRunAt, regular);
  }
  // The fourth failure finds the count at 3 with no delay left, so the request for a retry has no
  // effect and the schedule ends in "error".
  Result<Schedule> last =
      store_->FinishScheduleAttempt(ctx_, s.ID, c->ActiveRunID, {.Status = "error", .Retry = true});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->Status, "error");
  EXPECT_EQ(last->RetryAt, 0);
  // The first run and three retries give four entries. As the history keeps one entry per session,
  // each attempt must have had a session of its own.
  EXPECT_EQ(last->RunHistory.size(), 4u);
  // A manual claim resets the count.
  EXPECT_EQ(store_->ClaimScheduleRun(ctx_, s.ID, 0, false)->RetryCount, 0);
}

TEST_F(ScheduleStoreTest, RetryDroppedBeforeRegularRunAndOnceEnds) {
  Schedule s = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  setNow(s.NextRunAt);
  Result<Schedule> c = store_->ClaimScheduleRun(ctx_, s.ID, s.NextRunAt, true);
  ASSERT_TRUE(c.ok());
  // Ten minutes before the next regular run at retry_count 2: 900 s would come after it.
  setNow(c->NextRunAt - 10 * 60'000);
  // Sets the count in the document itself, in place of two failed rounds. A replace of length 0
  // inserts the pair right before the active_run_id key that the claim has stored.
  std::string text = doc();
  ASSERT_FALSE(WriteFile(
      docPath(), text.replace(text.find("\"active_run_id\""), 0, "\"retry_count\":2,"), 0600));
  Result<Schedule> f =
      store_->FinishScheduleAttempt(ctx_, s.ID, c->ActiveRunID, {.Status = "error", .Retry = true});
  ASSERT_TRUE(f.ok()) << f.err().Message();
  // 900 seconds are 15 minutes, but the regular run comes in 10, so the retry is given up and that
  // run takes over.
  EXPECT_EQ(f->Status, "error");
  EXPECT_EQ(f->RetryAt, 0);

  Schedule once = create({.Cadence = "once", .Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  Result<Schedule> oc = store_->ClaimScheduleRun(ctx_, once.ID, 0, false);
  ASSERT_TRUE(oc.ok());
  // A manual claim uses up the single occurrence of "once", even before its time: it is 08:50 here
  // and the schedule was set for 09:00. The finish then disables it.
  EXPECT_EQ(oc->NextRunAt, 0);
  Result<Schedule> of =
      store_->FinishScheduleAttempt(ctx_, once.ID, oc->ActiveRunID, {.Status = "done"});
  ASSERT_TRUE(of.ok());
  EXPECT_FALSE(of->Enabled);
  EXPECT_EQ(of->LastRunSessionID, oc->ActiveSessionID);
}

TEST_F(ScheduleStoreTest, UpdatesArchivesMarksAndSkips) {
  Schedule s = create({.Cadence = "weekly", .Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  // A title alone keeps the timing; a new zone re-anchors the weekday to the day of the change.
  clock_.Advance(std::chrono::hours(24));
  Result<Schedule> renamed = store_->UpdateSchedule(ctx_, s.ID, {.Title = " New "});
  // At this point it is 08:00 on Thursday the 5th, so the kept run, Wednesday the 4th at 09:00, is
  // already past. A change of title does not compute it again.
  EXPECT_EQ(renamed->NextRunAt, s.NextRunAt);
  EXPECT_EQ(renamed->Title, "New");
  Result<Schedule> moved = store_->UpdateSchedule(ctx_, s.ID, {.TimeZone = "UTC"});
  ASSERT_TRUE(moved.ok());
  // 08:00 on Thursday in Shanghai is 00:00 UTC on the same day. The anchor therefore moves from
  // Wednesday to Thursday.
  EXPECT_EQ(Time::UnixMilli(moved->NextRunAt).UTC().Weekday(), clock_.Now().UTC().Weekday());
  EXPECT_TRUE(Is(store_->UpdateSchedule(ctx_, s.ID, {.TimeZone = "Local"}).err(),
                 ErrInvalidScheduleTimeZone));
  // The stored mode stays when the patch has none.
  EXPECT_EQ(store_->UpdateSchedule(ctx_, s.ID, {.PermissionMode = "readonly"})->PermissionMode,
            "readonly");
  EXPECT_EQ(store_->UpdateSchedule(ctx_, s.ID, {.Title = "x"})->PermissionMode, "readonly");

  // Archive, then take it out: still disabled, no next run; enabling schedules it from now.
  Result<Schedule> arch = store_->UpdateSchedule(ctx_, s.ID, {.Archived = true});
  EXPECT_TRUE(arch->Archived);
  EXPECT_FALSE(arch->Enabled);
  EXPECT_EQ(arch->ArchivedAt, clock_.Now().UnixMilli());
  EXPECT_EQ(arch->StoppedAt, clock_.Now().UnixMilli());
  // An ArchivedAt of -1 in a patch takes the schedule out of the archive and is stored as 0, not
  // as -1.
  Result<Schedule> back = store_->UpdateSchedule(ctx_, s.ID, {.ArchivedAt = -1});
  EXPECT_FALSE(back->Archived);
  EXPECT_EQ(back->ArchivedAt, 0);
  EXPECT_FALSE(back->Enabled);
  EXPECT_EQ(back->NextRunAt, 0);
  Result<Schedule> on = store_->UpdateSchedule(ctx_, s.ID, {.Enabled = true});
  EXPECT_GT(on->NextRunAt, clock_.Now().UnixMilli());

  // Marks: done with a session adds a history entry; a mark of "once" ends it.
  Result<Schedule> marked = store_->MarkScheduleErrorWithSession(ctx_, s.ID, "bad", "sess");
  // A mark without a run id is accepted here because no run is active; ClaimRules shows it refused
  // during a run.
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(marked->Status, "error");
  EXPECT_EQ(marked->LastRunSessionID, "sess");
  EXPECT_EQ(marked->RunHistory[0].Error, "bad");

  // Deleting an unknown id succeeds; the known one goes.
  EXPECT_FALSE(store_->DeleteSchedule(ctx_, "unknown"));
  EXPECT_FALSE(store_->DeleteSchedule(ctx_, s.ID));
  EXPECT_TRUE(store_->ListSchedules(ctx_)->empty());

  // After a restart: a run cut short and a missed occurrence end in "error", never retried.
  Schedule running = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "a"});
  Schedule missed = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "b"});
  // Its time, 23:59, is still ahead when the clock is set below, so the skip must leave this one
  // alone.
  Schedule later = create({.Time = "23:59", .TimeZone = kSh, .Prompt = "c"});
  ASSERT_TRUE(store_->ClaimScheduleRun(ctx_, running.ID, 0, false).ok());
  // One second past 09:00, so the second schedule has missed its run while the first still holds
  // the run claimed at 08:00.
  clock_.Set(Time::UnixMilli(missed.NextRunAt + 1000));
  const std::string before = doc();
  ASSERT_FALSE(store_->SkipInterruptedScheduleRuns(ctx_, clock_.Now().UnixMilli()));
  Result<std::vector<Schedule>> list = store_->ListSchedules(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // The list is newest first: index 2 is the interrupted schedule, 1 the missed one and 0 the
  // later one.
  EXPECT_EQ((*list)[2].LastSkippedReason, kScheduleInterruptedReason);
  EXPECT_EQ((*list)[2].Status, "error");
  EXPECT_TRUE((*list)[2].ActiveRunID.empty());
  EXPECT_EQ((*list)[1].LastSkippedReason, kScheduleMissedReason);
  EXPECT_GT((*list)[1].NextRunAt, clock_.Now().UnixMilli());
  EXPECT_EQ((*list)[0].Status, "idle");
  EXPECT_NE(doc(), before);
  // Nothing left to settle: nothing written.
  const std::string settled = doc();
  ASSERT_FALSE(store_->SkipInterruptedScheduleRuns(ctx_, clock_.Now().UnixMilli()));
  EXPECT_EQ(doc(), settled);
  (void)later;
}

TEST_F(ScheduleStoreTest, ListingSavesItsNormalFormOnlyWhenTimingChanges) {
  // A stored schedule with an active run but status "idle", archived with a next run.
  ASSERT_FALSE(WriteFile(docPath(),
                         R"([{"id":"a","title":"t","cadence":"daily","time":"09:00","prompt":"p",)"
                         R"("enabled":false,"status":"idle","next_run_at":5,"active_run_id":"r",)"
                         R"("archived_at":3,"created_at":1,"updated_at":2}])",
                         0600));
  // The listing settles what the stored fields contradict: the active run gives "running",
  // archived_at 3 implies archived, and an archived schedule has no next run, so 5 becomes 0.
  Result<std::vector<Schedule>> list = store_->ListSchedules(ctx_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].Status, "running");
  EXPECT_TRUE((*list)[0].Archived);
  EXPECT_EQ((*list)[0].NextRunAt, 0);
  // Saving the normal form is not an edit, so the update time keeps its stored value.
  EXPECT_EQ((*list)[0].UpdatedAt, 2);
  Result<std::string> want = json::Marshal(*list);
  EXPECT_EQ(doc(), *want + "\n");
}

// The children take their inputs from these two variables. The second holds a title prefix for the
// editing child and a schedule id for the claiming one.
constexpr char kHomeEnv[] = "QUELT_SCHEDULE_TEST_HOME";
constexpr char kPrefixEnv[] = "QUELT_SCHEDULE_TEST_PREFIX";
// Of the indexes 0 to 14, five are divisible by 3 and get deleted, so ten schedules remain per
// writer.
constexpr int kPerWriter = 15;

// Child: creates kPerWriter schedules titled <prefix>-<i>, renames each once, and deletes every
// third.
TEST(ScheduleStoreChild, DISABLED_EditSchedules) {
  const std::string home = Getenv(kHomeEnv);
  // The DISABLED_ prefix keeps the test out of a normal run. This check also covers a run that
  // includes disabled tests but sets no home.
  if (home.empty()) GTEST_SKIP() << "runs only as a child";
  Store s = NewStore(home);
  const std::string prefix = Getenv(kPrefixEnv);
  // Each step rewrites the document that all children share, so a write based on an outdated read
  // would lose another process's schedule and show up in the parent's comparison.
  for (int i = 0; i < kPerWriter; ++i) {
    Result<Schedule> c =
        s.CreateSchedule(Background(), {.Title = prefix + "-" + std::to_string(i), .Prompt = "p"});
    ASSERT_TRUE(c.ok()) << c.err().Message();
    ASSERT_TRUE(s.UpdateSchedule(Background(), c->ID, {.Title = c->Title + "!"}).ok());
    if (i % 3 == 0) {
      ASSERT_FALSE(s.DeleteSchedule(Background(), c->ID));
    }
  }
}

// Child: claims the schedule named by the prefix as a manual run; prints the outcome.
TEST(ScheduleStoreChild, DISABLED_ClaimOnce) {
  const std::string home = Getenv(kHomeEnv);
  if (home.empty()) GTEST_SKIP() << "runs only as a child";
  Store s = NewStore(home);
  Result<Schedule> c = s.ClaimScheduleRun(Background(), Getenv(kPrefixEnv), 0, false);
  // A refused claim is an expected result and not a test failure, so it is reported on stdout,
  // where the parent counts it.
  std::printf("claim:%s\n", c.ok() ? "ok" : c.err().Message().c_str());
}

// Prepares the process without starting it, since the caller still has to choose where its stdout
// goes.
Result<std::unique_ptr<Command>> child(const std::string& test, const std::string& home,
                                       const std::string& prefix) {
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<Command> cmd, testutil::NewSelfTestCommand(test));
  cmd->Setenv(kHomeEnv, home);
  cmd->Setenv(kPrefixEnv, prefix);
  return cmd;
}

TEST_F(ScheduleStoreTest, FourProcessesLoseNoEdit) {
  constexpr int kProcs = 4;
  std::vector<std::unique_ptr<Command>> children;
  for (int p = 0; p < kProcs; ++p) {
    Result<std::unique_ptr<Command>> c =
        child("ScheduleStoreChild.DISABLED_EditSchedules", home_, "p" + std::to_string(p));
    ASSERT_TRUE(c.ok());
    (*c)->SetStdout(Stdio::Null());
    // All children are started before the first wait, so that their edits can overlap.
    ASSERT_FALSE((*c)->Start());
    children.push_back(std::move(*c));
  }
  for (auto& c : children) EXPECT_FALSE(c->Wait(Background()));
  // A new store on the same home reads what the children have left on disk.
  Result<std::vector<Schedule>> list = NewStore(home_).ListSchedules(ctx_);
  ASSERT_TRUE(list.ok());
  std::set<std::string> titles;
  for (const Schedule& s : *list) titles.insert(s.Title);
  std::set<std::string> want;
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kPerWriter; ++i) {
      // Four writers with ten remaining schedules each give 40 titles. The "!" shows that the
      // rename was kept as well as the creation.
      if (i % 3 != 0) want.insert("p" + std::to_string(p) + "-" + std::to_string(i) + "!");
    }
  }
  EXPECT_EQ(titles, want);
  // The set would hide a title stored twice, so the plain count is compared too.
  EXPECT_EQ(list->size(), want.size());
}

TEST_F(ScheduleStoreTest, TwoProcessesClaimOneScheduleOnce) {
  Schedule s = create({.Time = "09:00", .TimeZone = kSh, .Prompt = "go"});
  std::vector<std::unique_ptr<Command>> children;
  for (int p = 0; p < 2; ++p) {
    // The schedule id travels in the prefix variable, and the child claims it manually, so it does
    // not matter that 09:00 has not come.
    Result<std::unique_ptr<Command>> c =
        child("ScheduleStoreChild.DISABLED_ClaimOnce", home_, s.ID);
    ASSERT_TRUE(c.ok());
    (*c)->SetStdout(Stdio::Capture());
    ASSERT_FALSE((*c)->Start());
    children.push_back(std::move(*c));
  }
  int ok = 0, running = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_FALSE(children[i]->Wait(Background()));
    const std::string& out = children[i]->CapturedStdout();
    // Either process may win, so the outcomes are counted over both and not tied to an index.
    if (out.find("claim:ok") != std::string::npos) ++ok;
    if (out.find("claim:schedule is already running") != std::string::npos) ++running;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(running, 1);
}

}  // namespace
}  // namespace quelt::desktop
