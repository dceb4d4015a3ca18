/*
 * Resolves a relative path beneath an open folder, first with a single openat2 call and otherwise
 * by opening one component at a time. Both ways share the same flags and the same early refusal of
 * "..", so callers see one set of rules.
 */
#include "fileops/confined_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/error.h"

namespace quelt::fileops {
namespace {

std::atomic<bool> useOpenat2{true};

std::vector<std::string> segments(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  // The final empty piece is visited and dropped, so "a//./b/" yields "a" and "b".
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

}  // namespace

bool SetOpenBeneathOpenat2ForTesting(bool enabled) { return useOpenat2.exchange(enabled); }

Result<UniqueFd> OpenBeneathNoLinks(int dir_fd, std::string_view rel, int flags) {
  const std::string shown(rel.empty() ? "." : rel);
  const std::vector<std::string> parts = segments(rel);
  for (const std::string& part : parts) {
    // Checked up front because RESOLVE_BENEATH alone would accept "a/../b", which stays inside.
    if (part == "..") return PathErr("open", shown, EXDEV);
  }
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (useOpenat2.load()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const std::string name = parts.empty() ? std::string(".") : shown;
    const long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // These three lead to the walk; other errors, such as ELOOP for a link, are final.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
      return PathErr("openat2", shown, errno);
  }
  if (parts.empty()) {
    const int fd = openat(dir_fd, ".", flags);
    if (fd < 0) return PathErr("openat", shown, errno);
    return UniqueFd(fd);
  }
  UniqueFd held;
  int at = dir_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int fd = openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PathErr("openat", shown, errno);
    // held owns the newest folder and at borrows it; the swap comes after openat has used the
    // parent.
    held = UniqueFd(fd);
    at = fd;
  }
  const int fd = openat(at, parts.back().c_str(), flags);
  if (fd < 0) return PathErr("openat", shown, errno);
  return UniqueFd(fd);
}

}  // namespace quelt::fileops
