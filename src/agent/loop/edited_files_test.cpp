/*
 * Runs the report against real files in a temporary home and reads the emitted events back from a
 * queue. The fixture offers two kinds of context: Turn opens a change set, whose state file shows
 * whether it is still open, while the test of explicit records builds its context without one. Two
 * further groups need no fixture: the records made for single paths, and the notices for steer
 * messages, which get their display function from the test.
 */
#include "agent/loop/edited_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/events/events.h"
#include "base/file.h"
#include "protocol/turn_events.h"
#include "testutil/temp_home.h"
#include "tools/background_tasks.h"
#include "tools/file_change_set.h"
#include "tools/project_directories.h"
#include "tools/registry.h"

namespace quelt::agent {
namespace {

// A background command's process that the test ends itself.
class IdleProcess final : public tools::backgroundProcess {
 public:
  // The overrides report success without doing anything, so the task keeps running until the test
  // calls complete on it.
  Error KillGroup() override { return {}; }
  quelt::Result<size_t> WriteInput(const Context&, std::string_view data) override {
    return data.size();
  }
  void CloseInput() override {}
};

// The workspace and the project folder lie side by side, so a project file can never be shown
// relative to the workspace root.
class EditedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testutil::TempHome>> made = testutil::NewTempHome();
    ASSERT_TRUE(made.ok());
    home_ = std::move(*made);
    ws_ = home_->Join("ws");
    proj_ = home_->Join("proj");
    // MkdirAll returns an error that is true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(MkdirAll(ws_ + "/sub"));
    ASSERT_FALSE(MkdirAll(proj_));
    registry_ = tools::NewRegistry("", ws_, {tools::WithoutHostPersistence()});
  }

  // A turn context with the change set "cs_1" over the workspace and the project folder, and an
  // event queue.
  Context Turn() {
    // The path is kept in the fixture because the tests tell an open change set from a closed one
    // by whether this file exists.
    state_path_ = tools::FileChangeSetStatePath(home_->Join("session"), "cs_1");
    Result<std::shared_ptr<tools::FileChangeSet>> set =
        tools::OpenFileChangeSetContext(Background(), "cs_1", ws_, state_path_, {proj_});
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // Context.
    EXPECT_TRUE(set.ok());
    Context ctx = tools::WithFileChangeSet(Background(), *set);
    ctx = tools::WithProjectDirectories(ctx, {proj_});
    return ContextWithChatEvents(ctx, events_);
  }

  // Empties the queue and drops events of other kinds, so a second call sees only what was emitted
  // since the first.
  std::vector<std::shared_ptr<protocol::EventEditedFiles>> Reported() {
    std::vector<std::shared_ptr<protocol::EventEditedFiles>> out;
    while (std::optional<MutableEventPtr> e = events_.TryRecv()) {
      if (auto edited = std::dynamic_pointer_cast<protocol::EventEditedFiles>(*e)) {
        out.push_back(edited);
      }
    }
    return out;
  }

  // A failed assertion here ends only this helper; the calling test goes on.
  void Write(const std::string& path, std::string_view data) {
    ASSERT_FALSE(WriteFile(path, data));
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::string ws_, proj_, state_path_;
  std::shared_ptr<tools::Registry> registry_;
  Chan<MutableEventPtr> events_{256};
};

// Six records lead to three files: report.md is recorded twice and merged, gone.txt no longer
// exists at the end, and build.log is not tracked as a deliverable.
TEST_F(EditedFilesTest, ReportsExistingDeliverablesOnce) {
  Context ctx = Turn();
  struct Step {
    std::string path;
    const char* status;
    const char* content;  // nullptr: removed afterwards
  } steps[] = {
      {ws_ + "/report.md", "A", "# draft"}, {ws_ + "/gone.txt", "A", nullptr},
      {ws_ + "/report.md", "M", "# final"}, {proj_ + "/analysis.py", "A", "print(1)"},
      {ws_ + "/sub/notes.txt", "M", "n"},   {ws_ + "/build.log", "A", "not a deliverable"},
  };
  for (const Step& s : steps) {
    Write(s.path, s.content ? s.content : "x");
    tools::RecordEditedFile(ctx, s.path, s.status);
  }
  // The removal comes after the recording, since existence is checked when the report is made.
  ASSERT_FALSE(Remove(ws_ + "/gone.txt"));

  EditedFilesRun run{.Registry = registry_.get()};
  std::vector<protocol::EditedFile> files = emitEditedFiles(ctx, run);
  struct Want {
    std::string path, absolute, name, status;
    int64_t size;
    bool deleted;
  } want[] = {
      {"report.md", ws_ + "/report.md", "report.md", "A", 7, false},
      // New since the turn began: the change set calls it added.
      {"sub/notes.txt", ws_ + "/sub/notes.txt", "notes.txt", "A", 1, false},
      // The change set lists the workspace's files before those of the project folders.
      {proj_ + "/analysis.py", proj_ + "/analysis.py", "analysis.py", "A", 8, false},
  };
  // The loop below indexes want by the position in files, so a different length has to end the
  // test here.
  ASSERT_EQ(files.size(), std::size(want));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].Path, want[i].path) << i;
    EXPECT_EQ(files[i].AbsolutePath, want[i].absolute) << i;
    EXPECT_EQ(files[i].Name, want[i].name) << i;
    EXPECT_EQ(files[i].Status, want[i].status) << i;
    EXPECT_EQ(files[i].Size, want[i].size) << i;
    EXPECT_GT(files[i].Modified, 0) << i;
    EXPECT_EQ(files[i].IsDeleted, want[i].deleted) << i;
    EXPECT_FALSE(files[i].IsMissing) << i;
  }
  // The event must carry the same list that the call returned, and there must be exactly one.
  auto reported = Reported();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]->Files, files);
  EXPECT_FALSE(Stat(state_path_).ok()) << "change set closed";
}

