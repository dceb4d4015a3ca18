/*
 * Title and listability rules are checked as plain functions over tables of cases, while the
 * fixture tests write sessions through a manager and read them back as catalog rows, record
 * lookups or direct SQL. The recovery tests first leave sessions marked dirty, then replace the
 * manager with a new one over the same data folder, so what recovery sees comes from the database
 * and not from sessions still in memory. That order matters, because they also check which
 * sessions recovery had to load.
 */
#include "session/catalog.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/time.h"
#include "base/utf8.h"
#include "session/activity.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;
using testing::QueryInt;

// A placeholder title is recognised even with spaces around it, and yields only when there is a
// preview: with an empty preview it stays. The preview is used as it stands, so "  hi " keeps its
// spaces.
TEST(SessionTitleTest, DisplayTitlesAndSkillCommands) {
  struct Case {
    std::string id, title, preview, want;
  };
  // Ten characters over the 60 limit, so the case that uses it must come back as 60 characters
  // plus "...", with the channel prefix not counted towards the limit.
  const std::string seventy(70, 'x');
  for (const Case& c : std::vector<Case>{
           {"s1", "新对话", "hello", "hello"},
           {"s1", "新对话", "", "新对话"},
           {"s1", " 对话 ", "  hi ", "  hi "},
           {"s1", "远程对话", "p", "p"},
           {"s1", "Plan", "hello", "Plan"},
           {"s1", "", "hello", "hello"},
           {"wechat:abc", "", seventy, "微信 · " + std::string(60, 'x') + "..."},
           {"feishu_1", "", "p", "飞书 · p"},
           {"dingtalk:1", "", "p", "钉钉 · p"},
       }) {
    EXPECT_EQ(sessionDisplayTitle(c.id, c.title, c.preview), c.want) << c.title << "|" << c.preview;
  }
  // Code points, not bytes, are counted.
  std::string wide;
  // One character over the limit: 60 are kept and three dots added, which makes 63 code points.
  // Each character takes three bytes in UTF-8, so a cut at 60 bytes would keep only 20 of them and
  // give 23.
  for (int i = 0; i < 61; ++i) wide += "字";
  EXPECT_EQ(utf8::RuneCount(sessionTitle("s", wide)), 63u);

  // A slash followed by a space is not a command, so "/ x" stays whole. Text without a command is
  // returned too, and blank input ends up empty.
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"/review", "/review"},
                                                        {"  /review  fix the bug  ", "fix the bug"},
                                                        {"/ x", "/ x"},
                                                        {"plain", "plain"},
                                                        {"   ", ""}}) {
    EXPECT_EQ(stripLeadingSkillCommand(in), want) << in;
  }
}

TEST(SessionTitleTest, MetadataListable) {
  struct Case {
    std::string name;
    SessionMetadata md;
    bool want;
  };
  SessionMetadata remote_half;
  // A device without a session is an incomplete binding and must not list the conversation; the
  // next case adds the session ID and does.
  remote_half.Remote = RemoteSessionMetadata{.DeviceID = "d"};
  SessionMetadata remote;
  remote.Remote = RemoteSessionMetadata{.DeviceID = "d", .SessionID = "s"};
  SessionMetadata project;
  project.Project = SessionProjectMetadata{.ProjectID = "p"};
  SessionMetadata goal;
  goal.Goal = GoalMetadata{.Objective = "ship"};
  SessionMetadata blank_goal;
  // Blank text counts as missing here, just as it does for the title made of two spaces below.
  blank_goal.Goal = GoalMetadata{.Objective = "  "};
  for (const Case& c : std::vector<Case>{{"empty", {}, false},
                                         {"title", {.Title = "t"}, true},
                                         {"blank title", {.Title = "  "}, false},
                                         {"effort", {.ReasoningEffort = "high"}, true},
                                         {"model only", {.Model = "m"}, false},
                                         {"half remote", remote_half, false},
                                         {"remote", remote, true},
                                         {"project", project, true},
                                         {"goal", goal, true},
                                         {"blank goal", blank_goal, false}}) {
    EXPECT_EQ(metadataListable(c.md), c.want) << c.name;
  }
}

