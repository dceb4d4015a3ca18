// The approval record, the scans it shares with the question record, and the absence cache.
#include <gtest/gtest.h>

#include "fileops/fileops.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/interactions_test_support.h"
#include "session/sqlite_store.h"

namespace quelt::appserver {
namespace {

using testing::FakeTenantStore;
using testing::SessionsRoot;

// Drives the approval record through a real InteractionStore, first on local session folders and
// then with a tenant store bound, whose stored text the tests read and overwrite directly. Other
// tests cover the manifest checks, the random IDs, the absence cache and the transcript scans. A
// fake clock fixes the time, so filled-in creation times can be compared exactly. Tests that call
// the write method directly take durableApprovalMu first, as insert and remove do for themselves.
durablePendingApproval Single(std::string call_id, int64_t created_at) {
  durablePendingApproval r;
  r.CallID = std::move(call_id);
  r.SessionID = "s1";
  r.OpID = "op1";
  r.ToolCallID = "tc_" + r.CallID;
  r.ToolName = "exec";
  r.Args = R"({"command":"a<b"})";
  r.CreatedAt = created_at;
  return r;
}

TEST(DurableApprovalsTest, LocalRecordInsertOrderAndRemoval) {
  SessionsRoot root;
  FakeClock clock(Time::UnixMilli(5000));
  // The empty first argument leaves the store unbound, so records go to the local session storage
  // that session::ReadRecord reads below.
  InteractionStore store({}, root.root(), &clock);
  const std::string folder = root.folder("s1");
  const std::string path = filepath::Join(folder, "pending_approvals.json");

  // Loading before the first insert gives an empty list, not an error.
  EXPECT_TRUE(store.loadDurablePendingApprovals(folder).value().empty());
  EXPECT_TRUE(store.insertDurablePendingApproval(folder, Single("b", 10)).value());
  EXPECT_TRUE(store.insertDurablePendingApproval(folder, Single("a", 10)).value());
  // A creation time of 0 is replaced by the clock's 5000, which puts "c" behind the two records
  // created at 10.
  EXPECT_TRUE(store.insertDurablePendingApproval(folder, Single("c", 0)).value());
  // Empty folder or call id: nothing happens.
  EXPECT_FALSE(store.insertDurablePendingApproval("", Single("d", 1)).value());
  EXPECT_FALSE(store.insertDurablePendingApproval(folder, Single("", 1)).value());

  // The raw text is compared, so the refused duplicate must not even reorder the list or move the
  // time of "a" from 10 to 99.
  const std::string before = session::ReadRecord(Background(), path).value();
  EXPECT_FALSE(store.insertDurablePendingApproval(folder, Single("a", 99)).value());
  EXPECT_EQ(session::ReadRecord(Background(), path).value(), before);

  std::vector<durablePendingApproval> got = store.loadDurablePendingApprovals(folder).value();
  ASSERT_EQ(got.size(), 3u);
  // "b" went in first, but at equal times the call ID decides.
  EXPECT_EQ(got[0].CallID, "a");
  EXPECT_EQ(got[1].CallID, "b");
  EXPECT_EQ(got[2].CallID, "c");
  EXPECT_EQ(got[2].CreatedAt, 5000);
  EXPECT_FALSE(got[0].Decision.has_value());
  EXPECT_EQ(got[0].Args, R"({"command":"a<b"})");

  // A batch member leaves only with its batch.
  got[1].BatchID = "batch1";
  {
    // The block must end before the removal below, which takes the same mutex itself.
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(store.writeDurablePendingApprovals(folder, got));
  }
  store.removeDurablePendingApproval(folder, "b");
  EXPECT_EQ(store.loadDurablePendingApprovals(folder)->size(), 3u);
  {
    MutexLock lock(durableApprovalMu);
    claimedDurableApprovals.insert("a");
  }
  store.removeDurablePendingApproval(folder, "a");
  // An unknown ID is no error and drops no record: of the three, only "a" has gone.
  store.removeDurablePendingApproval(folder, "missing");
  EXPECT_EQ(store.loadDurablePendingApprovals(folder)->size(), 2u);
  {
    MutexLock lock(durableApprovalMu);
    // The claim set by hand above must have gone together with the record.
    EXPECT_FALSE(claimedDurableApprovals.count("a"));
    // Rewriting an empty list deletes the local record.
    ASSERT_FALSE(store.writeDurablePendingApprovals(folder, {}));
  }
  EXPECT_TRUE(fileops::FileMissing(session::ReadRecord(Background(), path).err()));
  EXPECT_TRUE(store.loadDurablePendingApprovals(folder).value().empty());
}

// With a store bound, the test sees the exact JSON, the form of an empty list and what happens to
// text that does not parse.
TEST(DurableApprovalsTest, BoundRecordEncodingAndFailures) {
  SessionsRoot root;
  FakeClock clock(Time::UnixMilli(1));
  auto tenant = std::make_shared<FakeTenantStore>();
  InteractionStore store(session::ControlFiles{tenant}, root.root(), &clock);
  const std::string folder = root.folder("s1");

  durablePendingApproval r = Single("x", 7);
  // Decision is optional: false is a decision that was made and must appear in the JSON, unlike
  // the unset value checked in the local test.
  r.Decision = false;
  r.Manifest = {{"tc1", "exec", "{}", true}};
  r.BatchID = "b1";
  ASSERT_TRUE(store.insertDurablePendingApproval(folder, r).value());
  EXPECT_EQ(tenant->records["s1/pending_approvals.json"],
            R"([{"call_id":"x","session_id":"s1","op_id":"op1","batch_id":"b1","manifest":)"
            R"([{"tool_call_id":"tc1","tool_name":"exec","args":"{}","approval_required":true}],)"
            R"("tool_call_id":"tc_x","tool_name":"exec","args":"{\"command\":\"a\u003cb\"}",)"
            R"("decision":false,"created_at":7}])");
  {
    MutexLock lock(durableApprovalMu);
    ASSERT_FALSE(store.writeDurablePendingApprovals(folder, {}));
  }
  // Unlike the local record, the bound one stays, holding an empty list.
  EXPECT_EQ(tenant->records["s1/pending_approvals.json"], "[]");

  tenant->records["s1/pending_approvals.json"] = "{not json";
  Result<std::vector<durablePendingApproval>> bad = store.loadDurablePendingApprovals(folder);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message().rfind("decode pending approvals: ", 0), 0u);
  // The insert must fail on unreadable text; treating it as an empty list would overwrite whatever
  // was stored.
  EXPECT_FALSE(store.insertDurablePendingApproval(folder, Single("y", 1)).ok());
}

TEST(DurableApprovalsTest, ManifestChecksAndFreshIDs) {
  struct Case {
    std::vector<durableApprovalManifestEntry> manifest;
    // An empty string means the manifest is accepted, as for "a" beside "a ", which differ because
    // duplicates are matched untrimmed.
    std::string want;
  } cases[] = {
      {{}, "approval batch manifest is empty"},
      {{{" ", "exec", "{}", true}}, "approval batch manifest entry 0 has no tool_call_id"},
      {{{"a", "exec", "{}", true}, {"a", "read_file", "{}", false}},
       "approval batch manifest contains duplicate tool_call_id \"a\""},
      {{{"a", "exec", "{}", true}, {"a ", "exec", "{}", false}}, ""},
      {{{"a", "read_file", "{}", false}}, "approval batch manifest has no approval-required tools"},
  };
  for (const Case& c : cases) {
    Error err = validateDurableApprovalManifest(c.manifest);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
  auto lower_hex = [](std::string_view s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  // The existing ID is not 32 hex digits long, so it cannot clash with a fresh one; this checks
  // the format, not the retry.
  Result<std::string> id = newUniqueDurableApprovalCallID({Single("approval_x", 1)});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->rfind("approval_", 0), 0u);
  // "approval_" is 9 characters long, and the 16 random bytes after it make 32 hex digits.
  EXPECT_TRUE(lower_hex(std::string_view(*id).substr(9), 32)) << *id;
  EXPECT_TRUE(lower_hex(newApprovalResponseToken().value(), 64));
}

// A hit needs the same folder, the same modification stamp and an age below ten seconds: 9 seconds
// still counts, 10 does not.
TEST(InteractionScansTest, AbsenceCache) {
  pendingFileAbsence cache;
  const Time t0 = Time::UnixMilli(1000000);
  cache.record("/s/a", 42, t0);
  EXPECT_TRUE(cache.known("/s/a", 42, t0.Add(std::chrono::seconds(9))));
  EXPECT_FALSE(cache.known("/s/a", 43, t0));
  EXPECT_FALSE(cache.known("/s/a", 42, t0.Add(std::chrono::seconds(10))));
  EXPECT_FALSE(cache.known("/s/b", 42, t0));
  // With "/s/a" this makes 4097 entries. The failed lookups above did not drop "/s/a", and it is
  // still known at its original time.
  for (int i = 0; i < 4096; ++i) cache.record("/s/f" + std::to_string(i), 1, t0);
  EXPECT_TRUE(cache.known("/s/a", 42, t0));  // 4097 entries now
  cache.record("/s/new", 1, t0);
  // The size limit acts on the next record call, which drops "/s/a" yet keeps the entry being
  // added.
  EXPECT_FALSE(cache.known("/s/a", 42, t0));
  EXPECT_TRUE(cache.known("/s/new", 1, t0));
}

TEST(InteractionScansTest, BoundTranscriptScans) {
  SessionsRoot root;
  FakeClock clock(Time::UnixMilli(1));
  auto tenant = std::make_shared<FakeTenantStore>();
  InteractionStore store(session::ControlFiles{tenant}, root.root(), &clock);
  const std::string transcript = filepath::Join(root.folder("s1"), "messages.jsonl");
  std::vector<provider::Message> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(testing::ToolResult("t" + std::to_string(i)));
  tenant->transcripts["s1"] = messages;

  int lines = 0;
  // Returning false from the visitor stops the scan, so one of the five messages is seen, passed
  // with its newline.
  ASSERT_FALSE(store.visitJSONLLines(transcript, [&](std::string_view line) {
    ++lines;
    EXPECT_EQ(line.back(), '\n');
    return false;
  }));
  EXPECT_EQ(lines, 1);

  struct Case {
    std::set<std::string> wanted;
    std::set<std::string> found;
  } cases[] = {
      {{"t0", "t4"}, {"t0", "t4"}},
      {{"t0", "t9"}, {"t0"}},
      {{"t1", "t2"}, {"t1", "t2"}},
  };
  // The result is the part of the wanted set that was found; "t9" is absent from the transcript
  // and is left out without an error.
  for (const Case& c : cases) {
    auto [found, err] = store.findControlToolResults(Background(), transcript, c.wanted);
    EXPECT_FALSE(err);
    EXPECT_EQ(found, c.found);
  }
  EXPECT_TRUE(store.sessionFileHasToolResult(Background(), transcript, "t3"));
  EXPECT_FALSE(store.sessionFileHasToolResult(Background(), transcript, "t7"));
  // A transcript the store does not have is a failed scan.
  EXPECT_FALSE(store.sessionFileHasToolResult(
      Background(), filepath::Join(root.folder("nope"), "messages.jsonl"), "t0"));

  tenant->records["s1/pending_approvals.json"] = "[]";
  tenant->records["s2/pending_ask_users.json"] = "[]";
  // The approvals record is asked for, yet s2, which has only a questions record, is listed too:
  // with a bound store the listing covers both kinds.
  EXPECT_EQ(store.controlSessionIDs(Background(), root.root(), "pending_approvals.json").value(),
            (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(store.controlEntryIDs(root.root()).value(), (std::vector<std::string>{"s1", "s2"}));
}

}  // namespace
}  // namespace quelt::appserver
