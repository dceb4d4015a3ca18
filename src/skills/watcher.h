// The file-change watcher behind Loader::StartWatching: one inotify watch per folder of the skill
// roots (a missing root is followed from its nearest existing ancestor), and one rescan 500 ms
// after the last change of a burst.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::skills {

class Loader;

class Watcher {
 public:
  static Result<std::unique_ptr<Watcher>> Create(Loader& loader, const Clock& clock);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches dir and every folder below it that is not dot-named; for a missing dir, its nearest
  // existing ancestor below the top of the path.
  Error AddRecursive(const std::string& dir);
  void Start();
  // Ends the loop and waits for it.
  void Stop();

 private:
  Watcher(Loader& loader, const Clock& clock, int inotify_fd, int stop_fd, int fire_fd);
  Error addWatch(const std::string& dir);
  void walk(const std::string& dir, bool top);
  void loop();
  bool leadsToRoot(const std::string& dir) const;
  void arm();

  Loader& loader_;
  const Clock& clock_;
  const int inotifyFd_;
  const int stopFd_;                  // eventfd: written once to stop the loop
  const int fireFd_;                  // eventfd: written by the debounce timer
  std::map<int, std::string> paths_;  // watch descriptor -> folder; the loop's after Start
  std::unique_ptr<Timer> timer_;      // the loop's
  uint64_t generation_ = 0;           // the loop's: the armed timer's number
  std::atomic<uint64_t> fired_{0};    // the number of the timer that fired last
  std::thread thread_;
};

}  // namespace quelt::skills