using SessionCatalogTest = testing::ManagerTest;

// Sessions a and b share the update time 5000 to fix the outcome of a tie, c is newer at 9000, and
// the others are there to be left out.
TEST_F(SessionCatalogTest, RowsListedInUpdateOrderWithTitlesModelsAndTimes) {
  std::shared_ptr<Session> a = Get("a");
  // Read before the append to give the creation time a lower bound. The message's own time of 1000
  // could not serve, since creation is dated by the commit and not by the message.
  const int64_t before_first_commit = Time::Now().UnixMilli();
  // The leading command is dropped from both the title and the preview of the row, and the time
  // 1000 becomes its activity time.
  ASSERT_FALSE(a->Append(ctx_, Msg("user", "/plan  hello there", 1000)));
  SetMeta(a, [](SessionMetadata* md) {
    md->UpdatedAt = 5000;
    md->Model = "z";
  });
  std::shared_ptr<Session> b = Get("b");
  SetMeta(b, [](SessionMetadata* md) {
    md->Title = "Titled";
    md->UpdatedAt = 5000;
    md->Model = "z";
  });
  // Three runs name two models, so the row must list m2 once. The metadata model "z" must not
  // appear, because models named by runs take its place.
  ASSERT_FALSE(WriteRecord(ctx_, filepath::Join(b->Dir(), "run_control.json"),
                           R"({"runs":{"r1":{"model":"m2","started_at":1},)"
                           R"("r2":{"model":"m1","started_at":2},"r3":{"model":"m2"}}})"));
  std::shared_ptr<Session> c = Get("c");
  SetMeta(c, [](SessionMetadata* md) {
    md->ReasoningEffort = "high";
    md->UpdatedAt = 9000;
  });
  Get("hidden");  // no message, nothing listable
  std::shared_ptr<Session> d = Get("d");
  SetMeta(d, [](SessionMetadata* md) { md->UpdatedAt = 9500; });  // touched but unlistable
  // A row whose ID begins with a dot is never listed.
  ASSERT_FALSE(Store()->WriteTx(ctx_, [&](sqlite::DB& tx) {
    // Inserted by SQL with a preview and the latest update time, so the row would head the list if
    // its ID did not begin with a dot.
    return tx
        .ExecParams(ctx_, "INSERT INTO sessions(id,imported,preview,updated_at) VALUES(?,1,?,?)",
                    ".dot", "preview", 99999)
        .err();
  }));

  Result<std::vector<WebSession>> rows = Internals::sqliteCatalog(*manager_, ctx_);
  ASSERT_TRUE(rows.ok()) << rows.err().Message();
  std::vector<std::string> ids;
  for (const WebSession& row : *rows) ids.push_back(row.ID);
  // The 9000 row leads and the tie at 5000 puts a before b. Session d would have been ahead of all
  // three at 9500 had a changed update time been enough to list it.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  const WebSession& ra = (*rows)[1];
  EXPECT_EQ(ra.Title, "hello there");
  EXPECT_EQ(ra.Preview, "hello there");
  EXPECT_EQ(ra.TurnCount, 1);
  // This session has no run record, so the metadata model is the fallback.
  EXPECT_EQ(ra.Models, (std::vector<std::string>{"z"}));
  EXPECT_EQ(ra.ActivityAt, 1000);
  // The user message's activity is the conversation's first commit, which dates its creation.
  EXPECT_GE(ra.CreatedAt, before_first_commit);
  const WebSession& rb = (*rows)[2];
  EXPECT_EQ(rb.Title, "Titled");
  EXPECT_EQ(rb.Models, (std::vector<std::string>{"m1", "m2"}));
  // With neither a run record nor a metadata model the list stays empty; no blank name is added.
  EXPECT_TRUE((*rows)[0].Models.empty());
  EXPECT_EQ((*rows)[0].ReasoningEffort, "high");

  // The row's own JSON keys are checked here: the update time is written as updatedAt, and an
  // unset usage total leaves no key behind.
  Result<std::string> encoded = json::Marshal(rb);
  ASSERT_TRUE(encoded.ok());
  EXPECT_NE(encoded->find("\"updatedAt\":5000"), std::string::npos) << *encoded;
  EXPECT_EQ(encoded->find("cumulative_usage"), std::string::npos) << *encoded;
}

