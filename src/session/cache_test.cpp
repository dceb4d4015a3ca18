/*
 * Checks the session cache in two ways: through a Manager in local mode, and by calling the
 * bookkeeping functions directly on a cache table and a session table that the fixture owns. The
 * fixture gets real sessions from a Manager, so eviction meets real locks and real pending writes,
 * while times are passed in by hand and no test has to wait. The remaining tests write small files
 * into a temporary data folder and check what the readers make of stamps, usage logs, metadata
 * records and out-of-range file times.
 */
#include "session/cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "base/file.h"
#include "session/catalog.h"
#include "session/manager.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using std::chrono::minutes;
using std::chrono::seconds;
using testing::DataDir;

// Even with a limit and a time to live configured, nothing is pinned or evicted here: the second
// release changes nothing, and a prune dated a day ahead, far past the one minute to live, still
// returns 0.
TEST(SessionCacheTest, LocalModeKeepsSessionsLoadedAndReleaseDoesNothing) {
  DataDir data;
  std::unique_ptr<Manager> manager = NewManager(data.root());
  manager->ConfigureCache(5, minutes(1));
  auto [session, release] = manager->Acquire(Background(), "web", "s1");
  ASSERT_FALSE(Internals::fenced(*session));
  release();
  release();
  EXPECT_TRUE(manager->IsLoaded("s1"));
  EXPECT_EQ(manager->CacheStats(), (CacheStats{1, 0, 1}));
  EXPECT_EQ(manager->PruneIdle(Time::Now().Add(std::chrono::hours(24))), 0);
  EXPECT_TRUE(manager->IsLoaded("s1"));
  EXPECT_EQ(Internals::loadedSession(*manager, "s1"), session);
  EXPECT_EQ(Internals::loadedSession(*manager, "s2"), nullptr);
}

// The cache's bookkeeping over real sessions, as a Manager bound to an external store runs it.
class SessionCachePassTest : public ::testing::Test {
 protected:
  // Puts the session into the table without a cache entry, so it counts as loaded but holds no
  // reference until something acquires it.
  std::shared_ptr<Session> Load(const std::string& id) {
    std::shared_ptr<Session> s = manager_->Get(Background(), "web", id);
    EXPECT_FALSE(Internals::fenced(*s)) << Internals::fenced(*s).Message();
    sessions_[id] = s;
    return s;
  }
  // Loads only when the table lacks the id, so acquiring twice adds a second reference to the same
  // session instead of replacing it.
  void Acquire(const std::string& id, Time at) {
    if (!sessions_.contains(id)) Load(id);
    acquireCacheEntry(cache_, id, at);
  }
  int Release(const std::string& id, Time at, int limit, std::chrono::nanoseconds ttl = {}) {
    return releaseCacheEntry(cache_, sessions_, id, limit, ttl, at);
  }
  // The table is an ordered map, so the ids come out sorted by name; expected lists must be
  // alphabetical, whatever the order of use.
  std::vector<std::string> Loaded() const {
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    return ids;
  }

  // Declaration order matters: manager_ is initialised from data_.root(), and destruction runs in
  // reverse, so the sessions and the Manager go before the data folder object.
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
  CacheTable cache_;
  SessionTable sessions_;
  Time t0_ = Time::Unix(1700000000, 0);
};

// Uses run a at 0 and 1 s, b at 2 and 3 s, c at 4 and 5 s. Only the release of c finds three
// sessions against a limit of 2, so one eviction happens and it takes a, the oldest.
TEST_F(SessionCachePassTest, LeastRecentlyUsedGoesFirstOverTheLimit) {
  int evicted = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::string(1, static_cast<char>('a' + i));
    Acquire(id, t0_.Add(seconds(2 * i)));
    evicted += Release(id, t0_.Add(seconds(2 * i + 1)), 2);
  }
  EXPECT_EQ(evicted, 1);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(cacheStats(cache_, sessions_), (CacheStats{2, 0, 2}));
}

