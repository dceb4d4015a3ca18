#include "startup/wait_group.h"

#include <cassert>

namespace quelt::startup {

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  // A negative count means a task reported done twice: the waiters would wake early.
  assert(count_ >= 0);
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

}  // namespace quelt::startup