TEST_F(SessionCatalogTest, RowTimesFallBackToTheLegacyTranscript) {
  const std::string dir = data_.Path("legacy");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  SessionMetadata md;
  // No stored times and no transcript in the folder leave the creation time at 0, and without a
  // title or preview the title is empty.
  WebSession none = webSessionRow(dir, "legacy", "{}", md, true, "", 0);
  EXPECT_EQ(none.CreatedAt, 0);
  EXPECT_EQ(none.Title, "");

  // The content is not a valid message, which does not matter: only the file's modification time
  // is used.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "messages.jsonl"), "x"));
  const int64_t archive_ms = legacyTranscriptTime(dir);
  EXPECT_GT(archive_ms, 0);
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "messages.compact.jsonl"), "x"));
  Result<FileInfo> info = Stat(filepath::Join(dir, "messages.compact.jsonl"));
  ASSERT_TRUE(info.ok());
  // This must round as the row does: whole seconds times 1000 plus nanoseconds cut to
  // milliseconds, so 2 s and 5,999,999 ns give 2005.
  const int64_t compact_ms = info->mtime_sec * 1000 + info->mtime_nsec / 1000000;
  // Only the update time is stored, so it must be kept while the missing creation time is taken
  // from the current view's file, not from the older transcript.
  md.UpdatedAt = 42;
  WebSession row =
      webSessionRow(dir, "legacy", R"({"title":"新对话","updated_at":42})", md, true, "hi", 3);
  EXPECT_EQ(row.CreatedAt, compact_ms);
  EXPECT_EQ(row.UpdatedAt, 42);
  EXPECT_EQ(row.Title, "hi");
  EXPECT_EQ(row.TurnCount, 3);
}

// A row takes the stored document's members as decoding the document straight into it would,
// whichever way the row is built: keys in other cases, escaped keys, keys only a row has, values
// of the wrong type, nulls.
TEST(SessionRowTest, RowEqualsTheDocumentDecodedIntoIt) {
  const std::string full = R"({"collaboration_mode":"plan","agent_profile":"ap",)"
                           R"("activity_message_id":"msg_1","activity_at":7,"activity_revision":2,)"
                           R"("activity_run_id":"r1","revision":9,"mutation_id":"mu",)"
                           R"("title":"T","literature_paper_id":"pp","model":"m1",)"
                           R"("reasoning_effort":"high","forked_from_id":"src",)"
                           R"("forked_from_title":"Src","fork_root_id":"root",)"
                           R"("forked_from_message_index":4,"created_at":10,"updated_at":20,)"
                           R"("archived":true,"archived_at":30,)"
                           R"("project":{"project_id":"p1","project_title":"P"},)"
                           R"("remote":{"device_id":"d1"},"usage":{"input_tokens":5},)"
                           R"("goal":{"objective":"ship","status":"active"},"workspace":"/w",)"
                           R"("metadata_mutations":{"x":1}})";
  // Each body carries both times, so no row needs a file time and the folder passed below does not
  // have to exist.
  for (const std::string& body : std::vector<std::string>{
           full,
           R"({"MODEL":"m2","Reasoning_Effort":"low","created_at":1,"updated_at":2})",
           R"({"models":["kept"],"created_at":1,"updated_at":2})",
           R"({"Models":["kept"],"created_at":1,"updated_at":2})",
           R"({"mod\u0065ls":["escaped"],"created_at":1,"updated_at":2})",
           R"({"title":"say \"hi\"","turn_count":"x","id":7,"created_at":1,"updated_at":2})",
           R"({"project":null,"goal":null,"model":"m","created_at":1,"updated_at":2})",
           R"({"cumulative_usage":{"input_tokens":3},"preview":"p","created_at":1,"updated_at":2})",
           R"({"CUMULATIVE_USAGE":{"input_tokens":4},"created_at":1,"updated_at":2})",
           // The decoder folds the long s (U+017F) to s, as a full case fold would.
           R"({"modelſ":["folded"],"created_at":1,"updated_at":2})",
           R"({"cumulative_uſage":{"input_tokens":6},"created_at":1,"updated_at":2})",
       }) {
    SessionMetadata meta;
    ASSERT_FALSE(json::Unmarshal(body, &meta)) << body;
    WebSession want;
    // The error is expected for some bodies, such as a turn count of "x" or an ID of 7. The
    // members that did decode are what the row must match.
    json::Unmarshal(body, &want).IgnoreError();
    // From here on the members the row takes from its arguments or the metadata replace whatever
    // the document said, so "preview":"p" becomes "pre" and the ID 7 becomes "s1".
    want.ID = "s1";
    want.Title = sessionDisplayTitle("s1", meta.Title, "pre");
    want.Preview = "pre";
    want.TurnCount = 3;
    // The document spells this key created_at but a row reads createdAt, so decoding into the row
    // leaves it unset and it has to come from the metadata.
    want.CreatedAt = meta.CreatedAt;
    want.UpdatedAt = meta.UpdatedAt;
    const WebSession got = webSessionRow("/nonexistent/s1", "s1", body, meta, true, "pre", 3);
    EXPECT_EQ(got, want) << body << "\n" << *json::Marshal(got) << "\n" << *json::Marshal(want);
  }
}