TEST_F(SessionCachePassTest, ReferencedSessionsStayPinnedUntilTheLastRelease) {
  Acquire("a", t0_);
  Acquire("a", t0_);
  Acquire("b", t0_.Add(seconds(1)));
  Acquire("c", t0_.Add(seconds(2)));
  EXPECT_EQ(Release("a", t0_.Add(seconds(3)), 1), 0);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cacheStats(cache_, sessions_), (CacheStats{3, 3, 0}));
  // The second release takes the last reference of a, which makes it evictable. Two sessions
  // remain although the limit is 1, because b and c are still referenced: the limit never
  // overrides a pin.
  EXPECT_EQ(Release("a", t0_.Add(seconds(4)), 1), 1);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(SessionCachePassTest, OneReleaseFunctionTakesOneReferenceBack) {
  Acquire("a", t0_);
  Acquire("a", t0_);
  std::function<void()> release = releaseOnce([&] { Release("a", t0_, 0); });
  release();
  release();
  // Two references less one leaves 1. Had the body run twice, the count would have reached zero
  // and the entry been dropped, so at() would throw.
  EXPECT_EQ(cache_.at("a").refs, 1);
}

TEST_F(SessionCachePassTest, BusyAndUnsafeSessionsStayAndCountTowardsTheLimit) {
  std::shared_ptr<Session> busy = Load("busy");
  std::shared_ptr<Session> unsafe = Load("unsafe");
  Load("pinned");
  acquireCacheEntry(cache_, "busy", t0_);
  acquireCacheEntry(cache_, "unsafe", t0_.Add(seconds(1)));
  acquireCacheEntry(cache_, "pinned", t0_.Add(seconds(2)));
  // A metadata write whose outcome is unknown leaves the session's durability pending.
  unsafe->SetMetadataPersist([](const std::string&, const std::string&) {
    return std::pair<bool, Error>(
        true, MakeError<MetadataCommitUncertainError>(NewError("disk vanished")));
  });
  // The update has to report the error; this confirms that the uncertain write took place before
  // the eviction checks rely on it.
  ASSERT_TRUE(unsafe
                  ->UpdateMetadata(Background(), "",
                                   [](SessionMetadata* md) {
                                     md->Title = "t";
                                     return Error();
                                   })
                  .Err);
  // Three sessions exceed the limit of 1, yet none can go: busy and pinned are referenced, and
  // unsafe, though now unreferenced, has a write pending.
  EXPECT_EQ(Release("unsafe", t0_.Add(seconds(3)), 1), 0);
  {
    // This thread holds the session's mutex across the release, so the pass must skip a locked
    // session; waiting for the lock would hang here.
    MutexLock held(Internals::mutex(*busy));
    EXPECT_EQ(Release("busy", t0_.Add(seconds(4)), 1), 0);
  }
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"busy", "pinned", "unsafe"}));
  // Once free, the busy one goes; the unsafe one still stays.
  EXPECT_EQ(pruneCache(cache_, sessions_, 1, {}, t0_.Add(seconds(5))), 1);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"pinned", "unsafe"}));
}

TEST_F(SessionCachePassTest, IdleForTheTimeToLiveIsEvictedEvenWithinTheLimit) {
  const auto ttl = minutes(10);
  Acquire("old", t0_);
  Acquire("young", t0_);
  // A limit of 0 means no limit, so no pruning runs and the session stays in the table while its
  // entry goes.
  Release("old", t0_, 0);
  Release("young", t0_.Add(seconds(1)), 0);
  // Without a limit the entries of unreferenced sessions are dropped; re-acquire to cache them.
  Acquire("old", t0_);
  Acquire("young", t0_.Add(seconds(1)));
  Release("old", t0_, 100, ttl);
  Release("young", t0_.Add(seconds(1)), 100, ttl);
  // At t0 plus 10 minutes old has been idle for exactly 600 s and goes, so the bound is inclusive;
  // young has been idle for 599 s and stays. Two sessions are far below the limit of 100, so only
  // the time to live can evict.
  EXPECT_EQ(pruneCache(cache_, sessions_, 100, ttl, t0_.Add(ttl)), 1);
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"young"}));
}

