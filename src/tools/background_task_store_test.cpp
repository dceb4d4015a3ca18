/*
 * Checks the store of task records against a real folder, and the broadcaster in memory. The tests
 * with a StoreFixture change a store and then look at the JSON document, the file modes or a
 * second store opened on the same home, which shows what survived on disk. An Error converts to
 * true when it holds a failure, so EXPECT_FALSE around a store call means that the call succeeded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/file.h"
#include "protocol/turn_events.h"
#include "testutil/temp_home.h"
#include "tools/background_tasks.h"

namespace quelt::tools {
namespace {

using std::chrono::hours;

// The exit code is worked out before status is moved into the record; in the other order the
// comparison would read a moved-from string. Any status but "running" gets 0.
BackgroundTaskInfo Record(std::string id, std::string status, Time started) {
  BackgroundTaskInfo info;
  info.ID = std::move(id);
  info.Command = "sleep 1";
  info.StartedAt = started;
  info.ExitCode = status == "running" ? -1 : 0;
  info.Status = std::move(status);
  return info;
}

// The mask drops the file type bits, so a folder and a file can both be compared with plain octal
// modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Owns one home folder. Each call of Open() builds a new store that reads the document again,
// which is how the tests imitate a restart.
struct StoreFixture {
  std::unique_ptr<testutil::TempHome> home = *testutil::NewTempHome();
  std::string Doc() const { return home->Join("background/registry.json"); }
  std::shared_ptr<BackgroundTaskStore> Open() const {
    quelt::Result<std::shared_ptr<BackgroundTaskStore>> store =
        NewBackgroundTaskStore(home->Path());
    EXPECT_TRUE(store.ok()) << store.err().Message();
    // EXPECT_TRUE lets the test go on, so a failed open must give null here instead of
    // dereferencing the result.
    return store.ok() ? *store : nullptr;
  }
};

TEST(BackgroundTaskStoreTest, MemoryOnlyStoreWritesNothing) {
  std::shared_ptr<BackgroundTaskStore> store = *NewBackgroundTaskStore("");
  EXPECT_FALSE(store->Persistent());
  EXPECT_EQ(store->LogsDir(), "");
  EXPECT_FALSE(store->Upsert(Record("bg_1", "running", Time::Now())));
  EXPECT_EQ(store->Get("bg_1")->Command, "sleep 1");
  EXPECT_FALSE(store->maintenanceDurabilityError());
}

// The document and the logs are private: folders 0700, files 0600, also where an earlier run
// left folders readable by everyone.
TEST(BackgroundTaskStoreTest, DocumentFormatAndPrivateModes) {
  StoreFixture f;
  // The folders are made too open beforehand, so the modes checked below must come from the store
  // tightening existing folders, not from creating them.
  ASSERT_FALSE(MkdirAll(f.home->Join("background/logs"), 0755));
  ASSERT_FALSE(Chmod(f.home->Join("background"), 0755));
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->Persistent());
  EXPECT_EQ(store->LogsDir(), f.home->Join("background/logs"));
  EXPECT_EQ(ModeOf(f.home->Join("background")), 0700u);
  EXPECT_EQ(ModeOf(f.home->Join("background/logs")), 0700u);

  // The record with the later id is stored first, so the document's order by id is not just the
  // order of insertion. The half second checks that fractions survive in the JSON.
  BackgroundTaskInfo b = Record("bg_b", "running", Time::Unix(1700000000, 500000000).UTC());
  BackgroundTaskInfo a = Record("bg_a", "done", Time::Unix(1700000001, 0).UTC());
  a.FinishedAt = Time::Unix(1700000002, 0).UTC();
  a.SessionID = "s1";
  ASSERT_FALSE(store->Upsert(b));
  ASSERT_FALSE(store->Upsert(a));
  EXPECT_EQ(ModeOf(f.Doc()), 0600u);
  // Compared byte for byte: an unset finish time or session id is left out, while an empty cwd and
  // a zero pid are still written.
  EXPECT_EQ(*ReadFile(f.Doc()),
            R"({
  "schema": "quelt.bg-registry.v1",
  "tasks": {
    "bg_a": {
      "id": "bg_a",
      "command": "sleep 1",
      "cwd": "",
      "log_path": "",
      "pid": 0,
      "started_at": "2023-11-14T22:13:21Z",
      "finished_at": "2023-11-14T22:13:22Z",
      "status": "done",
      "exit_code": 0,
      "session_id": "s1"
    },
    "bg_b": {
      "id": "bg_b",
      "command": "sleep 1",
      "cwd": "",
      "log_path": "",
      "pid": 0,
      "started_at": "2023-11-14T22:13:20.5Z",
      "status": "running",
      "exit_code": -1
    }
  }
})");
  std::vector<BackgroundTaskInfo> snap = store->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].ID, "bg_a");  // newest start first
}

TEST(BackgroundTaskStoreTest, OpenReadsTheDocument) {
  struct Case {
    std::string doc;
    std::string err;  // empty: opens; "@" stands for the document path
    size_t tasks = 0;
  };
  // A document without a schema field opens, one with another schema does not. Every error text
  // here must contain "@", since the replacement below relies on finding it.
  const std::vector<Case> cases = {
      {R"({"tasks":{"bg_1":{"status":"running"}}})", "", 1},
      {R"({"schema":"quelt.bg-registry.v1","tasks":{}})", "", 0},
      {R"({"schema":"quelt.bg-registry.v2","tasks":{}})",
       R"(registry @: unsupported schema "quelt.bg-registry.v2")"},
      {"{", "parse registry @: "},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    ASSERT_FALSE(MkdirAll(f.home->Join("background"), 0700));
    ASSERT_FALSE(WriteFile(f.Doc(), c.doc, 0600));
    quelt::Result<std::shared_ptr<BackgroundTaskStore>> store =
        NewBackgroundTaskStore(f.home->Path());
    if (c.err.empty()) {
      ASSERT_TRUE(store.ok()) << c.doc << ": " << store.err().Message();
      EXPECT_EQ((*store)->Snapshot().size(), c.tasks);
      continue;
    }
    ASSERT_FALSE(store.ok()) << c.doc;
    std::string want = c.err;
    want.replace(want.find('@'), 1, f.Doc());
    // Only the expected length is compared, so the JSON parser's own wording after the path is not
    // pinned down.
    EXPECT_EQ(store.err().Message().substr(0, want.size()), want);
  }
}

// At open, finished records older than a day are dropped; running ones and those whose process
// may still live are kept whatever their age.
TEST(BackgroundTaskStoreTest, OpenKeepsRecentAndUnsettledRecords) {
  StoreFixture f;
  const Time now = Time::Now();
  // Both done records started 30 hours ago, before the 24-hour horizon, so the finish time alone
  // decides: 25 hours ago is dropped, 23 hours ago is kept.
  BackgroundTaskInfo old_done = Record("bg_old", "done", now.Add(-hours(30)));
  old_done.FinishedAt = now.Add(-hours(25));
  BackgroundTaskInfo recent_done = Record("bg_recent", "done", now.Add(-hours(30)));
  recent_done.FinishedAt = now.Add(-hours(23));
  BackgroundTaskInfo old_running = Record("bg_running", "running", now.Add(-hours(24 * 7)));
  BackgroundTaskInfo old_residue = Record("bg_residue", "lost", now.Add(-hours(24 * 7)));
  old_residue.FinishedAt = now.Add(-hours(24 * 7));
  // Status, start and finish would all let this week-old record go; this flag alone keeps it.
  old_residue.ResiduePending = true;
  {
    auto store = f.Open();
    for (const auto& info : {old_done, recent_done, old_running, old_residue}) {
      ASSERT_FALSE(store->Upsert(info));
    }
  }
  // Old records are filtered only while the document is loaded, so the first store still held all
  // four and a second open is needed.
  auto store = f.Open();
  EXPECT_FALSE(store->Get("bg_old").has_value());
  EXPECT_TRUE(store->Get("bg_recent").has_value());
  EXPECT_TRUE(store->Get("bg_running").has_value());
  EXPECT_TRUE(store->Get("bg_residue").has_value());
}

TEST(BackgroundTaskStoreTest, DeleteRemovesTheLogOfARemovedRecordOnly) {
  StoreFixture f;
  auto store = f.Open();
  BackgroundTaskInfo info = Record("bg_1", "done", Time::Now());
  info.LogPath = store->LogsDir() + "/bg_1.log";
  ASSERT_FALSE(WriteFile(info.LogPath, "out", 0600));
  ASSERT_FALSE(store->Upsert(info));
  const std::string before = *ReadFile(f.Doc());

  const std::string stray = store->LogsDir() + "/bg_2.log";
  ASSERT_FALSE(WriteFile(stray, "x", 0600));
  EXPECT_FALSE(store->Delete("bg_2"));
  // Deleting an unknown id still rewrites the document, with the same content. Its log stays,
  // because the store learns log paths from records and never from file names.
  EXPECT_EQ(*ReadFile(f.Doc()), before);
  EXPECT_TRUE(Stat(stray).ok());

  EXPECT_FALSE(store->Delete("bg_1"));
  EXPECT_FALSE(Stat(info.LogPath).ok());
  EXPECT_FALSE(store->Get("bg_1").has_value());
}

// A failed write keeps the record in memory and is remembered until a later write succeeds.
TEST(BackgroundTaskStoreTest, FailedWriteIsRemembered) {
  StoreFixture f;
  auto store = f.Open();
  // A folder where the temporary file belongs makes the write fail, also for root.
  ASSERT_FALSE(Mkdir(f.Doc() + ".tmp", 0700));
  Error err = store->Upsert(Record("bg_1", "running", Time::Now()));
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(err.Message().rfind("write registry tmp: ", 0), 0u) << err.Message();
  EXPECT_EQ(store->maintenanceDurabilityError().Message(), err.Message());
  EXPECT_TRUE(store->Get("bg_1").has_value());

  ASSERT_FALSE(Remove(f.Doc() + ".tmp"));
  EXPECT_FALSE(store->Upsert(Record("bg_2", "running", Time::Now())));
  EXPECT_FALSE(store->maintenanceDurabilityError());
  // The document is written whole from memory, so the write for bg_2 also carried bg_1, whose own
  // write had failed.
  EXPECT_EQ(f.Open()->Snapshot().size(), 2u);
}

TEST(BackgroundBroadcasterTest, SlowSubscriberMissesEventsOthersDoNot) {
  BackgroundBroadcaster b;
  auto [slow, cancel_slow] = b.Subscribe();
  auto [fast, cancel_fast] = b.Subscribe();
  EXPECT_EQ(b.SubscriberCount(), 2u);
  int fast_got = 0;
  // 300 events are more than the 256 a subscriber can leave unread; the fast one is emptied after
  // each event and so never fills up.
  for (int i = 0; i < 300; ++i) {
    auto ev = std::make_shared<protocol::EventBgTaskOutput>();
    ev->TaskID = "bg_" + std::to_string(i);
    b.Publish(ev);
    while (fast.TryRecv()) ++fast_got;
  }
  EXPECT_EQ(fast_got, 300);
  int slow_got = 0;
  std::string last;
  while (auto ev = slow.TryRecv()) {
    ++slow_got;
    last = static_cast<const protocol::EventBgTaskOutput&>(**ev).TaskID;
  }
  // Events 0 to 255 fill the buffer and the 44 after them are dropped. The newest are lost, not
  // the oldest, so the last one read is bg_255.
  EXPECT_EQ(slow_got, 256);
  EXPECT_EQ(last, "bg_255");

  cancel_slow();
  cancel_slow();  // a second cancel does nothing
  EXPECT_EQ(b.SubscriberCount(), 1u);
  EXPECT_FALSE(slow.Recv(Background()).has_value());  // closed
  cancel_fast();
  EXPECT_EQ(b.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace quelt::tools
