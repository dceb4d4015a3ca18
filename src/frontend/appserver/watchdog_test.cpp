// The stall and memory watchdogs on a fake clock and a fake sampler.
#include "frontend/appserver/watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::appserver {
namespace {

using ::testing::HasSubstr;

// Runs the stall watchdog on a fake clock, so request ages and the gap between reports are exact
// numbers and not real waits. A stall test builds requests with Req, hands them to track, moves
// the clock, calls check and reads the report files back from a temporary home. The helpers for
// the directory, headers, grouping and durations are called as plain functions. The memory
// watchdog gets a sampler that reads a local variable, which the test changes between checks.
std::unique_ptr<net::Request> Req(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> h = {}) {
  auto r = net::NewRequest(method, target);
  EXPECT_TRUE(r.ok());
  for (auto& [k, v] : h) (*r)->Header().Add(k, v);
  return std::move(*r);
}

// The watchdog keeps a reference to the clock, so clock_ must stay declared before dog_: members
// are destroyed in reverse order and the clock has to go last of the two.
class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    dir_ = home_->Join("logs");
    dog_ = std::make_unique<RequestStallWatchdog>(dir_, "1.0", clock_);
  }
  std::unique_ptr<testutil::TempHome> home_;
  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<RequestStallWatchdog> dog_;
};

TEST_F(StallTest, OnlySilentReadRequestsAreTracked) {
  net::ResponseRecorder rec;
  EXPECT_FALSE(dog_->track(rec, *Req("POST", "/a")).writer);
  EXPECT_FALSE(dog_->track(rec, *Req("GET", "/a", {{"Upgrade", "websocket"}})).writer);
  EXPECT_FALSE(dog_->track(rec, *Req("GET", "/a", {{"Accept", "text/event-stream"}})).writer);
  EXPECT_EQ(dog_->inflight(), 0u);

  // The request is destroyed at the end of this statement while its entry lives on, so the entry
  // needs its own copies of the method and path.
  RequestStallWatchdog::Tracked written = dog_->track(rec, *Req("GET", "/w"));
  RequestStallWatchdog::Tracked silent = dog_->track(rec, *Req("HEAD", "/s"));
  EXPECT_EQ(dog_->inflight(), 2u);
  // 7.9 s lies just under the 8 s limit, so two requests are in flight and still no report is
  // made.
  clock_.Advance(std::chrono::milliseconds(7900));
  EXPECT_EQ(dog_->check(), "");
  // The write goes through the returned writer, not rec. The done call after it must not take away
  // a second entry: the count falls from 2 to 1.
  written.writer->Write("x").IgnoreError();  // its first byte
  written.done();
  EXPECT_EQ(dog_->inflight(), 1u);
  silent.done();
  // A second done must change nothing.
  silent.done();
  EXPECT_EQ(dog_->inflight(), 0u);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_EQ(dog_->check(), "");
}

TEST_F(StallTest, ReportsOldestFirstAtMostEveryTenMinutesKeepingThree) {
  net::ResponseRecorder rec;
  // The report names this request "/first": the query is left out.
  RequestStallWatchdog::Tracked a = dog_->track(rec, *Req("GET", "/first?q=1"));
  clock_.Advance(std::chrono::seconds(1));
  RequestStallWatchdog::Tracked b = dog_->track(rec, *Req("GET", "/second"));
  clock_.Advance(std::chrono::milliseconds(7400));
  // The first is 8.4 s old, the second only 7.4 s.
  std::string path = dog_->check();
  ASSERT_FALSE(path.empty());
  // "/second" is now 8.4 s old and over the limit too, so only the gap between reports keeps this
  // check silent.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(dog_->check(), "");  // within 10 minutes of the last report
  std::string text = ReadFile(path).value_or("");
  EXPECT_THAT(text, ::testing::StartsWith("Quelt request stall report\ntime: "));
  // The uptime of 8.4 s loses its fraction, while the age of a stalled request keeps one decimal.
  EXPECT_THAT(text, HasSubstr("version: 1.0\nuptime: 8s\nmemory: heap_alloc_mb="));
  EXPECT_THAT(text, HasSubstr("stalled requests:\n  GET /first 8.4s\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/second")));
  EXPECT_THAT(path, ::testing::MatchesRegex(".*/quelt-stall-[0-9]{8}-[0-9]{6}\\.txt"));

  // The first gap is 601 s and the later ones exactly 600 s, so a gap of just ten minutes must be
  // enough. Requests already reported stay tracked and appear again.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::minutes(10));
    std::string again = dog_->check();
    EXPECT_FALSE(again.empty());
    EXPECT_THAT(ReadFile(again).value_or(""), HasSubstr("  GET /first "));
    EXPECT_THAT(ReadFile(again).value_or(""), HasSubstr("  GET /second "));
  }
  Result<std::vector<DirEntry>> files = ReadDir(dir_);
  ASSERT_TRUE(files.ok());
  // Four reports were written in all, and one was removed.
  EXPECT_EQ(files->size(), 3u);
  EXPECT_FALSE(Stat(path).ok());  // the oldest went
  a.done();
  b.done();
}