TEST_F(SessionCachePassTest, EntriesWithoutASessionAreDroppedWithoutCounting) {
  Acquire("a", t0_);
  Release("a", t0_, 0);
  Acquire("a", t0_);
  // Leaves a cache entry whose session is gone. The release below must remove it without reporting
  // an eviction, and b and c stay despite the limit of 1 since neither was ever acquired and so
  // has no entry.
  sessions_.erase("a");
  Load("b");
  Load("c");
  EXPECT_EQ(Release("a", t0_, 1), 0);
  EXPECT_TRUE(cache_.empty());
  EXPECT_EQ(Loaded(), (std::vector<std::string>{"b", "c"}));
}

TEST(SessionCacheReadersTest, StampsUsageLogAndMetadataRecords) {
  DataDir data;
  std::unique_ptr<Manager> manager = NewManager(data.root());
  const std::string dir = data.Path("s1");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  const std::string log = dir + "/usage.log";

  auto [missing, ok] = stampFile(log);
  EXPECT_FALSE(ok);
  EXPECT_EQ(missing, FileStamp{});
  catalogEntry entry;
  // A missing log gives the zero stamp, which must yield no usage rather than zero sums.
  EXPECT_EQ(Internals::catalogUsage(*manager, Background(), entry, dir, missing), std::nullopt);

  // Only the per-call lines add up: prompt 10+20=30, completion 5+5=10, total 15+25=40, cache
  // 0+3=3. Counting the closing session total as well would double each sum.
  const std::string lines =
      "=== turn 1 ===\n"
      "[10:00] iter=1  prompt=10 completion=5 total=15 cache=0  |  cum_prompt=10 cum_completion=5 "
      "cum_total=15 cum_cache=0\n"
      "[10:01] iter=2  prompt=20 completion=5 total=25 cache=3  |  cum_prompt=30 cum_completion=10 "
      "cum_total=40 cum_cache=3\n"
      "session total prompt=30 completion=10 total=40 cache=3\n";
  ASSERT_FALSE(WriteFile(log, lines));
  auto [stamp, found] = stampFile(log);
  ASSERT_TRUE(found);
  EXPECT_EQ(stamp.Size, static_cast<int64_t>(lines.size()));
  std::optional<UsageMetadata> usage =
      Internals::catalogUsage(*manager, Background(), entry, dir, stamp);
  ASSERT_TRUE(usage);
  EXPECT_EQ(
      *usage,
      (UsageMetadata{.InputTokens = 30, .OutputTokens = 10, .TotalTokens = 40, .CacheTokens = 3}));

  // The same stamp serves the cached total even though the file now says otherwise.
  ASSERT_FALSE(WriteFile(log, lines + "[10:02] iter=3  prompt=1 completion=1 total=2 cache=0\n"));
  EXPECT_EQ(Internals::catalogUsage(*manager, Background(), entry, dir, stamp)->InputTokens, 30);
  // The longer file has a different size, so its fresh stamp no longer matches the cached one even
  // if the clock has not moved; the log is read again and 30+1 gives 31.
  EXPECT_EQ(Internals::catalogUsage(*manager, Background(), entry, dir, stampFile(log).first)
                ->InputTokens,
            31);

  // A line over 64 KiB ends the reading with no usage.
  ASSERT_FALSE(WriteFile(log, std::string(70000, 'x') + "\n"));
  EXPECT_EQ(*readCumulativeUsage(Background(), dir), std::nullopt);

  // No metadata.json exists yet, which is a success with an empty record; the undecodable file
  // below is an error instead.
  Result<metadataRecord> none = readMetadataRecord(Background(), dir);
  ASSERT_TRUE(none.ok()) << none.err().Message();
  EXPECT_EQ(none->Metadata, SessionMetadata{});
  ASSERT_FALSE(WriteFile(dir + "/metadata.json", "{not json"));
  EXPECT_TRUE(Is(readMetadataRecord(Background(), dir).err(), errMetadataUndecodable));
}

