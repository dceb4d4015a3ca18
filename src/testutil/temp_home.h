// TempHome: a fresh, empty QUELT_HOME for one test.
//
// Creates a temporary folder, points QUELT_HOME at it, and on destruction restores the previous
// value (or unsets it) and removes the folder with everything in it. The environment is process
// wide: create and destroy it while no other thread of the test reads the environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::testutil {

class TempHome {
 public:
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The folder QUELT_HOME names.
  const std::string& Path() const { return path_; }
  // Path() + "/" + rel.
  std::string Join(std::string_view rel) const;

  // Use NewTempHome.
  TempHome(std::string path, std::optional<std::string> previous);

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

// Makes the folder (under TMPDIR, else /tmp) and sets QUELT_HOME to it.
Result<std::unique_ptr<TempHome>> NewTempHome();

}  // namespace quelt::testutil