// Many dirty sessions are looked at in shares on several threads and marked clean together; a
// session whose facts are pending is still recovered.
TEST_F(SessionCatalogTest, ActivityRecoveryOverManySessions) {
  constexpr int kSessions = 150;
  {
    for (int i = 0; i < kSessions; ++i) {
      std::shared_ptr<Session> s = Get("s" + std::to_string(i));
      // The time differs per session, so s3 must end at 1003 and a mix-up between sessions would
      // show.
      ASSERT_FALSE(s->Append(ctx_, Msg("user", "u", 1000 + i)));
    }
    std::shared_ptr<Session> stale = Get("s77");
    // The failing callback makes the next append return an error after its message is stored,
    // which leaves the metadata behind the history.
    stale->SetMetadataPersist([](const std::string&, const std::string&) {
      return std::pair<bool, Error>(false, NewError("killed"));
    });
    EXPECT_TRUE(stale->Append(ctx_, Msg("user", "later", 9000)));
  }
  // The new manager starts with nothing loaded, so the IsLoaded checks at the end show what
  // recovery itself loaded.
  manager_ = NewManager(data_.root());
  StoreRef store = Store();
  ASSERT_EQ(QueryInt(*store, "SELECT count(*) FROM sessions WHERE activity_dirty=1 AND id<>?", ""),
            kSessions);
  ASSERT_FALSE(Internals::recoverCatalogActivity(*manager_, ctx_));
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM sessions WHERE activity_dirty=1 AND id<>?", ""),
            0);
  // The message from the failed append now counts, while a session that was already up to date
  // keeps its time.
  EXPECT_EQ(QueryInt(*store, "SELECT activity_at FROM sessions WHERE id=?", "s77"), 9000);
  EXPECT_EQ(QueryInt(*store, "SELECT activity_at FROM sessions WHERE id=?", "s3"), 1003);
  // Only a session with pending facts is worth loading; the others are marked clean from their
  // stored rows.
  EXPECT_TRUE(manager_->IsLoaded("s77"));
  EXPECT_FALSE(manager_->IsLoaded("s3"));
}

