#include "base/task.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>

namespace quelt {

void TaskGroup::Go(std::function<void()> fn) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), finished] {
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
    finished->store(true, std::memory_order_release);
  });
  std::lock_guard<std::mutex> lock(mu_);
  ReapFinishedLocked();
  tasks_.push_back(Task{std::move(t), std::move(finished)});
}

TaskGroup::~TaskGroup() {
  Wait();
  // Only the calling task can be left: it is running this destructor.
  for (Task& task : tasks_) task.thread.detach();
}

bool TaskGroup::Holds(std::thread::id id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [&](const Task& task) { return task.thread.get_id() == id; });
}

void TaskGroup::ReapFinishedLocked() {
  // A finished task is past its last statement; joining it only waits for the thread to exit.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.finished->load(std::memory_order_acquire)) return false;
    task.thread.join();
    return true;
  });
}

void TaskGroup::Wait() {
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A task waiting on its own group cannot join itself: its handle stays for the owner,
      // so the task never outlives the group.
      auto mine = std::find_if(tasks_.begin(), tasks_.end(),
                               [&](const Task& t) { return t.thread.get_id() == self; });
      if (mine != tasks_.end()) std::iter_swap(mine, tasks_.end() - 1);
      const size_t others = tasks_.size() - (mine != tasks_.end() ? 1 : 0);
      if (others == 0) return;
      batch.assign(std::make_move_iterator(tasks_.begin()),
                   std::make_move_iterator(tasks_.begin() + others));
      tasks_.erase(tasks_.begin(), tasks_.begin() + others);
    }
    for (auto& t : batch) t.thread.join();
  }
}

size_t TaskGroup::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

void ForEachShare(size_t n, size_t min_share, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  constexpr size_t kMaxThreads = 8;
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t by_size = std::max<size_t>(1, n / std::max<size_t>(1, min_share));
  const size_t shares = std::min({kMaxThreads, processors, by_size});
  if (shares == 1) {
    fn(0, n);
    return;
  }
  const size_t base = n / shares;
  const size_t extra = n % shares;
  TaskGroup group;
  size_t begin = base + (extra > 0 ? 1 : 0);
  const size_t first_end = begin;
  for (size_t i = 1; i < shares; ++i) {
    const size_t end = begin + base + (i < extra ? 1 : 0);
    group.Go([&fn, begin, end] { fn(begin, end); });
    begin = end;
  }
  fn(0, first_end);
  group.Wait();
}

}  // namespace quelt
