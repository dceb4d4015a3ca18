// TaskGroup: the owner of a set of threads. Every task of the system is started through a group
// and joined by its owner in the owner's shutdown order; nothing is detached.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quelt {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins what is still running: a group never lets a task outlive it. The one exception is a
  // group destroyed by one of its own tasks (its owner's last reference went away on that
  // task), which cannot join itself: that task is let go and must touch nothing of the owner
  // once the destruction returns to it.
  ~TaskGroup();

  // Starts fn on a new thread owned by this group.
  void Go(std::function<void()> fn);
  // Joins every task started so far (tasks may start more tasks while this waits). Called from
  // one of the group's own tasks, it joins the others and leaves that task to the owner; two
  // tasks of a group waiting on it at once wait for each other.
  void Wait();
  // Number of tasks started and not yet joined.
  size_t Size() const;
  // Whether id is the thread of one of the group's tasks not yet joined.
  bool Holds(std::thread::id id) const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Joins tasks that have finished, so a long-lived group that starts many short tasks does not
  // keep their threads' resources until it is waited on. Called with mu_ held.
  void ReapFinishedLocked();

  mutable std::mutex mu_;
  std::vector<Task> tasks_;
};

// Splits [0, n) into consecutive ranges of at least min_share items and runs fn(begin, end) on
// each, on up to one thread per processor (at most eight); the caller's thread takes the first
// range and the call returns when every range is done. fn must not throw. For CPU- or
// system-call-bound passes over many independent items where the caller waits for the result.
void ForEachShare(size_t n, size_t min_share, const std::function<void(size_t, size_t)>& fn);

}  // namespace quelt
