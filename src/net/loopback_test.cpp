/*
 * Checks which host spellings count as loopback: the near misses include the unspecified
 * addresses, a bracketed "[::1]" and "localhost" with a trailing dot.
 */
#include "net/loopback.h"

#include <gtest/gtest.h>

namespace quelt::net {
namespace {

TEST(LoopbackTest, Hosts) {
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (const char* host : {"LOCALHOST.example", "example.invalid", "10.0.0.1", "::", "[::1]",
                           "0.0.0.0", "localhost.", "", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace quelt::net
