/*
 * Exercises ControlFiles both without a store, against a real temporary data folder, and with an
 * in-memory store bound to it. The fake store logs each call and the time left on its deadline
 * before it answers, so the tests can check the ID and name cut from a path as well as the
 * timeout. Its maps and error field are filled directly by the tests to decide what the next call
 * returns.
 */
#include "session/control_files.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/file.h"
#include "base/path.h"
#include "session/ids.h"
#include "session/sqlite_store.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

// A tenant store in memory that remembers what it was asked and with which deadline.
class FakeControlStore final : public ControlStore {
 public:
  Result<std::vector<provider::Message>> ControlTranscript(const Context& ctx,
                                                           std::string_view id) override {
    // Noted before the lookup, so a call that ends in ErrNotExist still appears in calls and
    // budgets.
    note(ctx, "transcript", id, "");
    auto it = transcripts.find(std::string(id));
    if (it == transcripts.end()) return ErrNotExist;
    return it->second;
  }
  Result<std::vector<std::string>> ListControlSessions(const Context& ctx) override {
    note(ctx, "list", "", "");
    return ids;
  }
  Result<std::string> ReadControl(const Context& ctx, std::string_view id,
                                  std::string_view name) override {
    note(ctx, "read", id, name);
    // Records are keyed "id/name", the same form WriteControl stores and the tests fill in, such
    // as "abc/run_control.json".
    auto it = records.find(std::string(id) + "/" + std::string(name));
    if (it == records.end()) return ErrNotExist;
    return it->second;
  }
  Error WriteControl(const Context& ctx, std::string_view id, std::string_view name,
                     std::string_view data) override {
    note(ctx, "write", id, name);
    // The data is kept even when write_err is set, so a write that reports failure still changes
    // records.
    records[std::string(id) + "/" + std::string(name)] = std::string(data);
    return write_err;
  }

  std::map<std::string, std::vector<provider::Message>> transcripts;
  std::map<std::string, std::string> records;
  std::vector<std::string> ids;
  // Empty by default, meaning writes succeed until a test sets it.
  Error write_err;
  std::vector<std::string> calls;  // "op id name"
  std::vector<double> budgets;     // seconds left on each call's deadline

 private:
  void note(const Context& ctx, std::string_view op, std::string_view id, std::string_view name) {
    // Both separators are written even when a part is empty, so a transcript call for s1 is logged
    // as "transcript s1 " with a trailing space.
    calls.push_back(std::string(op) + " " + std::string(id) + " " + std::string(name));
    auto deadline = ctx.Deadline();
    // A context without a deadline is logged as -1, which fails the lower bound checked in the
    // deadline test instead of passing unnoticed.
    budgets.push_back(
        deadline ? std::chrono::duration<double>(*deadline - Context::Clock::now()).count() : -1);
  }
};

TEST(ControlFilesTest, UnboundUsesLocalRecords) {
  DataDir data;
  ControlFiles files;
  EXPECT_FALSE(files.Bound());
  const std::string dir = data.Path("s1");
  const std::string path = filepath::Join(dir, "pending_approvals.json");

  // Nothing is written by the bound write; the caller writes the local record.
  auto [taken, err] = files.WriteBoundControl(path, "[1]");
  EXPECT_FALSE(taken);
  EXPECT_FALSE(err);
  // The refused bound write must leave no trace, so the record is still missing when read back.
  EXPECT_TRUE(Is(files.ReadControl(path).err(), ErrNotExist))
      << files.ReadControl(path).err().Message();

  Error werr = WriteRecord(Background(), path, R"([{"call_id":"c1"}])");
  ASSERT_FALSE(werr) << werr.Message();
  // The comparison is with what the record layer itself returns, not with the literal written
  // above, so the test does not depend on the exact text the layer hands back.
  EXPECT_EQ(files.ReadControl(path).value(), ReadRecord(Background(), path).value());
  EXPECT_NE(files.ReadControl(path)->find("c1"), std::string::npos);

  // Created in reverse order, so a listing in order of creation would fail the sorting check.
  ASSERT_FALSE(MkdirAll(data.Path("b"), 0700));
  ASSERT_FALSE(MkdirAll(data.Path("a"), 0700));
  Result<std::vector<controlEntry>> entries = files.ControlEntries(data.root());
  ASSERT_TRUE(entries.ok()) << entries.err().Message();
  std::vector<std::string> names;
  for (const controlEntry& e : *entries) names.push_back(e.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "s1"), names.end());
  for (const controlEntry& e : *entries) {
    if (e.name == "a") {
      EXPECT_TRUE(e.IsDir());
      // Info succeeds only because a local entry remembers the folder it was listed from and can
      // look up the joined path.
      EXPECT_TRUE(e.Info().ok());
    }
  }

  // A session not yet imported keeps its transcript as a file.
  const std::string transcript = filepath::Join(data.Path("a"), "messages.jsonl");
  const std::string body = testing::Line(Msg("user", "hi")) + testing::Line(Msg("user", "yo"));
  ASSERT_FALSE(WriteFile(transcript, body));
  Result<std::unique_ptr<ControlReader>> reader = files.ControlTranscriptReader(transcript);
  ASSERT_TRUE(reader.ok()) << reader.err().Message();
  // Rest does not move the read position, so the Read below still starts at the first byte.
  EXPECT_EQ((*reader)->Rest(), body);
  char buf[4];
  EXPECT_EQ((*reader)->Read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), body.substr(0, 4));
}

