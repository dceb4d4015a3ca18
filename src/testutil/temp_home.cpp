/*
 * Makes a uniquely named folder with mkdtemp and hands its path to an object whose destructor
 * deletes the whole tree.
 */
#include "testutil/temp_home.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace quelt::testutil {

TempHome::TempHome(std::string path) : path_(std::move(path)) {}

TempHome::~TempHome() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing out of the destructor;
  // the result is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string TempHome::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

Result<std::unique_ptr<TempHome>> NewTempHome() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/quelt-home-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return Wrap(ErrnoErr(errno), "make temporary home");
  return std::make_unique<TempHome>(std::string(buf.data()));
}

}  // namespace quelt::testutil
