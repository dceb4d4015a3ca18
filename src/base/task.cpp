#include "base/task.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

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
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.get_id() == std::this_thread::get_id()) {
        // A task waiting on its own group: it cannot join itself, so it lets go of its handle.
        t.detach();
        continue;
      }
      t.join();
    }
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace quelt
