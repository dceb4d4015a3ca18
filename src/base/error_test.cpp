#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/result.h"

namespace quelt {
namespace {

class CodedError final : public ErrorBase {
 public:
  explicit CodedError(std::string code) : code_(std::move(code)) {}
  std::string Message() const override { return "coded: " + code_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

const Error ErrSessionGone = NewError("session was deleted");

TEST(ErrorTest, ChainsThroughWrapJoinAndErrorf) {
  Error typed = MakeError<CodedError>("session_busy");
  Error wrapped = Wrap(Errorf("load %s: %w", "s1", ErrSessionGone), "desktop startup");
  EXPECT_EQ(wrapped.Message(), "desktop startup: load s1: session was deleted");
  EXPECT_TRUE(Is(wrapped, ErrSessionGone));
  EXPECT_FALSE(Is(wrapped, NewError("session was deleted")));  // identity, not text

  Error joined = Join(wrapped, Error(), Wrap(typed, "run"));
  EXPECT_EQ(joined.Message(),
            "desktop startup: load s1: session was deleted\nrun: coded: session_busy");
  EXPECT_TRUE(Is(joined, ErrSessionGone));
  const CodedError* found = As<CodedError>(Wrap(joined, "outer"));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), "session_busy");
  EXPECT_EQ(As<PathError>(joined), nullptr);

  EXPECT_FALSE(Join(Error(), Error()));
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_EQ(Error().Message(), "<nil>");
}

TEST(ErrorTest, SystemErrorsMatchSentinels) {
  Error e = PathErr("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(Is(Wrap(e, "read config"), ErrNotExist));
  EXPECT_FALSE(Is(e, ErrExist));
  EXPECT_TRUE(Is(PathErr("mkdir", "/a", EEXIST), ErrExist));
  EXPECT_TRUE(Is(PathErr("open", "/a", EACCES), ErrPermission));
  EXPECT_EQ(As<PathError>(Wrap(e, "w"))->path(), "/x/y");
}

Result<int> Half(int v) {
  if (v % 2) return Errorf("odd value %d", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  QUELT_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

TEST(ResultTest, CarriesValueOrError) {
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> bad = Quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "odd value 3");
  EXPECT_EQ(bad.value_or(-1), -1);
}

// A Result<bool> that read as its success flag would invert every check of its value, so a Result
// never converts to bool: callers say ok() or value().
static_assert(!std::is_constructible_v<bool, Result<bool>>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

// Asking a failure for its value is a bug in the caller: every way of asking stops the program
// and names the error, whatever the build's assertions.
TEST(ResultDeathTest, ValueOfAFailureStopsTheProgram) {
  struct Point {
    int x = 0;
  };
  const std::string want = "quelt: value\\(\\) of a failed Result: odd value 3";
  Result<int> bad = Quarter(6);
  const Result<int>& const_bad = bad;
  Result<Point> no_point = NewError("odd value 3");
  EXPECT_DEATH(bad.value(), want);
  EXPECT_DEATH(const_bad.value(), want);
  EXPECT_DEATH(std::move(bad).value(), want);
  EXPECT_DEATH(*bad, want);
  EXPECT_DEATH((void)no_point->x, want);
}

}  // namespace
}  // namespace quelt
