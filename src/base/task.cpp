#include "base/task.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>

namespace quelt {

void TaskGroup::Go(std::function<void()> fn) {
  std::thread t([fn = std::move(fn)] {
    // A task that throws is a bug; report it where it happened instead of terminating later.
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quelt: task threw: %s\n", e.what());
      std::abort();
    } catch (...) {
      std::fprintf(stderr, "quelt: task threw a non-standard exception\n");
      std::abort();
    }
  });
  std::lock_guard<std::mutex> lock(mu_);
  threads_.push_back(std::move(t));
}

void TaskGroup::Wait() {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A task waiting on its own group cannot join itself: its handle stays for the owner,
      // so the task never outlives the group.
      auto mine = std::find_if(threads_.begin(), threads_.end(),
                               [&](const std::thread& t) { return t.get_id() == self; });
      if (mine != threads_.end()) std::iter_swap(mine, threads_.end() - 1);
      const size_t others = threads_.size() - (mine != threads_.end() ? 1 : 0);
      if (others == 0) return;
      batch.assign(std::make_move_iterator(threads_.begin()),
                   std::make_move_iterator(threads_.begin() + others));
      threads_.erase(threads_.begin(), threads_.begin() + others);
    }
    for (auto& t : batch) t.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace quelt
