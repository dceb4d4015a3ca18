/*
 * Checks Find against a small fixed list of sessions, comparing the full error text as well as the
 * wrapped error, and CheckLocal against sessions that differ only in where they run.
 */
#include "frontend/resume/resume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::resume {
namespace {

protocol::Session S(std::string id, bool archived = false) {
  protocol::Session s;
  s.ID = std::move(id);
  s.Archived = archived;
  return s;
}

TEST(FindTest, PicksOneSessionOrSaysWhy) {
  // The order matters: "abc12" stands before "abc1" and "cur99" before "cur9", so a search that
  // stopped at the first prefix match would give the wrong session for "abc1".
  const std::vector<protocol::Session> list = {
      S("abc12"), S("abc1"), S("7f30aa"), S("dead01", /*archived=*/true), S("cur99"), S("cur9")};
  struct Case {
    const char* want;
    const char* skip;
    const char* id;     // the session found, "" when it fails
    const char* error;  // the error's text
    const Error* is;
  };
  const Case cases[] = {
      {"abc1", "", "abc1", "", nullptr},  // exact wins over the earlier "abc12"
      {"  7f3 \t", "", "7f30aa", "", nullptr},
      {"abc", "", "", "more than one session matches \"abc\" (2 sessions: abc12, abc1)",
       &ErrAmbiguous},
      {"dead01", "", "", "no session matches \"dead01\"", &ErrNoMatch},
      {"zz\"", "", "", "no session matches \"zz\\\"\"", &ErrNoMatch},
      {" \t ", "", "", "no session matches: empty session id", &ErrNoMatch},
      {"cur9", "cur9", "cur99", "", nullptr},  // skipped itself, another id begins with it
      {"cur99", "cur99", "", "no session matches \"cur99\"", &ErrNoMatch},
  };
  for (const Case& c : cases) {
    Result<protocol::Session> got = Find(list, c.want, c.skip);
    // An empty id marks a case that must fail; only those cases read error and is, which is why
    // the others may leave is null.
    if (*c.id != '\0') {
      ASSERT_TRUE(got.ok()) << c.want << ": " << got.err().Message();
      EXPECT_EQ(got->ID, c.id) << c.want;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.err().Message(), c.error);
    EXPECT_TRUE(Is(got.err(), *c.is)) << c.want;
  }
}

TEST(FindTest, ListsFiveCandidatesThenAnEllipsis) {
  std::vector<protocol::Session> five, seven;
  // Puts s1 to s5 in five and s6 and s7 in seven; the insert below then sets the first five in
  // front, so seven holds s1 to s7 in order.
  for (int i = 1; i <= 7; ++i) {
    (i <= 5 ? five : seven).push_back(S("s" + std::to_string(i)));
  }
  seven.insert(seven.begin(), five.begin(), five.end());
  // Five matches are exactly the number listed in full, so no ellipsis may follow; seven go past
  // it, yet the message must still count all seven.
  Result<protocol::Session> got = Find(five, "s", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(),
            "more than one session matches \"s\" (5 sessions: s1, s2, s3, s4, s5)");
  got = Find(seven, "s", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err().Message(),
            "more than one session matches \"s\" (7 sessions: s1, s2, s3, s4, s5, …)");
}

TEST(CheckLocalTest, RemoteIsTestedBeforeCloud) {
  protocol::Session local = S("a");
  EXPECT_FALSE(CheckLocal(local));

  // Both conditions hold for this session, so only the order of the tests in CheckLocal decides
  // which error comes back.
  protocol::Session remote = S("b");
  remote.Remote.emplace();
  remote.ExecutionTarget = "cloud";
  EXPECT_EQ(CheckLocal(remote), ErrRemoteSession);

  protocol::Session cloud = S("c");
  cloud.ExecutionTarget = "cloud";
  EXPECT_EQ(CheckLocal(cloud), ErrCloudSession);

  protocol::Session cloud_only = S("d");
  cloud_only.CloudOnly = true;
  EXPECT_EQ(CheckLocal(cloud_only), ErrCloudSession);
}

}  // namespace
}  // namespace quelt::resume
