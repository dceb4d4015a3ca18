// TaskGroup: the owner of a set of threads. Every task of the system is started through a group
// and joined by its owner in the owner's shutdown order; nothing is detached.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelt {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins what is still running: a group never lets a task outlive it.
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread owned by this group.
  void Go(std::function<void()> fn);
  // Joins every task started so far (tasks may start more tasks while this waits). Called from
  // one of the group's own tasks, it joins the others and leaves that task to the owner; two
  // tasks of a group waiting on it at once wait for each other.
  void Wait();
  // Number of tasks started and not yet joined.
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace quelt
