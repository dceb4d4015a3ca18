#include "testutil/temp_home.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace quelt::testutil {

TempHome::TempHome(std::string path, std::optional<std::string> previous)
    : path_(std::move(path)), previous_(std::move(previous)) {}

TempHome::~TempHome() {
  if (previous_) {
    setenv("QUELT_HOME", previous_->c_str(), 1);
  } else {
    unsetenv("QUELT_HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempHome::Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

Result<std::unique_ptr<TempHome>> NewTempHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/quelt-home-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return Wrap(ErrnoErr(errno), "make temporary home");
  std::string path(buf.data());
  std::optional<std::string> previous;
  if (const char* old = std::getenv("QUELT_HOME")) previous = old;
  if (setenv("QUELT_HOME", path.c_str(), 1) != 0) {
    Error err = Wrap(ErrnoErr(errno), "set QUELT_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return err;
  }
  return std::make_unique<TempHome>(std::move(path), std::move(previous));
}

}  // namespace quelt::testutil
