// Helpers of the runtime package's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/path.h"

namespace quelt::runtime::testing {

// Runs body in a child process of the test binary started afresh, where it may change the
// process environment and working folder while no other thread reads them; body returns the
// problems it found, one per line, and the test fails with them.
template <class F>
void InFreshProcess(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = body();
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writes data at root/rel, making the parents; mode applies to the file.
inline void WriteAt(const std::string& root, const std::string& rel, const std::string& data,
                    mode_t mode = 0644) {
  const std::string path = filepath::Join(root, rel);
  ASSERT_TRUE(MkdirAll(filepath::Dir(path), 0755).ok()) << path;
  ASSERT_TRUE(WriteFile(path, data, mode).ok()) << path;
  ASSERT_TRUE(Chmod(path, mode).ok()) << path;
}

}  // namespace quelt::runtime::testing
