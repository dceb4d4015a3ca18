/*
 * Exercises the askpass answer with real stdio streams and a map standing in for the environment.
 * A table of cases checks both outcome flags and the exact bytes written, a full device checks the
 * failure path, and the validator is also called directly.
 */
#include "sshaskpass/askpass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "testutil/map_env.h"

namespace quelt::sshaskpass {
namespace {

// Rewinds first, because Handle leaves the position after the bytes it wrote. Appending by count
// keeps any NUL in the result.
std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(AskpassTest, AnswersOnlyInAskpassMode) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Vars vars;
    bool handled, failed;
    std::string out;
  };
  // The length is given because a plain literal would end at the embedded NUL and leave the
  // harmless "pa".
  const std::string nul_password("pa\0ss", 5);
  const Case cases[] = {
      {"mode unset", {{"QUELT_SSH_PASSWORD", "pw"}}, false, false, ""},
      {"mode true",
       {{"QUELT_SSH_ASKPASS_MODE", "true"}, {"QUELT_SSH_PASSWORD", "pw"}},
       false,
       false,
       ""},
      {"mode 01",
       {{"QUELT_SSH_ASKPASS_MODE", "01"}, {"QUELT_SSH_PASSWORD", "pw"}},
       false,
       false,
       ""},
      {"mode with space",
       {{"QUELT_SSH_ASKPASS_MODE", " 1"}, {"QUELT_SSH_PASSWORD", "pw"}},
       false,
       false,
       ""},
      {"password",
       {{"QUELT_SSH_ASKPASS_MODE", "1"}, {"QUELT_SSH_PASSWORD", "s3cret pw"}},
       true,
       false,
       "s3cret pw\n"},
      {"empty password",
       {{"QUELT_SSH_ASKPASS_MODE", "1"}, {"QUELT_SSH_PASSWORD", ""}},
       true,
       false,
       "\n"},
      {"no password", {{"QUELT_SSH_ASKPASS_MODE", "1"}}, true, true, ""},
      {"line feed",
       {{"QUELT_SSH_ASKPASS_MODE", "1"}, {"QUELT_SSH_PASSWORD", "a\nb"}},
       true,
       true,
       ""},
      {"carriage return",
       {{"QUELT_SSH_ASKPASS_MODE", "1"}, {"QUELT_SSH_PASSWORD", "a\r"}},
       true,
       true,
       ""},
      {"NUL",
       {{"QUELT_SSH_ASKPASS_MODE", "1"}, {"QUELT_SSH_PASSWORD", nul_password}},
       true,
       true,
       ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh temporary file, so output from one cannot show up in the next.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Outcome got = Handle(out, testutil::MapEnv(c.vars));
    EXPECT_EQ(got.handled, c.handled) << c.name;
    EXPECT_EQ(got.failed, c.failed) << c.name;
    // For refused passwords the expected text is empty: validation comes before the write, so not
    // even the line feed may appear.
    EXPECT_EQ(ReadAll(out), c.out) << c.name;
    std::fclose(out);
  }
}

TEST(AskpassTest, AWriteThatDoesNotReachTheStreamFails) {
  // /dev/full refuses every write with "no space left on device".
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // "pw" and its line feed are three bytes, which a buffered stream can accept without an error.
  // The refusal then shows only at the flush, so this case depends on Handle checking fflush.
  Outcome got = Handle(
      full, testutil::MapEnv({{"QUELT_SSH_ASKPASS_MODE", "1"}, {"QUELT_SSH_PASSWORD", "pw"}}));
  EXPECT_TRUE(got.handled);
  EXPECT_TRUE(got.failed);
  std::fclose(full);
}

TEST(AskpassTest, ValidatePassword) {
  // An Error converts to true when it holds a failure, so false here means the password is
  // accepted. Spaces, quotes and non-ASCII bytes are allowed.
  EXPECT_FALSE(ValidatePassword("plain pass; with 'quotes' and ünïcode"));
  for (std::string bad : {std::string("a\nb"), std::string("a\r"), std::string("a\0b", 3)}) {
    Error err = ValidatePassword(bad);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "SSH password cannot contain NUL or line breaks");
  }
}

}  // namespace
}  // namespace quelt::sshaskpass
