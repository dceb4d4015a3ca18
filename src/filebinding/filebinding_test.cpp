#include "filebinding/filebinding.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quelt::filebinding {
namespace {

// Each holder reads, yields and writes back a shared counter: without mutual exclusion the
// yields interleave holders and increments are lost.
TEST(MutationTest, HoldersNeverOverlap) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) {
        std::function<void()> release = Mutation();
        int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(MutationTest, SecondReleaseIsIgnored) {
  std::function<void()> release = Mutation();
  release();
  release();
  // The mutex is free (not unlocked twice): another holder gets it and releases it.
  std::function<void()> again = Mutation();
  again();
}

}  // namespace
}  // namespace quelt::filebinding
