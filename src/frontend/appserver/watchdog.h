// The watchdogs of a long-running server: the request stall watchdog, which writes one report
// when read requests have not begun to answer within 8 seconds (at most once every 10 minutes,
// 3 report files kept), and the memory watchdog, which logs the process's memory every tenth
// minute and reports when the live heap first passes 1 GiB and each doubling, 4 times at most.
//
// The task dump they read is the list of the process's threads with their state (this platform
// gives no stacks of other threads, so each group has no frames); the heap figures come from the
// allocator and the system's status of the process. Both run only under a start-up controller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/result.h"
#include "base/time.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

// "<QUELT_DESKTOP_USER_DATA_DIR, trimmed>/logs" when that is set, else "<home>/logs".
std::string requestStallReportDir(std::string_view home, const EnvLookup& env = LookupEnv);

struct TaskStackGroup {
  std::string state;
  std::string wait;
  std::vector<std::string> frames;
  int count = 0;
  bool app = false;
  int waitM = 0;
};
struct TaskState {
  std::string state, wait;
  int minutes = 0;
};
// The bracketed state of a task header ("thread 7 [S, 3 minutes]:").
TaskState parseTaskState(std::string_view header);
// Groups the tasks of a dump (blocks separated by blank lines, each opened by a "thread " header)
// by state and leading frames; own-code groups first, then by count.
std::vector<TaskStackGroup> summarizeTaskStacks(std::string_view dump, size_t limit);
// The dump of this process: one block per thread, "thread <tid> [<state>]:" and its name.
std::string taskDump();
// "45s", "2m5s", "1h0m7s"; "0s".
std::string formatUptime(std::chrono::nanoseconds d);

class RequestStallWatchdog {
 public:
  RequestStallWatchdog(std::string dir, std::string version, const Clock& clock);

  struct Tracked {
    std::unique_ptr<net::ResponseWriter> writer;  // none: the request is not tracked
    std::function<void()> done;
  };
  // Tracks a GET or HEAD request that is no upgrade and no event stream until it begins to
  // answer (or done runs).
  Tracked track(net::ResponseWriter& w, const net::Request& r);
  void remove(uint64_t id);
  // One inspection; the report's path ("" when none was made or it has no file).
  std::string check();
  // Checks once a second until ctx ends.
  void run(const Context& ctx);
  size_t inflight() const;

 private:
  struct Stalled {
    std::string method, path;
    Time start;
  };
  std::string report(Time t, std::vector<Stalled> stalled);
  Result<std::string> writeReport(Time t, std::string_view text);

  std::string dir_;
  std::string version_;
  const Clock& clock_;
  Time started_;
  mutable std::mutex mu_;
  uint64_t nextID_ = 0;
  std::map<uint64_t, Stalled> inflight_;
  Time lastReport_;
};

struct MemorySample {
  uint64_t liveHeap = 0;
  uint64_t total = 0;
  uint64_t tasks = 0;
};
// The allocator's bytes in use, the process's resident memory and its thread count.
MemorySample readMemorySample();

class MemoryWatchdog {
 public:
  using Sampler = std::function<MemorySample()>;
  using Reporter = std::function<void(const MemorySample&, uint64_t threshold)>;
  MemoryWatchdog(Sampler sample, Reporter report);
  void check();
  // Checks once a minute until ctx ends.
  void run(const Context& ctx, const Clock& clock);
  int reportsLeft() const { return reportsLeft_; }
  uint64_t nextReport() const { return nextReport_; }

 private:
  Sampler sample_;
  Reporter report_;
  int samples_ = 0;
  uint64_t nextReport_ = 1ULL << 30;
  int reportsLeft_ = 4;
};
// Logs "daemon memory high"; the allocation sites stay empty (no allocation profile here).
void logHeapReport(const MemorySample& s, uint64_t threshold);

}  // namespace quelt::appserver
