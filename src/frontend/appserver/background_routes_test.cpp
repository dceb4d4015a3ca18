/*
 * Checks how backgroundLogTailBytes reads the tail_bytes query parameter, from usable numbers to
 * the fallback for unusable ones.
 */
#include "frontend/appserver/local_runtime_adapter.h"
#include "gtest/gtest.h"
#include "net/request.h"

namespace quelt::appserver {
namespace {

TEST(BackgroundRoutesTest, LogTailBytes) {
  struct Case {
    std::string query;
    int64_t want;
  } cases[] = {
      {"", 65536},
      {"tail_bytes=10", 10},
      {"tail_bytes=0", 65536},
      {"tail_bytes=-5", 65536},
      {"tail_bytes=abc", 65536},
      {"tail_bytes=", 65536},
      {"tail_bytes=10000000", 10000000},
      {"tail_bytes=7&tail_bytes=9", 7},
  };
  // SetTarget returns an error that is true on failure, hence ASSERT_FALSE on each parsed target.
  for (const Case& c : cases) {
    net::Request r;
    ASSERT_FALSE(r.SetTarget("/api/background/tasks/t?" + c.query));
    EXPECT_EQ(backgroundLogTailBytes(r), c.want) << c.query;
  }
}

}  // namespace
}  // namespace quelt::appserver