// Of the 150 files f0 to f149 the first 100 stay, so the last reported is f99. The later "D"
// record for f0.txt replaces the first entry in place instead of adding one, which is why a
// deleted file with a size of 1 stands at the front.
TEST_F(EditedFilesTest, ExplicitRecordsWithoutChangeSetAndTheLimit) {
  Context ctx = ContextWithChatEvents(tools::WithEditedFiles(Background()), events_);
  for (int i = 0; i < 150; ++i) {
    std::string path = ws_ + "/f" + std::to_string(i) + ".txt";
    Write(path, "x");
    tools::RecordEditedFile(ctx, path, "A");
  }
  // A deletion record of a file that exists again at the end of the turn.
  tools::RecordEditedFile(ctx, ws_ + "/f0.txt", "D");
  auto [files, err] = collectEditedFilesWithError(ctx, *registry_);
  EXPECT_FALSE(err);
  ASSERT_EQ(files.size(), kEditedFilesReportLimit);
  EXPECT_EQ(files.front().Path, "f0.txt");
  EXPECT_TRUE(files.front().IsDeleted);
  EXPECT_EQ(files.front().Size, 1);
  EXPECT_EQ(files.back().Path, "f99.txt");

  // The direct collection above emitted nothing. Of the three calls from here on only this one
  // emits, which the count of 1 below confirms.
  EXPECT_EQ(emitEditedFiles(ctx, {.Registry = registry_.get()}).size(), kEditedFilesReportLimit);
  EXPECT_TRUE(emitEditedFiles(ctx, {.IsSubAgent = true, .Registry = registry_.get()}).empty());
  EXPECT_TRUE(emitEditedFiles(ctx, {}).empty());
  EXPECT_EQ(Reported().size(), 1u) << "sub-agent and registry-less runs emit nothing";

  // A fresh context is needed because the earlier one still holds its 150 file records.
  Context logs_only = ContextWithChatEvents(tools::WithEditedFiles(Background()), events_);
  Write(ws_ + "/build.log", "x");
  tools::RecordEditedFile(logs_only, ws_ + "/build.log", "A");
  EXPECT_TRUE(emitEditedFiles(logs_only, {.Registry = registry_.get()}).empty());
  EXPECT_TRUE(Reported().empty()) << "nothing is emitted for an empty list";
}

