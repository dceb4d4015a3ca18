/*
 * Checks the guard that asks for a file to be read before it is written, without running the tools
 * themselves. Most cases build snapshots from strings with chosen times, so a mismatch can be
 * pinned on the digest or on the time; one fixture uses real files in a temporary directory.
 * Records belong to the session in the call's context, and checkWrite compares the current
 * snapshot with the recorded one. Limits on number and age are driven through FakeClock, so no
 * test waits.
 */
#include "tools/file_read_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "tools/context_values.h"

namespace quelt::tools {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Compared in full, so a reworded refusal must be changed here too. "a.txt" is the display name
// passed to checkWrite, not the key "/w/a.txt" the record is kept under.
const std::string kNotRead =
    "write_file refused: a.txt already exists and has not been read in this session. Read it "
    "with read_file first, even if you intend to replace it completely";
const std::string kChanged =
    "write_file refused: a.txt changed since you last read it (by another process, a command or "
    "the user). Read it again with read_file, then retry the change against its current content";

Context Session(std::string id) { return WithSessionID(Background(), std::move(id)); }

TEST(FileReadGuardModeTest, FromValue) {
  // The value is trimmed and lower-cased, then must match in full: " Strict " gives "strict",
  // while "strictly" and the unknown "on" fall back to "stale".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Strict ", "strict"}, {"OFF", "off"},  {"off", "off"},       {"", "stale"},
      {"stale", "stale"},     {"on", "stale"}, {"strictly", "stale"}};
  for (const auto& [value, mode] : cases) EXPECT_EQ(fileReadGuardMode(value), mode) << value;
}

TEST(FileReadGuardTest, CheckWriteByModePolicyAndRecord) {
  enum Record { kNone, kSame, kChangedSince };
  struct Case {
    std::string mode;
    unreadPolicy policy;
    Record record;
    std::string want;
  };
  // unreadRefusedInStrict is the policy whose unread result differs between "stale" and "strict".
  // A changed record is refused even under unreadAllowed, and "off" lets both the unread and the
  // changed case through.
  const std::vector<Case> cases = {
      {"stale", unreadRefusedInStrict, kNone, ""},
      {"stale", unreadRefused, kNone, kNotRead},
      {"stale", unreadAllowed, kNone, ""},
      {"strict", unreadRefusedInStrict, kNone, kNotRead},
      {"strict", unreadRefused, kNone, kNotRead},
      {"strict", unreadAllowed, kNone, ""},
      {"stale", unreadRefused, kSame, ""},
      {"strict", unreadRefusedInStrict, kSame, ""},
      {"stale", unreadAllowed, kChangedSince, kChanged},
      {"strict", unreadRefused, kChangedSince, kChanged},
      {"off", unreadRefused, kNone, ""},
      {"off", unreadRefused, kChangedSince, ""},
  };
  // "current" and "earlier" are both 7 bytes long and share time 100, so a refusal in the
  // kChangedSince rows can come from the digest alone.
  const fileSnapshot now = snapshotBytes("current", Time::Unix(100, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " policy " + std::to_string(c.policy) + " record " +
                 std::to_string(c.record));
    fileReadGuard guard(c.mode);
    Context ctx = Session("s1");
    if (c.record == kSame) guard.record(ctx, "/w/a.txt", now);
    if (c.record == kChangedSince) {
      guard.record(ctx, "/w/a.txt", snapshotBytes("earlier", Time::Unix(100, 0)));
    }
    Error err = guard.checkWrite(ctx, "write_file", "a.txt", "/w/a.txt", now, c.policy);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    // An empty key disables the guard for the call.
    EXPECT_FALSE(guard.checkWrite(ctx, "write_file", "a.txt", "", now, unreadRefused));
  }
}

TEST(FileReadGuardTest, SnapshotsMatchByDigestElseByTime) {
  const fileSnapshot a = snapshotBytes("same", Time::Unix(1, 0));
  EXPECT_TRUE(a.matches(snapshotBytes("same", Time::Unix(2, 0))));
  // Same size and same time, one letter apart: equal times must not hide a different digest.
  EXPECT_FALSE(a.matches(snapshotBytes("sane", Time::Unix(1, 0))));
  // No digest here, as for a file too large to hash. Size and time must then both agree, and one
  // nanosecond is enough to differ.
  const fileSnapshot big{.size = 4, .modTime = Time::Unix(1, 0)};
  EXPECT_TRUE(big.matches(fileSnapshot{.size = 4, .modTime = Time::Unix(1, 0)}));
  EXPECT_FALSE(big.matches(fileSnapshot{.size = 4, .modTime = Time::Unix(1, 1)}));
  EXPECT_TRUE(big.matches(a)) << "one side unhashed compares times";
  EXPECT_FALSE(big.matches(snapshotBytes("same", Time::Unix(2, 0))));
  EXPECT_FALSE(big.matches(fileSnapshot{.size = 5, .modTime = Time::Unix(1, 0)}));
}

class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MkdirTemp("", "guard-test-*"); }
  void TearDown() override { RemoveAll(dir_).IgnoreError(); }
  std::string dir_;
};