TEST(ControlFilesTest, BoundForwardsWithItsOwnDeadline) {
  auto store = std::make_shared<FakeControlStore>();
  ControlFiles files{store};
  ASSERT_TRUE(files.Bound());
  // Placed straight into the map, so the read below succeeds only if the path is cut into exactly
  // "abc" and "run_control.json".
  store->records["abc/run_control.json"] = "{}";

  // The caller's own cancelled context plays no part: the store gets a fresh one.
  EXPECT_EQ(files.ReadControl("/data/sessions/abc/run_control.json").value(), "{}");
  EXPECT_TRUE(Is(files.ReadControl("/x/abc/metadata.json").err(), ErrNotExist));
  // The folders in front of xyz do not exist and are not looked at; the last two path elements
  // alone decide where the record goes.
  auto [taken, err] = files.WriteBoundControl("/ignored/prefix/xyz/pending_ask_users.json", "[]");
  EXPECT_TRUE(taken);
  EXPECT_FALSE(err);
  EXPECT_EQ(store->records["xyz/pending_ask_users.json"], "[]");
  store->write_err = NewError("tenant store down");
  auto [taken2, err2] = files.WriteBoundControl("/d/xyz/pending_ask_users.json", "[1]");
  // The first value stays true although the write failed: it says that a store handled the record,
  // and the error says how that went.
  EXPECT_TRUE(taken2);
  EXPECT_EQ(err2.Message(), "tenant store down");

  // The missing record and the failed write are in the list too, each exactly once and in order,
  // which shows that ControlFiles does not retry.
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"read abc run_control.json", "read abc metadata.json",
                                      "write xyz pending_ask_users.json",
                                      "write xyz pending_ask_users.json"}));
  // Each budget must lie just under the 5-second limit. The lower bound of 4 leaves up to a second
  // for a slow machine while still catching a missing or much shorter deadline.
  for (double left : store->budgets) {
    EXPECT_GT(left, 4.0);
    EXPECT_LE(left, 5.0);
  }
}

TEST(ControlFilesTest, BoundEntriesAreCheckedSessions) {
  auto store = std::make_shared<FakeControlStore>();
  ControlFiles files{store};
  store->ids = {"s1", "s2"};
  // The folder given plays no part when a store is bound, so a path that need not exist will do.
  Result<std::vector<controlEntry>> entries = files.ControlEntries("/anything");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2u);
  for (const controlEntry& e : *entries) {
    EXPECT_TRUE(e.IsDir());
    EXPECT_EQ(e.Info().err().Message(), "SQL control record has no filesystem metadata");
  }
  EXPECT_EQ((*entries)[1].name, "s2");

  // A valid ID comes first to show that one bad ID fails the whole listing instead of being
  // dropped from it.
  store->ids = {"s1", "../up"};
  Result<std::vector<controlEntry>> bad = files.ControlEntries("/anything");
  ASSERT_FALSE(bad.ok());
  // The validator's error must come through unchanged, with no added text.
  EXPECT_EQ(bad.err().Message(), ValidateSessionID("../up").err().Message());
}

TEST(ControlFilesTest, BoundTranscriptIsJSONLines) {
  auto store = std::make_shared<FakeControlStore>();
  ControlFiles files{store};
  store->transcripts["s1"] = {Msg("user", "a<b"), Msg("assistant", "c&d"), Msg("user", "e>f")};
  // Both paths name session s1 with different record names and must give the same transcript.
  for (std::string_view path : {"/d/s1/messages.jsonl", "/d/s1/anything"}) {
    SCOPED_TRACE(path);
    Result<std::unique_ptr<ControlReader>> reader = files.ControlTranscriptReader(path);
    ASSERT_TRUE(reader.ok());
    const std::string body((*reader)->Rest());
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 3);
    EXPECT_NE(body.find("a\\u003cb"), std::string::npos);
    EXPECT_NE(body.find("c\\u0026d"), std::string::npos);
    provider::Message first;
    // Decoding the first line alone shows that each line stands as a complete JSON value and that
    // the escape turns back into "<".
    ASSERT_FALSE(json::Unmarshal(body.substr(0, body.find('\n')), &first));
    EXPECT_EQ(first.Content, "a<b");
  }
  EXPECT_TRUE(Is(files.ControlTranscriptReader("/d/none/messages.jsonl").err(), ErrNotExist));
}

}  // namespace
}  // namespace quelt::session
