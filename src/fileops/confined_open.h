// Opening a path beneath a folder without following any symbolic link on the way, so that a
// link swapped in after a check cannot lead the open elsewhere.
#pragma once

#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace quelt::fileops {

// Opens rel (slash-separated, relative, no "..") beneath the folder dir_fd with flags, following
// no symbolic link in any component. openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS first;
// where the kernel refuses it, a walk that opens each folder with O_DIRECTORY|O_NOFOLLOW and the
// last component with O_NOFOLLOW. An empty rel or "." opens the folder itself again.
Result<UniqueFd> OpenBeneathNoLinks(int dir_fd, std::string_view rel, int flags);

// Chooses whether OpenBeneathNoLinks tries openat2 (the default) or walks at once, as on a
// kernel without it. Returns the previous choice.
bool SetOpenBeneathOpenat2ForTesting(bool enabled);

}  // namespace quelt::fileops
