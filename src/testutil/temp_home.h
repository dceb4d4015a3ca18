// TempHome: a fresh, empty folder to serve as QUELT_HOME for one test.
//
// Creates a temporary folder and, on destruction, removes it with everything in it. The process
// environment is left alone, since tests run threads that read it: a test hands Path() to the
// code under test as its home, through the configuration's environment lookup or as QUELT_HOME
// in a child process's environment.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt::testutil {

class TempHome {
 public:
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The folder.
  const std::string& Path() const { return path_; }
  // Path() + "/" + rel.
  std::string Join(std::string_view rel) const;

  // Use NewTempHome.
  explicit TempHome(std::string path);

 private:
  std::string path_;
};

// Makes the folder (under TMPDIR, else /tmp), mode 0700.
Result<std::unique_ptr<TempHome>> NewTempHome();

}  // namespace quelt::testutil