// A session whose metadata does not decode is left dirty without a database read, so a read that
// would fail does not fail the recovery because of it; a session that needs the read does.
TEST_F(SessionCatalogTest, ActivityRecoveryReadFailureOnlyReachesSessionsThatRead) {
  {
    ASSERT_FALSE(Get("bad")->Append(ctx_, Msg("user", "u", 1000)));
    ASSERT_FALSE(Get("good")->Append(ctx_, Msg("user", "u", 1000)));
  }
  manager_ = NewManager(data_.root());
  StoreRef store = Store();
  // A failed ASSERT inside this lambda leaves only the lambda, so the test would carry on with the
  // statements after the call.
  auto exec = [&](std::string_view sql, std::string_view id) {
    ASSERT_FALSE(store->WriteTx(ctx_, [&](sqlite::DB& tx) -> Error {
      return tx.ExecParams(ctx_, sql, std::string(id)).err();
    }));
  };
  exec("UPDATE sessions SET metadata_json='{not json',activity_dirty=1 WHERE id=?", "bad");
  // Marked clean so that the undecodable session is the only one the first recovery looks at.
  exec("UPDATE sessions SET activity_dirty=0 WHERE id=?", "good");
  // Without this table a recovery step that reads runs fails, which makes the read itself visible
  // to the test.
  ASSERT_FALSE(
      store->WriteTx(ctx_, [&](sqlite::DB& tx) { return tx.Exec(ctx_, "DROP TABLE runs"); }));

  EXPECT_FALSE(Internals::recoverCatalogActivity(*manager_, ctx_));
  EXPECT_EQ(QueryInt(*store, "SELECT activity_dirty FROM sessions WHERE id=?", "bad"), 1);

  // Now a session with valid metadata needs the read, so the same call must fail and name the
  // missing table.
  exec("UPDATE sessions SET activity_dirty=1 WHERE id=?", "good");
  Error err = Internals::recoverCatalogActivity(*manager_, ctx_);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("runs"), std::string::npos) << err.Message();
  // The flag has to survive the failure, or a later recovery would pass the session by.
  EXPECT_EQ(QueryInt(*store, "SELECT activity_dirty FROM sessions WHERE id=?", "good"), 1);
}

TEST_F(SessionCatalogTest, ActivityRecoveryLoadsOnlySessionsWithPendingFacts) {
  {
    std::shared_ptr<Session> fresh = Get("fresh");
    ASSERT_FALSE(fresh->Append(ctx_, Msg("user", "u", 1000)));
    // This activity is fully saved, yet the session stays dirty. The flag therefore means "to be
    // checked", not "out of date", and recovery can clear it without loading the session.
    ASSERT_FALSE(fresh->RecordActivity(ctx_, "run:r9", 99999, "r9"));
    std::shared_ptr<Session> stale = Get("stale");
    ASSERT_FALSE(stale->Append(ctx_, Msg("user", "u", 1000)));
    stale->SetMetadataPersist([](const std::string&, const std::string&) {
      return std::pair<bool, Error>(false, NewError("killed"));
    });
    EXPECT_TRUE(stale->Append(ctx_, Msg("user", "later", 5000)));
  }
  manager_ = NewManager(data_.root());
  StoreRef store = Store();
  ASSERT_EQ(QueryInt(*store, "SELECT activity_dirty FROM sessions WHERE id=?", "fresh"), 1);
  ASSERT_FALSE(Internals::recoverCatalogActivity(*manager_, ctx_));
  EXPECT_EQ(QueryInt(*store, "SELECT activity_dirty FROM sessions WHERE id=?", "fresh"), 0);
  EXPECT_FALSE(manager_->IsLoaded("fresh"));
  EXPECT_EQ(QueryInt(*store, "SELECT activity_dirty FROM sessions WHERE id=?", "stale"), 0);
  // The time comes from the message whose metadata update failed, so clearing the flag alone would
  // not pass.
  EXPECT_EQ(QueryInt(*store, "SELECT activity_at FROM sessions WHERE id=?", "stale"), 5000);
}

