/*
 * Checks that guards run in reverse order of declaration, also when an exception leaves the scope,
 * and not after Release().
 */
#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quelt {
namespace {

TEST(ScopeExitTest, RunsOnLeavingInReverseOrderAlsoByAnExceptionAndNotOnceReleased) {
  std::vector<int> ran;
  {
    ScopeExit first{[&] { ran.push_back(1); }};
    ScopeExit second{[&] { ran.push_back(2); }};
    ScopeExit released{[&] { ran.push_back(3); }};
    released.Release();
  }
  EXPECT_EQ(ran, (std::vector<int>{2, 1}));

  ran.clear();
  try {
    ScopeExit guard{[&] { ran.push_back(4); }};
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  // Unwinding destroys guard before the handler is entered.
  EXPECT_EQ(ran, (std::vector<int>{4}));
}

}  // namespace
}  // namespace quelt