TEST(SessionCacheReadersTest, UsageLogField) {
  struct Case {
    std::string line, marker;
    std::optional<int64_t> want;
  };
  // The first occurrence counts even inside a longer key, so cum_prompt=5 wins over the later
  // prompt=7. A number one past the 64-bit maximum gives no value; unlike the sums, a single field
  // is not held at the limit.
  for (const Case& c :
       std::vector<Case>{{"a prompt=12 b", "prompt=", 12},
                         {"prompt=x", "prompt=", std::nullopt},
                         {"none", "prompt=", std::nullopt},
                         {"cum_prompt=5 prompt=7", "prompt=", 5},
                         {"total=99", "total=", 99},
                         {"prompt=9223372036854775807", "prompt=", kMax},
                         {"prompt=9223372036854775808", "prompt=", std::nullopt},
                         {"prompt=99999999999999999999", "prompt=", std::nullopt}}) {
    EXPECT_EQ(usageLogField(c.line, c.marker), c.want) << c.line;
  }
}

// Sums of a log whose counts are absurd stay at the top of the range instead of wrapping.
TEST(SessionCacheReadersTest, UsageSumsAreHeldAtTheTopOfTheRange) {
  DataDir data;
  const std::string dir = data.Path("s1");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  const std::string line =
      "[10:00] iter=1  prompt=9223372036854775807 completion=1 total=9223372036854775807 "
      "cache=2\n";
  ASSERT_FALSE(WriteFile(dir + "/usage.log", line + line));
  Result<std::optional<UsageMetadata>> usage = readCumulativeUsage(Background(), dir);
  ASSERT_TRUE(usage.ok() && usage->has_value());
  // Each counter is held on its own: prompt and total would overflow when the line is added twice,
  // while completion 1+1=2 and cache 2+2=4 stay exact.
  EXPECT_EQ(**usage,
            (UsageMetadata{
                .InputTokens = kMax, .OutputTokens = 2, .TotalTokens = kMax, .CacheTokens = 4}));
}

// File systems keep modification times past 2262 (ext4 until 2446), beyond what nanoseconds
// since 1970 can count in 64 bits: such stamps are held at the top of the range.
TEST(SessionCacheReadersTest, FileTimesPastTheNanosecondRange) {
  // 15032385535 s is about 1.5e19 ns, above the 64-bit maximum of about 9.2e18; the negative time
  // is held at the bottom in the same way.
  EXPECT_EQ(fileTimeNanos(15032385535, 999999999), kMax);
  EXPECT_EQ(fileTimeNanos(-15032385535, 0), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(fileTimeNanos(1700000000, 5), 1700000000000000005);
  // Milliseconds drop the remainder: 5999999 ns becomes 5 ms, not 6.
  EXPECT_EQ(fileTimeMillis(1700000000, 5999999), 1700000000005);

  DataDir data;
  std::unique_ptr<Manager> manager = NewManager(data.root());
  const std::string dir = data.Path("far");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  const std::string transcript = dir + "/messages.jsonl";
  ASSERT_FALSE(WriteFile(transcript, testing::Line(testing::Msg("user", "from the future", 1))));
  const struct timespec times[2] = {{15032385535, 0}, {15032385535, 0}};
  // Must follow the write, which would itself set the modification time to the present.
  ASSERT_EQ(::utimensat(AT_FDCWD, transcript.c_str(), times, 0), 0);
  Result<FileInfo> info = Stat(transcript);
  ASSERT_TRUE(info.ok());
  // The nanosecond range ends within second 9223372036, so 9223372037 is the first whole second
  // past it. A file system that stored an earlier time cannot exercise the limit.
  if (info->mtime_sec < 9223372037) GTEST_SKIP() << "the file system keeps no such time";

  EXPECT_EQ(stampFile(transcript).first.ModTime, kMax);
  Result<TranscriptStampValue> stamp = manager->TranscriptStamp(Background(), "far");
  ASSERT_TRUE(stamp.ok()) << stamp.err().Message();
  EXPECT_EQ(stamp->archive.ModTime, kMax);
  EXPECT_NE(legacyStamp(dir).find(":9223372036854775807:"), std::string::npos) << legacyStamp(dir);
  // The same time fits in milliseconds, so here it comes back exactly instead of being held.
  EXPECT_EQ(legacyTranscriptTime(dir), 15032385535000);
}

}  // namespace
}  // namespace quelt::session
