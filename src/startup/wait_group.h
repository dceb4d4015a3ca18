// WaitGroup: a count of running tasks that someone waits to see reach zero (the background
// workers of the start-up controller, the admitted operations of an operation lifecycle).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quelt::startup {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t n);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace quelt::startup
