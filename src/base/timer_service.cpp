#include "base/timer_service.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quelt::timer_detail {
namespace {

class Service {
 public:
  Service() : thread_([this] { Run(); }) {}

  uint64_t Schedule(SteadyTime when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = next_id_++;
    auto it = queue_.emplace(when, id);
    entries_.emplace(id, Entry{std::move(fn), it});
    if (it == queue_.begin()) cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    queue_.erase(it->second.pos);
    entries_.erase(it);
    return true;
  }

 private:
  struct Entry {
    std::function<void()> fn;
    std::multimap<SteadyTime, uint64_t>::iterator pos;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A copy: wait_until reads the time again after waking, when a Cancel meanwhile may
        // have freed the entry.
        const SteadyTime when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->second;
      queue_.erase(first);
      auto e = entries_.find(id);
      std::function<void()> fn = std::move(e->second.fn);
      entries_.erase(e);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::multimap<SteadyTime, uint64_t> queue_;
  std::map<uint64_t, Entry> entries_;
  std::thread thread_;
};

// Never destroyed: a context or timer released by a static destructor or an exit handler still
// cancels its callback here, and a callback still due at exit has a live thread to wait on.
Service& Instance() {
  static Service& service = *new Service;
  return service;
}

}  // namespace

uint64_t Schedule(SteadyTime when, std::function<void()> fn) {
  return Instance().Schedule(when, std::move(fn));
}

bool Cancel(uint64_t id) { return Instance().Cancel(id); }

}  // namespace quelt::timer_detail