TEST_F(SnapshotFileTest, HashesUpToTheLimitOnly) {
  const std::string small = filepath::Join(dir_, "small.txt");
  ASSERT_FALSE(WriteFile(small, "hello"));
  quelt::Result<fileSnapshot> snap = snapshotFile(small);
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE(snap->hashed);
  EXPECT_EQ(snap->size, 5);
  EXPECT_EQ(snap->sum, snapshotBytes("hello", Time()).sum);
  EXPECT_FALSE(snap->modTime.IsZero());
  // Rewritten with the same bytes (a new time): still the same file for the guard.
  ASSERT_FALSE(WriteFile(small, "hello"));
  EXPECT_TRUE(snap->matches(*snapshotFile(small)));

  // One byte over the limit: size and time only, so a touch counts as a change.
  const std::string big = filepath::Join(dir_, "big.bin");
  quelt::Result<File> f = File::Create(big);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->Truncate(readGuardHashBytes + 1));
  ASSERT_FALSE(f->Close());
  quelt::Result<fileSnapshot> large = snapshotFile(big);
  ASSERT_TRUE(large.ok());
  EXPECT_FALSE(large->hashed);
  EXPECT_EQ(large->size, readGuardHashBytes + 1);
  // The array holds the access time first, then the modification time; the first is left alone and
  // the second is set to 12345 seconds after the epoch.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  EXPECT_FALSE(large->matches(*snapshotFile(big)));

  EXPECT_FALSE(snapshotFile(filepath::Join(dir_, "missing")).ok());
  // The digest comes from the content passed in and the time from the file on disk, so a file that
  // is gone yields a zero time rather than an error.
  const fileSnapshot written = snapshotWritten(small, "hello");
  EXPECT_TRUE(written.hashed);
  EXPECT_EQ(written.sum, snap->sum);
  EXPECT_EQ(written.modTime, snapshotFile(small)->modTime);
  EXPECT_TRUE(snapshotWritten(filepath::Join(dir_, "gone"), "hello").modTime.IsZero());
}

TEST(FileReadGuardTest, SessionsKeepTheirOwnRecords) {
  fileReadGuard guard("stale");
  const fileSnapshot snap = snapshotBytes("x", Time());
  guard.record(Session("A"), "k", snap);
  EXPECT_TRUE(guard.lookup(Session("A"), "k"));
  EXPECT_FALSE(guard.lookup(Session("B"), "k"));
  EXPECT_TRUE(guard.checkWrite(Session("B"), "write_file", "a.txt", "k", snap, unreadRefused));
  // Calls without a session share the empty id.
  guard.record(Background(), "k2", snap);
  EXPECT_TRUE(guard.lookup(Session(""), "k2"));
  guard.forget(Session("A"), "k");
  EXPECT_FALSE(guard.lookup(Session("A"), "k"));
  guard.forget(Session("nobody"), "k");

  fileReadGuard off("off");
  off.record(Session("A"), "k", snap);
  EXPECT_FALSE(off.lookup(Session("A"), "k"));
}

// The limit is 2000 records: f0 to f1999 fit, and f2000 pushes one out. f0 was recorded again at
// second 11, so f1, from second 1, is the oldest; looking f1 up just before does not renew it.
TEST(FileReadGuardTest, EvictsLeastRecentlyRecordedPastTheLimit) {
  FakeClock clock;
  fileReadGuard guard("stale", clock);
  Context ctx = Session("s");
  const fileSnapshot snap = snapshotBytes("x", Time());
  for (int i = 0; i < 2000; ++i) {
    guard.record(ctx, "f" + std::to_string(i), snap);
    clock.Advance(seconds(1));
    if (i == 10) guard.record(ctx, "f0", snap);  // read again: now younger than f1
  }
  EXPECT_TRUE(guard.lookup(ctx, "f0"));
  EXPECT_TRUE(guard.lookup(ctx, "f1"));
  guard.record(ctx, "f2000", snap);
  EXPECT_TRUE(guard.lookup(ctx, "f0"));
  EXPECT_FALSE(guard.lookup(ctx, "f1"));
  EXPECT_TRUE(guard.lookup(ctx, "f2"));
  EXPECT_TRUE(guard.lookup(ctx, "f2000"));
}

// At hour 25 "old" has been idle for 25 hours and "recent" for 2. The session's last record
// counts, not the age of a single one, so "recent" keeps its "k" from hour 0.
TEST(FileReadGuardTest, DropsSessionsIdleForADay) {
  FakeClock clock;
  fileReadGuard guard("stale", clock);
  const fileSnapshot snap = snapshotBytes("x", Time());
  guard.record(Session("old"), "k", snap);
  guard.record(Session("recent"), "k", snap);
  clock.Advance(hours(23));
  guard.record(Session("recent"), "k2", snap);
  clock.Advance(hours(2));
  guard.record(Session("other"), "k", snap);
  EXPECT_FALSE(guard.lookup(Session("old"), "k"));
  EXPECT_TRUE(guard.lookup(Session("recent"), "k"));
  EXPECT_TRUE(guard.checkWrite(Session("old"), "write_file", "a.txt", "k", snap, unreadRefused));
}

}  // namespace
}  // namespace quelt::tools
