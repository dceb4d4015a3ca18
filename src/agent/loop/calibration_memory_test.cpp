/*
 * Checks the memory's size bound, first from one thread and then from four, along with key
 * building and ratio clamping. Each memory test makes its own CalibrationMemory, so nothing
 * reaches the process-wide one.
 */
#include "agent/loop/calibration_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quelt::agent {
namespace {

TEST(CalibrationMemoryTest, HoldsAtMost512Entries) {
  CalibrationMemory memory;
  for (int i = 0; i < 512; ++i) {
    memory.remember("k" + std::to_string(i), {.ratio = 1.0 + i / 1000.0});
  }
  ASSERT_EQ(memory.size(), 512u);

  // Storing again under a known key evicts nothing.
  memory.remember("k7", {.ratio = 1.4, .reportedOverRatio = 2, .reportedOverOff = true});
  EXPECT_EQ(memory.size(), 512u);
  for (int i = 0; i < 512; ++i) EXPECT_TRUE(memory.restore("k" + std::to_string(i))) << i;
  EXPECT_EQ(*memory.restore("k7"),
            (rememberedCalibration{.ratio = 1.4, .reportedOverRatio = 2, .reportedOverOff = true}));

  // A 513th key evicts exactly one other entry.
  memory.remember("new", {.ratio = 0.7});
  EXPECT_EQ(memory.size(), 512u);
  // Which entry goes is unspecified, so the test counts the missing keys instead of naming one.
  int missing = 0;
  for (int i = 0; i < 512; ++i) missing += memory.restore("k" + std::to_string(i)) ? 0 : 1;
  EXPECT_EQ(missing, 1);
  EXPECT_EQ(memory.restore("new")->ratio, 0.7);
}

TEST(CalibrationMemoryTest, SharedAcrossThreads) {
  CalibrationMemory memory;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&memory, t] {
      for (int i = 0; i < 300; ++i) {
        // The thread number in the key keeps the threads' keys distinct, giving 4 * 300 = 1200
        // keys for 512 places.
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        memory.remember(key, {.ratio = 1.1});
        // Another thread may already have evicted it; the bound holds throughout.
        (void)memory.restore(key);
        EXPECT_LE(memory.size(), CalibrationMemory::kMaxEntries);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Once full, the memory trades one entry for each new key, so the final size is exact whatever
  // the interleaving.
  EXPECT_EQ(memory.size(), 512u);
}

TEST(CalibrationKeyTest, Table) {
  using namespace std::string_literals;
  // The s suffix makes a std::string that keeps its full length; a plain literal would be cut at
  // the first NUL.
  EXPECT_EQ(calibrationKey("/ws", "agent", "m"), "/ws\0agent\0m"s);
  EXPECT_EQ(calibrationKey("/ws", "", "m"), "/ws\0\0m"s);
  EXPECT_EQ(calibrationKey(" \t", "agent", "m"), "");
  EXPECT_EQ(calibrationKey("/ws", "agent", ""), "");
}

TEST(ClampCalibrationTest, Table) {
  EXPECT_EQ(clampCalibration(2.4), 1.5);
  EXPECT_EQ(clampCalibration(0.4), 0.6);
  EXPECT_EQ(clampCalibration(1.25), 1.25);
}

}  // namespace
}  // namespace quelt::agent
