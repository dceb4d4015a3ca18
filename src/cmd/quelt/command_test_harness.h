// A subcommand run in a test: a fresh home, standard input from a string, and standard output
// and error collected, with the process environment left alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cmd/quelt/command_env.h"
#include "testutil/map_env.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {

using EnvVars = std::map<std::string, std::string, std::less<>>;

struct CommandOutcome {
  int status = -1;
  std::string out, err;
};

class CommandHarness {
 public:
  // vars are the environment besides QUELT_HOME.
  explicit CommandHarness(EnvVars vars = {}) {
    auto home = testutil::NewTempHome();
    EXPECT_TRUE(home.ok());
    home_ = std::move(home).value();
    vars["QUELT_HOME"] = home_->Path();
    vars_ = std::move(vars);
  }

  const std::string& Home() const { return home_->Path(); }
  std::string ConfigPath() const { return home_->Join("config.json"); }

  // Runs fn(env) with stdin holding input; fn returns the exit status.
  template <class Fn>
  CommandOutcome Run(Fn fn, const std::string& input = "") {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    CommandEnv env{.in = in, .out = out, .err = err, .env = testutil::MapEnv(vars_)};
    CommandOutcome o;
    o.status = fn(env);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return o;
  }

 private:
  static std::string ReadAll(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }

  std::unique_ptr<testutil::TempHome> home_;
  EnvVars vars_;
};

}  // namespace quelt::cmdquelt
