/*
 * Checks that the executor identity is created once, survives a new Manager on the same folder,
 * and is refused when the stored text has the wrong form. The form cases write the row directly
 * and then call ExecutorID, whose own insertion gives way to a row already there.
 */
#include <gtest/gtest.h>

#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::ManagerTest;

class ExecutorIdentityTest : public ManagerTest {
 protected:
  // This name hides the fixture's Store(), hence the qualified call. The insertion has no conflict
  // clause, so the caller must clear an earlier executor row first.
  void Store(std::string_view value) {
    ASSERT_FALSE(ManagerTest::Store()->WriteTx(ctx_, [&](sqlite::DB& tx) -> Error {
      Result<sqlite::ExecResult> r = tx.ExecParams(
          ctx_, "INSERT INTO runtime_identity(key, value) VALUES('executor', ?)", value);
      return r.ok() ? Error() : r.err();
    }));
  }
};

TEST_F(ExecutorIdentityTest, CreatedOnceAndStable) {
  Result<std::string> first = manager_->ExecutorID();
  ASSERT_TRUE(first.ok()) << first.err().Message();
  // The 6 characters of "local:" and 32 hexadecimal digits for 16 bytes make 38.
  EXPECT_EQ(first->size(), 38u);
  EXPECT_TRUE(first->starts_with("local:"));
  Result<std::string> second = manager_->ExecutorID();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // A second Manager of the same folder (a restart) sees the same identity.
  std::unique_ptr<Manager> again = NewManager(data_.root());
  Result<std::string> third = again->ExecutorID();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, *first);
}

TEST_F(ExecutorIdentityTest, StoredFormIsChecked) {
  struct Case {
    std::string stored;
    bool valid;
  };
  // The first case mixes letter cases; the last has the right length but ends in g, so only the
  // digit check can refuse it.
  const Case cases[] = {
      {"local:0123456789ABCDEF0123456789abcdef", true},
      {"local:0123456789abcdef0123456789abcd", false},  // 30 digits
      {"0123456789abcdef0123456789abcdef", false},      // no prefix
      {"local:0123456789abcdef0123456789abcdeg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_FALSE(ManagerTest::Store()->WriteTx(
        ctx_, [&](sqlite::DB& tx) { return tx.Exec(ctx_, "DELETE FROM runtime_identity"); }));
    Store(c.stored);
    Result<std::string> id = manager_->ExecutorID();
    if (c.valid) {
      ASSERT_TRUE(id.ok()) << id.err().Message();
      EXPECT_EQ(*id, c.stored);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.err().Message(), "invalid local executor identity");
    }
  }
}

}  // namespace
}  // namespace quelt::session