TEST(WatchdogHelpersTest, Tables) {
  auto env = [](std::string v) {
    return [v](std::string_view) -> std::optional<std::string> { return v; };
  };
  EXPECT_EQ(requestStallReportDir("/h", env("  /data dir  ")), "/data dir/logs");
  EXPECT_EQ(requestStallReportDir("/h", env("  ")), "/h/logs");

  // The state is the text before the first comma and the wait is the next part, so "locked" is
  // dropped. Without a bracketed part in the right order everything stays empty.
  struct State {
    std::string header, state, wait;
    int minutes;
  } states[] = {
      {"thread 7 [S, 3 minutes]:", "S", "3 minutes", 3},
      {"thread 7 [chan receive, 1 minute, locked]:", "chan receive", "1 minute", 1},
      {"thread 7 [R]:", "R", "", 0},
      {"thread 7 R", "", "", 0},
      {"thread 7 ]x[", "", "", 0},
  };
  for (const State& s : states) {
    TaskState got = parseTaskState(s.header);
    EXPECT_EQ(got.state, s.state) << s.header;
    EXPECT_EQ(got.wait, s.wait) << s.header;
    EXPECT_EQ(got.minutes, s.minutes) << s.header;
  }

  std::string dump;
  // The 30 blocks share their first ten frames and differ in the eleventh and in their minutes.
  // Grouping looks at eight frames, f1 to g5, so they fall into one group.
  for (int i = 0; i < 30; ++i) {
    dump += "thread " + std::to_string(i) + " [S, " + std::to_string(i) + " minutes]:\nf1\nf2\n";
    for (int k = 0; k < 8; ++k) dump += "g" + std::to_string(k) + "\n";
    dump += "deep" + std::to_string(i) + "\n\n";
  }
  // The indented location is folded into the frame above it, cut down to file name and line.
  dump += "thread 99 [R]:\nquelt::appserver::x(int)\n\t/src/a/b.cpp:12 +0x1f\n\n";
  dump += "thread 98 [R]:\nquelt::appserver::x(int)\n\t/src/a/b.cpp:12 +0x1f\n\n";
  dump += "not a header\n";
  std::vector<TaskStackGroup> groups = summarizeTaskStacks(dump, 12);
  ASSERT_EQ(groups.size(), 2u);
  // The group of own code leads with a count of 2 against 30.
  EXPECT_TRUE(groups[0].app);
  EXPECT_EQ(groups[0].count, 2);
  EXPECT_EQ(groups[0].frames, std::vector<std::string>{"quelt::appserver::x(int) (b.cpp:12)"});
  EXPECT_EQ(groups[1].count, 30);
  EXPECT_EQ(groups[1].frames.size(), 8u);
  // A group shows the longest wait among its tasks, here 29 of 0 to 29.
  EXPECT_EQ(groups[1].wait, "29 minutes");
  EXPECT_FALSE(summarizeTaskStacks(taskDump(), 12).empty());

  for (auto [ns, want] : std::vector<std::pair<int64_t, std::string>>{{0, "0s"},
                                                                      {45'000'000'000, "45s"},
                                                                      {125'000'000'000, "2m5s"},
                                                                      {3'607'000'000'000, "1h0m7s"},
                                                                      {400'000'000, "0s"}}) {
    EXPECT_EQ(formatUptime(std::chrono::nanoseconds(ns)), want);
  }
}

TEST(MemoryWatchdogTest, ThresholdDoublesAndReportsAreLimited) {
  constexpr uint64_t GiB = 1ULL << 30;
  uint64_t heap = GiB / 2;
  std::vector<uint64_t> thresholds;
  MemoryWatchdog dog(
      [&] {
        return MemorySample{heap, heap * 2, 3};
      },
      [&](const MemorySample&, uint64_t t) { thresholds.push_back(t); });
  dog.check();
  EXPECT_TRUE(thresholds.empty());
  // 2.5 GiB passes 1 and 2 GiB in one sample. That makes a single report, for 1 GiB, and the
  // threshold doubles on to 4 GiB, the first step above the heap.
  heap = GiB * 5 / 2;
  dog.check();
  EXPECT_EQ(thresholds, std::vector<uint64_t>{GiB});
  EXPECT_EQ(dog.nextReport(), 4 * GiB);
  dog.check();  // still below 4 GiB
  EXPECT_EQ(thresholds.size(), 1u);
  // A heap equal to the threshold counts as reaching it. 4, 8 and 16 GiB use up the remaining
  // three reports, so 64 GiB adds none.
  for (uint64_t h : {4 * GiB, 8 * GiB, 16 * GiB, 64 * GiB}) {
    heap = h;
    dog.check();
  }
  EXPECT_EQ(thresholds, (std::vector<uint64_t>{GiB, 4 * GiB, 8 * GiB, 16 * GiB}));
  EXPECT_EQ(dog.reportsLeft(), 0);

  MemorySample real = readMemorySample();
  // The allocator's figure is the sanitizer's own in a sanitizer build, so only the others.
  EXPECT_GT(real.total, 0u);
  EXPECT_GE(real.tasks, 1u);
}

}  // namespace
}  // namespace quelt::appserver
