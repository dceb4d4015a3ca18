/*
 * Tests the limiter's waits, its log lines and the reading of Retry-After values. The limiter
 * tests build their own Limiter with the shared one's settings, so no state passes between them.
 * Times are derived from kStart, so nothing sleeps or depends on the clock. Waits are read back
 * through notBefore, and log lines are collected in a vector.
 */
#include "modelcatalog/limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "modelcatalog/errors.h"

namespace quelt::modelcatalog {
namespace {

using std::chrono::seconds;

constexpr std::string_view kOrigin = "https://gw.example";

const Time kStart = Time::Unix(1'700'000'000, 0);

// The logger keeps the pointer, so lines must outlive the limiter.
Limiter NewSharedLike(std::vector<std::string>* lines) {
  log::Logger logger;
  logger.SetOutput([lines](std::string_view line) { lines->emplace_back(line); });
  return Limiter(LimiterOptions{seconds(30), seconds(10), seconds(300)}, logger);
}

// The statusError is the cause inside a catalogue error, so record has to find it through the
// wrapping.
Error StatusFailure(int code, std::chrono::nanoseconds retry_after) {
  return NewCatalogError(kStageHTTPStatus, "unexpected status",
                         Error(std::make_shared<statusError>(code, retry_after)));
}

TEST(LimiterTest, BackoffAfterConsecutiveFailures) {
  std::vector<std::string> lines;
  Limiter l = NewSharedLike(&lines);
  Time now = kStart;
  // The back-off runs 10, 20, 40, 80, 160, then 320 cut to 300; the 30 s spacing lifts the first
  // two to 30.
  const int64_t want[] = {30, 30, 40, 80, 160, 300, 300, 300, 300, 300};
  for (int64_t w : want) {
    ASSERT_TRUE(l.admit(kOrigin, "agent", now).admitted);
    l.record(kOrigin, now, NewError("boom"));
    EXPECT_EQ(l.notBefore(kOrigin)->Sub(now), seconds(w));
    // The next round asks at exactly not_before, which must already be admitted.
    now = *l.notBefore(kOrigin);
  }
  // Warnings on the first failure and on every tenth.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("consecutive_failures=1 retry_in=30s"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("consecutive_failures=10 retry_in=5m0s"), std::string::npos) << lines[1];
  // An empty Error means success: the wait falls from 300 s back to the plain spacing.
  l.record(kOrigin, now, Error());
  EXPECT_EQ(l.notBefore(kOrigin)->Sub(now), seconds(30));
}

TEST(LimiterTest, RetryAfterWidensTheWait) {
  struct Row {
    std::chrono::nanoseconds retry_after;
    int64_t want;
  };
  // The second failure alone would give 20 s. 120 is longer and is taken, 7200 is cut to 1800, and
  // 5 is shorter, so the 20 stays and the spacing raises it to 30.
  for (Row row : {Row{seconds(120), 120}, Row{seconds(7200), 1800}, Row{seconds(5), 30}}) {
    std::vector<std::string> lines;
    Limiter l = NewSharedLike(&lines);
    l.record(kOrigin, kStart, NewError("first"));
    l.record(kOrigin, kStart, StatusFailure(503, row.retry_after));
    EXPECT_EQ(l.notBefore(kOrigin)->Sub(kStart), seconds(row.want));
  }
}

TEST(LimiterTest, CancellationChangesNothingButTimeoutsCount) {
  std::vector<std::string> lines;
  Limiter l = NewSharedLike(&lines);
  EXPECT_FALSE(l.notBefore(kOrigin).has_value());
  // Canceled is wrapped here, and record must still recognise it and leave the origin without a
  // time.
  l.record(kOrigin, kStart, NewCatalogError(kStageNetwork, "catalog GET failed", Canceled));
  EXPECT_FALSE(l.notBefore(kOrigin).has_value());
  // The timeout counts as the first failure: 10 s, raised to 30 by the spacing.
  l.record(kOrigin, kStart, NewCatalogError(kStageNetwork, "catalog GET failed", DeadlineExceeded));
  EXPECT_EQ(l.notBefore(kOrigin)->Sub(kStart), seconds(30));
}

TEST(LimiterTest, RefusedAdmissionsAreCountedPerSource) {
  std::vector<std::string> lines;
  Limiter l = NewSharedLike(&lines);
  ASSERT_TRUE(l.admit(kOrigin, "agent", kStart).admitted);
  Limiter::Admission second = l.admit(kOrigin, "agent", kStart.Add(seconds(10)));
  EXPECT_FALSE(second.admitted);
  EXPECT_FALSE(second.had_failures);
  EXPECT_EQ(*second.not_before, kStart.Add(seconds(30)));
  // Refusals at 10, 11 and 12 s do not move not_before, so asking again does not lengthen the
  // wait.
  EXPECT_FALSE(l.admit(kOrigin, "console", kStart.Add(seconds(11))).admitted);
  EXPECT_FALSE(l.admit(kOrigin, "agent", kStart.Add(seconds(12))).admitted);
  // Another origin has its own spacing.
  EXPECT_TRUE(l.admit("https://other.example", "agent", kStart).admitted);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(l.admit(kOrigin, "agent", kStart.Add(seconds(30))).admitted);
  // The admission at 30 s writes one line per source in the map's key order, agent before console.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"model catalog refreshes deferred\""), std::string::npos);
  EXPECT_NE(lines[0].find("source=agent count=2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("source=console count=1"), std::string::npos) << lines[1];
}

TEST(LimiterTest, ParseRetryAfter) {
  struct Row {
    const char* value;
    int64_t want_seconds;
  };
  // The 20-digit value does not fit int64, so it passes only if the length is tested before the
  // conversion. Dates are measured from kStart.
  const Row rows[] = {
      {"", 0},
      {"  ", 0},
      {"0", 0},
      {"-3", 0},
      {" 120 ", 120},
      {"1800", 1800},
      {"1801", 1800},
      {"99999999999999999999", 1800},
      {"soon", 0},
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120},   // IMF-fixdate
      {"Tuesday, 14-Nov-23 22:13:30 GMT", 10},  // RFC 850
      {"Tue Nov 14 22:13:50 2023", 30},         // asctime
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0},     // in the past
      {"Wed, 15 Nov 2023 22:13:20 GMT", 1800},  // a day away
  };
  // kStart is 2023-11-14T22:13:20Z.
  for (const Row& row : rows) {
    EXPECT_EQ(parseRetryAfter(row.value, kStart), seconds(row.want_seconds)) << row.value;
  }
}

}  // namespace
}  // namespace quelt::modelcatalog
