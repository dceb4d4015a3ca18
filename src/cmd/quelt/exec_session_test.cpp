/*
 * Checks the session choice and the log of an exec run without starting the program. Id tests use
 * a temporary home, because a requested id is compared with real entries in its sessions folder.
 * Resume tests replace the agent with a requester that hands out queued events and notes each
 * question, so they can check both the outcome and whether the second question was asked. Log
 * tests write around Open and Close and then read the file back, which shows what was buffered,
 * kept or dropped.
 */
#include "cmd/quelt/exec_session.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/regexp.h"
#include "protocol/conversation_ops.h"
#include "protocol/turn_events.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

// The caller must hold on to the returned object while using its paths, since it owns the folder.
std::unique_ptr<testutil::TempHome> Home() {
  auto home = testutil::NewTempHome();
  EXPECT_TRUE(home.ok());
  return std::move(home).value();
}

// Blank values count as absent, so a flag set to spaces or a tab does not clash with the other
// one.
TEST(ExecSessionFlagsTest, ResumeAndSessionIDExcludeEachOther) {
  EXPECT_FALSE(checkExecSessionFlags("", ""));
  EXPECT_FALSE(checkExecSessionFlags("abc", "  "));
  EXPECT_FALSE(checkExecSessionFlags(" \t", "run_1"));
  Error both = checkExecSessionFlags("abc", "run_1");
  ASSERT_TRUE(both);
  EXPECT_EQ(both.Message(), "use either --resume or --session-id");
}

TEST(NewExecSessionIDTest, FreshIDsHaveTheRunFormAndDiffer) {
  auto home = Home();
  Result<std::string> a = newExecSessionID(home->Path(), "");
  Result<std::string> b = newExecSessionID(home->Path(), " ");
  ASSERT_TRUE(a.ok() && b.ok());
  // Thirteen digits fit Unix milliseconds from 2001 until 2286, so the fixed width holds for any
  // sensible clock.
  Result<Regexp> form = Regexp::Compile("^run_[0-9]{13}_[0-9a-f]{8}$");
  ASSERT_TRUE(form.ok());
  EXPECT_TRUE(form->MatchString(*a)) << *a;
  EXPECT_TRUE(form->MatchString(*b)) << *b;
  // Made within the same millisecond or not, the random part tells them apart.
  EXPECT_NE(a->substr(a->rfind('_')), b->substr(b->rfind('_')));
}

