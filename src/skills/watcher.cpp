/*
 * Watches folders through inotify and calls ReloadSkills on the loader once changes have paused.
 * One thread polls three descriptors: stop, timer and inotify. File events only arm the timer; its
 * callback writes to an eventfd, so the reload runs on the loop's thread and not on the timer's.
 * Roots have to be added with AddRecursive before Start, because from then on paths_ and timer_
 * belong to the loop and are used without a lock.
 */
#include "skills/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "skills/loader.h"

namespace quelt::skills {
namespace {

constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

Error errnoError(std::string_view op) { return Errorf("%s: %s", op, std::strerror(errno)); }

bool isTop(const std::string& p) { return p == "/" || p == "." || p.empty(); }

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::Create(Loader& loader, const Clock& clock) {
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return errnoError("inotify_init1");
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    // Taken before close, which may overwrite errno.
    Error err = errnoError("eventfd");
    ::close(in);
    return err;
  }
  const int fire = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fire < 0) {
    Error err = errnoError("eventfd");
    ::close(in);
    ::close(stop);
    return err;
  }
  return std::unique_ptr<Watcher>(new Watcher(loader, clock, in, stop, fire));
}

Watcher::Watcher(Loader& loader, const Clock& clock, int inotify_fd, int stop_fd, int fire_fd)
    : loader_(loader), clock_(clock), inotifyFd_(inotify_fd), stopFd_(stop_fd), fireFd_(fire_fd) {}

Watcher::~Watcher() {
  Stop();
  ::close(inotifyFd_);
  ::close(stopFd_);
  ::close(fireFd_);
}

Error Watcher::addWatch(const std::string& dir) {
  const int wd = ::inotify_add_watch(inotifyFd_, dir.c_str(), kMask | IN_ONLYDIR);
  if (wd < 0) return errnoError("inotify_add_watch " + dir);
  paths_[wd] = dir;
  return Error();
}

void Watcher::walk(const std::string& dir, bool top) {
  if (!top) {
    const std::string base = filepath::Base(dir);
    if (!base.empty() && base[0] == '.') return;
  }
  // The watch goes on before the listing: a subfolder made in between is then either listed or
  // reported as an event. A failed watch is logged and the walk still goes down.
  if (Error err = addWatch(dir)) {
    log::Debug("skill watcher: failed to add path", "path", dir, "error", err);
  }
  auto entries = ReadDir(dir);
  if (!entries.ok()) return;
  for (const DirEntry& e : *entries) {
    // Links are not followed, as a walk of the tree does not follow them.
    if (e.IsDir()) walk(dir + "/" + e.name, false);
  }
}

Error Watcher::AddRecursive(const std::string& dir) {
  auto info = Stat(dir);
  if (!info.ok()) {
    if (!Is(info.err(), ErrNotExist)) return info.err();
    for (std::string p = filepath::Dir(dir); !isTop(p); p = filepath::Dir(p)) {
      auto up = Stat(p);
      // Only the ancestor itself is watched, not its tree. With /w/p present and /w/p/.quelt
      // missing, a root of /w/p/.quelt/skills is followed from /w/p.
      if (up.ok() && up->IsDir()) return addWatch(p);
      const std::string next = filepath::Dir(p);
      if (next == p) break;
    }
    return Error();
  }
  if (!info->IsDir()) return Error();
  walk(dir, true);
  return Error();
}

bool Watcher::leadsToRoot(const std::string& dir) const {
  for (const std::string& root : loader_.Roots()) {
    // The arguments are turned round: the question is whether the root lies at or below dir, as it
    // does for the .quelt folder above a root and not for .git.
    if (IsUnder(dir, root)) return true;
  }
  return false;
}

void Watcher::arm() {
  if (timer_) timer_->Stop();
  // If timer 1 fires while the loop is arming timer 2, its signal arrives with fired_ at 1 and
  // generation_ at 2 and is ignored; the reload waits for timer 2.
  const uint64_t gen = ++generation_;
  const int fd = fireFd_;
  std::atomic<uint64_t>* fired = &fired_;
  timer_ = clock_.AfterFunc(kDebounce, [fd, fired, gen] {
    // Stored before the write, so the loop finds the number when the signal wakes it.
    fired->store(gen);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

void Watcher::Start() {
  thread_ = std::thread([this] { loop(); });
}

void Watcher::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  // The loop never reads this counter back to zero, so the signal holds even if poll is entered
  // later.
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Stopped from its own reload hook: the loop sees the signal once the hook returns.
    thread_.detach();
    return;
  }
  thread_.join();
}

void Watcher::loop() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[3] = {{stopFd_, POLLIN, 0}, {fireFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      log::Warn("skill watcher error", "error", errnoError("poll"));
      return;
    }
    if (fds[0].revents != 0) {
      if (timer_) timer_->Stop();
      timer_.reset();
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      // Reading resets the counter; otherwise the next poll would return at once.
      [[maybe_unused]] ssize_t n = ::read(fireFd_, &count, sizeof count);
      // A timer replaced after it fired leaves a stale signal; only the armed one counts.
      if (timer_ && fired_.load() == generation_) {
        timer_.reset();
        log::Info("skill watcher: re-scanning skills after change");
        loader_.ReloadSkills();
      }
    }
    if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      log::Warn("skill watcher error", "error", NewError("inotify descriptor closed"));
      return;
    }
    if ((fds[2].revents & POLLIN) == 0) continue;
    const ssize_t len = ::read(inotifyFd_, buf, sizeof buf);
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      log::Warn("skill watcher error", "error", errnoError("read inotify"));
      continue;
    }
    bool changed = false;
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // An overflow event belongs to no watch, so it is handled before the lookup. Which changes
      // were lost is unknown, and a full rescan covers them.
      if (ev->mask & IN_Q_OVERFLOW) {
        log::Warn("skill watcher error", "error", NewError("inotify event queue overflow"));
        changed = true;
        continue;
      }
      auto it = paths_.find(ev->wd);
      if (ev->mask & IN_IGNORED) {
        if (it != paths_.end()) paths_.erase(it);
        continue;
      }
      if (it == paths_.end()) continue;
      const std::string path = ev->len > 0 ? it->second + "/" + ev->name : it->second;
      if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
        auto info = Stat(path);
        if (info.ok() && info->IsDir()) {
          const std::string base = filepath::Base(path);
          // Skips the change mark as well, so a new .git folder causes no reload, while a .quelt
          // folder on the way to a root goes on to be watched.
          if (!base.empty() && base[0] == '.' && !leadsToRoot(path)) continue;
          // Files written before the new folder had its watch raise no event; the rescan armed
          // below picks them up.
          if (Error err = AddRecursive(path)) {
            log::Debug("skill watcher: add sub-dir failed", "path", path, "error", err);
          }
        }
      }
      changed = true;
    }
    if (changed) arm();
  }
}

}  // namespace quelt::skills