// Follows one task through both states. While it runs, both kinds of run hold the report back;
// once it has ended, only the wake run reports and closes the set.
TEST_F(EditedFilesTest, BackgroundTasksKeepTheChangeSetOpen) {
  Context ctx = Turn();
  Write(ws_ + "/out.csv", "a,b");
  tools::RecordEditedFile(ctx, ws_ + "/out.csv", "A");
  tools::BackgroundTaskInfo info;
  info.ID = "bg_1";
  info.Command = "python long.py";
  info.StartedAt = Time::Now();
  info.Status = "running";
  // This id ties the task to the turn's change set; the busy check asks the registry for tasks by
  // it.
  info.ChangeSetID = "cs_1";
  auto task = std::make_shared<tools::backgroundTask>(info, "", std::make_shared<IdleProcess>(),
                                                      registry_->BackgroundTaskStore(),
                                                      registry_->backgroundBroadcaster());
  ASSERT_FALSE(registry_->addBackgroundTask(task));

  const EditedFilesRun ordinary{.Registry = registry_.get()};
  const EditedFilesRun wake{.IsBackgroundWake = true, .Registry = registry_.get()};
  EXPECT_TRUE(emitEditedFiles(ctx, ordinary).empty());
  EXPECT_TRUE(emitEditedFiles(ctx, wake).empty());
  // The state file still exists because both calls returned before the close.
  EXPECT_TRUE(Stat(state_path_).ok()) << "left open for the wake turn";

  task->complete("done", 0, "");
  EXPECT_TRUE(emitEditedFiles(ctx, ordinary).empty()) << "an ordinary run counts ended tasks too";
  std::vector<protocol::EditedFile> files = emitEditedFiles(ctx, wake);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Path, "out.csv");
  // The three earlier calls returned empty lists, so the single event comes from the last wake
  // run.
  EXPECT_EQ(Reported().size(), 1u);
  EXPECT_FALSE(Stat(state_path_).ok());
}

// Rel works on the path text alone, so these paths need not exist. The same absent file is missing
// under status "M" but deleted, and not missing, under "D"; an empty root leaves the path in full.
TEST(ProtocolEditedFileTest, Records) {
  protocol::EditedFile missing = protocolEditedFile("/nowhere/x.md", "M", "/nowhere");
  EXPECT_EQ(missing.Path, "x.md");
  EXPECT_TRUE(missing.IsMissing);
  EXPECT_EQ(missing.Size, 0);
  protocol::EditedFile deleted = protocolEditedFile("/nowhere/x.md", "D", "");
  EXPECT_EQ(deleted.Path, "/nowhere/x.md");
  EXPECT_TRUE(deleted.IsDeleted);
  EXPECT_FALSE(deleted.IsMissing);
  EXPECT_EQ(protocolEditedFile("/a/b.md", "M", "/a/b.md").Path, "/a/b.md") << "rel would be .";
  // The root folder exists, so it is the folder check that gives false here.
  EXPECT_FALSE(editedFileExistsAtTurnEnd("/"));
}

// metadata_raw is JSON text, so a string value has to bring its own quotes, as in "\" cm_7 \"",
// while true and 7 stand bare.
provider::Message Steer(std::string role, std::string text, std::string metadata_key = "",
                        std::string metadata_raw = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  if (!metadata_key.empty()) m.Metadata[metadata_key] = json::RawMessage(std::move(metadata_raw));
  return m;
}

// Three of the six messages give events: the one with an id, the one with only an attachment, and
// the one with a numeric id. The hidden one, the assistant's and the one with neither text nor
// attachment are passed over.
TEST(EmitSteerAppliedTest, VisibleUserMessages) {
  Chan<MutableEventPtr> events(16);
  Context ctx = ContextWithChatEvents(Background(), events);
  provider::Message with_id =
      Steer("user", "also check the tests", "client_message_id", "\" cm_7 \"");
  provider::Message attachment_only = Steer("user", "");
  attachment_only.Metadata["attachments"] = json::RawMessage("1");
  const std::vector<provider::Message> messages = {
      Steer("user", "hidden", "steer_hidden", "true"),
      Steer("assistant", "not a steer"),
      with_id,
      attachment_only,
      Steer("user", ""),
      Steer("user", "numeric id", "client_message_id", "7"),
  };
  // Stands in for the agent core's display form: attachments listed in the metadata.
  UserMessageDisplayFunc display = [](const provider::Message& m) {
    std::vector<protocol::Attachment> attachments;
    if (m.Metadata.contains("attachments")) attachments.push_back({.Kind = "file", .Path = "/a"});
    return std::make_pair(m.Content, attachments);
  };
  emitSteerApplied(ctx, messages, display);
  std::vector<std::shared_ptr<protocol::EventSteerApplied>> got;
  while (std::optional<MutableEventPtr> e = events.TryRecv()) {
    got.push_back(std::dynamic_pointer_cast<protocol::EventSteerApplied>(*e));
  }
  // The checks below index got up to 2, so a shorter list must stop the test first.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Text, "also check the tests");
  // The blanks inside the JSON string " cm_7 " are trimmed away.
  EXPECT_EQ(got[0]->ClientMessageID, "cm_7");
  EXPECT_EQ(got[1]->Text, "");
  EXPECT_EQ(got[1]->Attachments.size(), 1u);
  // The numeric id does not suppress the event; it only leaves the id field empty.
  EXPECT_EQ(got[2]->ClientMessageID, "");
}

}  // namespace
}  // namespace quelt::agent
