/*
 * Checks the text of records by sending them to a string under a fixed clock, then comparing whole
 * lines or their tails. Most tests go through Captured, which replaces both the output and the
 * time source of its own logger. The concurrency test collects records from several tasks, and the
 * last test sends the process-wide logger through a pipe to cover output to a descriptor.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/error.h"
#include "base/task.h"

namespace quelt::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-17T11:17:55.123456789Z
const std::chrono::system_clock::time_point kWhen =
    std::chrono::system_clock::time_point(std::chrono::seconds(1797506275)) + 123456789ns;

// kWhen as seen in a zone offset by the given seconds.
Time At(std::chrono::system_clock::time_point when, int offset) {
  return Time::FromSystem(when).In(FixedZone("", offset));
}

// A logger writing into a string at a fixed time.
struct Captured {
  Logger logger;
  std::string out;
  Captured() {
    // The callback holds `this`, so a copy of a Captured would still write into the string of the
    // first one.
    logger.SetOutput([this](std::string_view line) { out += line; });
    // 8 * 3600 seconds is +08:00, which turns 11:17:55 UTC into 19:17:55.
    logger.SetNow([] { return At(kWhen, 8 * 3600); });
  }
};

TEST(LogTest, LineFormat) {
  Captured c;
  c.logger.Info("starting server", "addr", "127.0.0.1:8080", "mode", "desktop");
  EXPECT_EQ(c.out,
            "time=2026-12-17T19:17:55.123+08:00 level=INFO msg=\"starting server\" "
            "addr=127.0.0.1:8080 mode=desktop\n");
}

TEST(LogTest, TimeZones) {
  struct Case {
    int offset;
    const char* want;
  };
  // 5 * 3600 + 1800 is 19800 seconds, so 11:17:55 UTC reads 16:47:55 at +05:30. The space ending
  // each prefix proves that nothing follows the zone.
  const Case cases[] = {
      {0, "time=2026-12-17T11:17:55.123Z "},
      {5 * 3600 + 1800, "time=2026-12-17T16:47:55.123+05:30 "},
      {-5 * 3600, "time=2026-12-17T06:17:55.123-05:00 "},
  };
  for (const Case& tc : cases) {
    Captured c;
    c.logger.SetNow([&] { return At(kWhen, tc.offset); });
    c.logger.Warn("m");
    EXPECT_TRUE(c.out.starts_with(tc.want)) << c.out;
  }
  // Milliseconds are truncated, and times before 1970 count down correctly.
  Captured c;
  // One millisecond before the epoch has to land in the previous second with 999 ms, not be cut
  // toward zero.
  c.logger.SetNow([] { return At(std::chrono::system_clock::time_point(-1ms), 0); });
  c.logger.Info("m");
  EXPECT_TRUE(c.out.starts_with("time=1969-12-31T23:59:59.999Z ")) << c.out;
}

TEST(LogTest, Quoting) {
  struct Case {
    std::string value;
    std::string want;
  };
  // A backslash stays bare when nothing else calls for quotes. The no-break space is valid UTF-8
  // but not printable, so it is escaped as a rune, while the invalid byte 0xff is escaped as a
  // byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"back\\slash", "back\\slash"},
      {"/path/to:file,x", "/path/to:file,x"},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"\xff", "\"\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"del\x7f", "\"del\\x7f\""},
  };
  for (const Case& tc : cases) {
    Captured c;
    c.logger.SetNow([] { return At(kWhen, 8 * 3600); });
    c.logger.Info("m", "k", tc.value);
    const size_t at = c.out.find(" k=");
    ASSERT_NE(at, std::string::npos) << c.out;
    // Skips the three characters of " k=" and compares all that is left, so extra text after the
    // value would fail too.
    EXPECT_EQ(c.out.substr(at + 3), tc.want + "\n") << tc.value;
  }
  std::string out;
  AppendAttr(out, "odd key", "v");
  EXPECT_EQ(out, "\"odd key\"=v");
}

TEST(LogTest, ValueKindsAndBadKeys) {
  Captured c;
  c.logger.Error("failed", "n", 42, "ok", true, "took", 1500ms, "ratio", 0.25, "err",
                 NewError("disk full"), "none", quelt::Error(), "u", 7u);
  // Drops the time, which the other tests cover.
  const std::string tail = c.out.substr(c.out.find(" level="));
  EXPECT_EQ(tail,
            " level=ERROR msg=failed n=42 ok=true took=1.5s ratio=0.25 err=\"disk full\" "
            "none=<nil> u=7\n");

  c.out.clear();
  // 5 is no key and stands alone, "k" still pairs with "v", and "dangling" comes last with no
  // value.
  c.logger.Info("m", 5, "k", "v", "dangling");
  EXPECT_NE(c.out.find(" msg=m !BADKEY=5 k=v !BADKEY=dangling\n"), std::string::npos) << c.out;
}

TEST(LogTest, LevelsAndWith) {
  Captured c;
  c.logger.Debug("hidden");
  EXPECT_EQ(c.out, "");
  EXPECT_FALSE(c.logger.Enabled(Level::kDebug));

  // Made before the level changes below, so the later checks show that the child follows its
  // parent rather than a copy of the level.
  Logger child = c.logger.With("session", "s1", "turn", 2);
  child.Warn("slow", "took", 2s);
  EXPECT_NE(c.out.find(" level=WARN msg=slow session=s1 turn=2 took=2s\n"), std::string::npos)
      << c.out;

  // Level and output are shared with the loggers made by With.
  c.out.clear();
  c.logger.SetLevel(Level::kDebug);
  child.With("deeper", "yes").Debug("now shown");
  EXPECT_NE(c.out.find(" level=DEBUG msg=\"now shown\" session=s1 turn=2 deeper=yes\n"),
            std::string::npos)
      << c.out;
  c.out.clear();
  c.logger.SetLevel(Level::kError);
  // kWarn is 4, below the kError threshold of 8 that was set on the parent.
  child.Warn("dropped");
  EXPECT_EQ(c.out, "");

  EXPECT_EQ(*ParseLevel("warn"), Level::kWarn);
  EXPECT_EQ(*ParseLevel("DEBUG"), Level::kDebug);
  EXPECT_EQ(ParseLevel("loud").err().Message(), "slog: level string \"loud\": unknown name");
}

TEST(LogTest, ConcurrentRecordsStayWhole) {
  Logger logger;
  std::vector<std::string> lines;
  std::mutex mu;
  // Each call of the output is one record.
  logger.SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  {
    // The block closes the group before `lines` is read without the mutex; the checks below rely
    // on the tasks being finished by then.
    TaskGroup tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.Go([&logger, t] {
        // `t` is captured by value because the loop changes it while tasks run.
        for (int i = 0; i < 200; ++i) logger.Info("tick", "task", t, "i", i);
      });
    }
  }
  // 8 tasks of 200 records each, with one callback call per record.
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("time=") && line.ends_with("\n")) << line;
    EXPECT_NE(line.find(" level=INFO msg=tick task="), std::string::npos) << line;
  }
}

TEST(LogTest, DefaultLoggerAndFdOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Default().SetOutput(fds[1]);
  // One short line fits in the pipe's buffer, so writing before anyone reads does not block.
  Info("to the pipe", "k", "v");
  // The default logger outlives this test, so it goes back to standard error before the pipe's
  // write end is closed.
  Default().SetOutput(2);
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  // Must come before the cast below, which would turn a failed read's -1 into a huge length.
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<size_t>(n));
  EXPECT_TRUE(line.starts_with("time=")) << line;
  EXPECT_TRUE(line.ends_with(" level=INFO msg=\"to the pipe\" k=v\n")) << line;
}

}  // namespace
}  // namespace quelt::log