// Each case gives either the accepted id or the full text of the refusal. Surrounding blanks are
// trimmed before the check, so "  my-run_1 " is accepted as "my-run_1".
TEST(NewExecSessionIDTest, RequestedIDsAreCheckedAgainstTheSessionsFolder) {
  auto home = Home();
  ASSERT_FALSE(MkdirAll(home->Join("sessions/taken"), 0755));
  // The link's target does not exist, so a check that followed links would wrongly report the name
  // as free.
  ASSERT_FALSE(Symlink("/nonexistent", home->Join("sessions/dangling")));
  const std::string invalid = "invalid session id (no path separators, \"..\" or leading \".\")";
  struct Case {
    const char* requested;
    const char* id;     // "" when refused
    std::string error;  // the refusal's text
  };
  const Case cases[] = {
      {"  my-run_1 ", "my-run_1", ""},
      {"a/b", "", "--session-id \"a/b\": " + invalid},
      {"..", "", "--session-id \"..\": " + invalid},
      {"x..y", "", "--session-id \"x..y\": " + invalid},
      {"a\\b", "", "--session-id \"a\\\\b\": " + invalid},
      {".", "", "--session-id \".\": " + invalid},
      {".hidden", "", "--session-id \".hidden\": " + invalid},
      {"taken", "",
       "--session-id \"taken\": session already exists; use --resume taken to continue it"},
      // A link is looked at, not followed: its name is taken even though its target is missing.
      {"dangling", "",
       "--session-id \"dangling\": session already exists; use --resume dangling to continue it"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = newExecSessionID(home->Path(), c.requested);
    // An empty id marks a case that must be refused; the rest must succeed and skip the error
    // check.
    if (*c.id != '\0') {
      ASSERT_TRUE(got.ok()) << c.requested << ": " << got.err().Message();
      EXPECT_EQ(*got, c.id);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.requested;
    EXPECT_EQ(got.err().Message(), c.error);
  }
}

// Answers list_sessions and get_run_state from a script, recording what it was asked.
class ScriptedRequester : public execSessionRequester {
 public:
  // Handed out from the front, one per request, whatever the operation is. The order must
  // therefore follow the order of the calls: first the session list, then the run state.
  std::deque<Result<agent::EventPtr>> answers;
  std::vector<std::string> asked;  // operation kinds and ids

  // Notes the question before answering, so a request that fails is still recorded.
  Result<agent::EventPtr> Request(const Context& ctx, agent::OpPtr op) override {
    if (auto* list = dynamic_cast<protocol::OpListSessions*>(op.get())) {
      asked.push_back("list " + list->ID);
    } else if (auto* state = dynamic_cast<protocol::OpGetRunState*>(op.get())) {
      asked.push_back("run_state " + state->SessionID + " " + state->ID);
    }
    // Running out of answers is itself a scripted failure: a case that supplies only the list
    // makes the run state request fail.
    if (answers.empty()) return NewError("no answer");
    Result<agent::EventPtr> next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

agent::EventPtr SessionList(std::vector<protocol::Session> sessions) {
  auto event = std::make_shared<protocol::EventSessionListUpdate>();
  event->Sessions = std::move(sessions);
  return event;
}

agent::EventPtr ErrorEvent(std::string code, std::string message) {
  auto event = std::make_shared<protocol::EventError>();
  event->Code = std::move(code);
  event->Message = std::move(message);
  return event;
}

// A session with nothing but its id set, which resolves as local and unarchived unless a test
// changes it.
protocol::Session S(std::string id) {
  protocol::Session s;
  s.ID = std::move(id);
  return s;
}

// All cases search the same list, which mixes plain sessions with an archived one and two that
// belong to the cloud. Archived sessions are treated as absent, while cloud sessions are found and
// then refused with advice.
TEST(ResolveExecResumeTest, PicksTheSessionAndAsksForItsRunState) {
  protocol::Session archived = S("run_9");
  archived.Archived = true;
  protocol::Session cloud = S("cloudy");
  cloud.ExecutionTarget = "cloud";
  protocol::Session cloud_only = S("c_only");
  cloud_only.CloudOnly = true;
  std::vector<protocol::Session> list = {S("run_1"), S("run_12"), archived, cloud, cloud_only};
  // Six matches are one more than the error message spells out, so the expected text ends in an
  // ellipsis after many_4.
  for (int i = 0; i < 6; ++i) list.push_back(S("many_" + std::to_string(i)));

  struct Case {
    const char* want;
    const char* id;
    const char* error;
  };
  // The case "c_o" is only a prefix, yet its error names c_only: the refusal comes after the match
  // and uses the id that was found.
  const Case cases[] = {
      {"run_1", "run_1", ""},  // the exact id wins over the longer run_12
      {"run_12", "run_12", ""},
      {"run_9", "", "--resume: no session matches \"run_9\""},
      {"", "", "--resume: no session matches: empty session id"},
      {"many", "",
       "--resume: more than one session matches \"many\" (6 sessions: many_0, many_1, many_2, "
       "many_3, many_4, …)"},
      {"cloudy", "",
       "--resume cloudy: this session runs on the cloud computer; continue it in the Quelt "
       "desktop app"},
      {"c_o", "",
       "--resume c_only: this session runs on the cloud computer; continue it in the Quelt "
       "desktop app"},
  };
  for (const Case& c : cases) {
    ScriptedRequester requester;
    requester.answers.push_back(SessionList(list));
    // The usual reply for a session without a run, which must not stop the resume. Refused cases
    // leave it unused.
    requester.answers.push_back(ErrorEvent("RUN_NOT_FOUND", "no run"));
    Result<protocol::Session> got = resolveExecResume(Background(), requester, c.want);
    if (*c.id == '\0') {
      ASSERT_FALSE(got.ok()) << c.want;
      EXPECT_EQ(got.err().Message(), c.error);
      // A refusal must come straight after the list, with no run state asked for.
      EXPECT_EQ(requester.asked.size(), 1u) << c.want;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.want << ": " << got.err().Message();
    EXPECT_EQ(got->ID, c.id);
    ASSERT_EQ(requester.asked.size(), 2u);
    // Only the prefix is compared, because the rest of the operation's id is taken from the clock.
    EXPECT_TRUE(requester.asked[0].starts_with("list exec_resume_list_")) << requester.asked[0];
    EXPECT_TRUE(
        requester.asked[1].starts_with(std::string("run_state ") + c.id + " exec_resume_run_"))
        << requester.asked[1];
  }
}

// The two requests are treated differently: every failure of the list ends the resume with its
// cause in the message, while a failure of the run state leaves the result intact.
TEST(ResolveExecResumeTest, ListFailuresAreReportedAndRunStateNeverFails) {
  struct Case {
    const char* name;
    std::vector<Result<agent::EventPtr>> answers;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"request error",
                   {Result<agent::EventPtr>(NewError("agent: closed"))},
                   "list sessions: agent: closed"});
  cases.push_back(
      {"error event", {ErrorEvent("X", "store unavailable")}, "list sessions: store unavailable"});
  // An event that is neither a list nor an error is refused by its type name, so a mismatched
  // answer is not read as an empty list.
  cases.push_back({"other event",
                   {agent::EventPtr(std::make_shared<protocol::EventChatRunStarted>())},
                   "list sessions: unexpected protocol.EventChatRunStarted"});
  // The list is the only answer, so the second request gets the requester's "no answer" error.
  cases.push_back({"run state request fails", {SessionList({S("run_1")})}, ""});
  cases.push_back(
      {"run state error", {SessionList({S("run_1")}), ErrorEvent("BUSY", "store busy")}, ""});
  // Taken by non-const reference because the answers are moved out of the case into the requester.
  for (Case& c : cases) {
    ScriptedRequester requester;
    for (auto& answer : c.answers) requester.answers.push_back(std::move(answer));
    Result<protocol::Session> got = resolveExecResume(Background(), requester, "run_1");
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().Message();
      EXPECT_EQ(got->ID, "run_1");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.err().Message(), c.error) << c.name;
  }
}

// Follows the log through its three states. The two early lines must come first in the file, in
// the order written, and the old content must be gone because Open was told to truncate.
TEST(ExecLogTest, BuffersUntilOpenAndDropsAfterClose) {
  auto home = Home();
  std::string path = home->Join("full_output.log");
  ASSERT_FALSE(WriteFile(path, "old content\n"));
  execLog log;
  ASSERT_TRUE(log.Write("early 1\n").ok());
  ASSERT_EQ(*log.Write("early 2\n"), 8u);
  log.Open(path, /*truncate=*/true);
  ASSERT_TRUE(log.Write("after open\n").ok());
  log.Close();
  // The line is dropped, yet its full 12 bytes are reported as taken, so a late logger sees no
  // failure.
  EXPECT_EQ(*log.Write("after close\n"), 12u);
  EXPECT_EQ(*ReadFile(path), "early 1\nearly 2\nafter open\n");
}

// The case of a continued session: without truncation the buffered start-up line lands after the
// earlier turn and before the new one.
TEST(ExecLogTest, AppendingKeepsEarlierContent) {
  auto home = Home();
  std::string path = home->Join("full_output.log");
  ASSERT_FALSE(WriteFile(path, "turn one\n"));
  execLog log;
  ASSERT_TRUE(log.Write("start-up line\n").ok());
  log.Open(path, /*truncate=*/false);
  ASSERT_TRUE(log.Write("turn two\n").ok());
  log.Close();
  EXPECT_EQ(*ReadFile(path), "turn one\nstart-up line\nturn two\n");
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.ok());
}

TEST(ExecLogTest, AFailedOpenLeavesTheRunWithoutASessionLog) {
  auto home = Home();
  execLog log;
  ASSERT_TRUE(log.Write("pending\n").ok());
  // Open creates the file but not its parent folders, so this fails. It also discards the buffered
  // line and makes the log drop what follows.
  log.Open(home->Join("missing/folder/full_output.log"), true);
  EXPECT_TRUE(log.Write("dropped\n").ok());
  // A later open still works; nothing pending is carried into it.
  std::string path = home->Join("late.log");
  log.Open(path, true);
  ASSERT_TRUE(log.Write("late\n").ok());
  log.Close();
  // Neither "pending" nor "dropped" may appear, since the failed open cleared the buffer and
  // nothing was buffered after it.
  EXPECT_EQ(*ReadFile(path), "late\n");
}

// The file must not exist beforehand, because the mode passed to open applies only when the file
// is created.
TEST(ExecLogTest, NewFilesAreTheOwnersAlone) {
  auto home = Home();
  std::string path = home->Join("full_output.log");
  execLog log;
  log.Open(path, true);
  log.Close();
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.ok());
  // The log receives the whole conversation.
  EXPECT_EQ(info->Perm(), 0600u);
}

}  // namespace
}  // namespace quelt::cmdquelt