TEST_F(SessionCatalogTest, ToolResultsApprovalTailsAndInteractionRecords) {
  auto tool = [](std::string call) {
    provider::Message m = Msg("tool", "r");
    m.ToolCallID = std::move(call);
    return m;
  };
  std::shared_ptr<Session> s = Get("s1");
  for (const provider::Message& m : {tool("t1"), tool("t2"), Msg("user", "u")}) {
    ASSERT_FALSE(s->Append(ctx_, m));
  }
  // Narrows the current view to t2 while the full transcript keeps t1 and t2, so the two lookups
  // below must differ.
  ASSERT_FALSE(s->ReplaceMessages(ctx_, {tool("t2")}));
  const std::set<std::string> wanted = {"t1", "t2", "t3"};
  EXPECT_EQ(*FindToolResults(ctx_, filepath::Join(s->Dir(), "messages.jsonl"), wanted),
            (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(*FindToolResults(ctx_, filepath::Join(s->Dir(), "messages.compact.jsonl"), wanted),
            (std::set<std::string>{"t2"}));

  const std::string legacy = data_.Path("legacy");
  ASSERT_FALSE(MkdirAll(legacy, 0755));
  // The junk line sits between two results, and t1 after it must still be found: a bad line is
  // skipped and does not end the lookup.
  ASSERT_FALSE(WriteFile(filepath::Join(legacy, "messages.jsonl"),
                         testing::Line(tool("t3")) + "junk\n" + testing::Line(tool("t1"))));
  EXPECT_EQ(*FindToolResults(ctx_, filepath::Join(legacy, "messages.jsonl"), wanted),
            (std::set<std::string>{"t1", "t3"}));

  provider::Message batch = Msg("assistant", "ask");
  // The value is raw JSON text, so the inner quotes belong to it and make it a JSON string.
  batch.Metadata["approval_batch_id"] = json::RawMessage{R"("b1")"};
  std::shared_ptr<Session> early = Get("early");  // marker on an earlier assistant message only
  ASSERT_FALSE(early->Append(ctx_, batch));
  ASSERT_FALSE(early->Append(ctx_, Msg("assistant", "done")));
  std::shared_ptr<Session> tail = Get("tail");
  ASSERT_FALSE(tail->Append(ctx_, Msg("assistant", "x")));
  ASSERT_FALSE(tail->Append(ctx_, batch));
  // A plain file in the data folder must not be taken for a session.
  ASSERT_FALSE(WriteFile(data_.Path("file"), "not a folder"));
  Result<std::vector<std::string>> tails = ApprovalBatchTailSessionIDs(ctx_, data_.root());
  ASSERT_TRUE(tails.ok()) << tails.err().Message();
  // The legacy session is listed although its transcript ends with a tool result: for a session
  // not yet imported the answer is only "may", and callers have to check further.
  EXPECT_EQ(*tails, (std::vector<std::string>{"legacy", "tail"}));

  ASSERT_FALSE(WriteRecord(ctx_, filepath::Join(s->Dir(), "pending_approvals.json"),
                           R"([{"call_id":"c1"}])"));
  Result<std::vector<std::string>> approvals =
      RecordSessionIDs(ctx_, data_.root(), "pending_approvals.json");
  ASSERT_TRUE(approvals.ok());
  // Again the legacy session appears without having such a record, while imported sessions are
  // listed only if they hold one.
  EXPECT_EQ(*approvals, (std::vector<std::string>{"legacy", "s1"}));
  EXPECT_EQ(RecordSessionIDs(ctx_, data_.root(), "run_control.json").err().Message(),
            "unsupported interaction record");

  StoreRef store = Store();
  EXPECT_TRUE(*store->hasSession(ctx_, "s1"));
  EXPECT_FALSE(*store->hasSession(ctx_, "nope"));
  EXPECT_GT(*store->historyStamp(ctx_, "s1"), 0);
  // An unknown session is an error here, whereas hasSession simply answers false.
  EXPECT_TRUE(store->historyStamp(ctx_, "nope").err());
}

}  // namespace
}  // namespace quelt::session
