/*
 * Checks how a session records the context a model reply was produced from, and how that record is
 * found again. A context is serialized, stored under the SHA-256 of its bytes in the session's
 * training-contexts folder, and its id waits for the next assistant message. The tests follow that
 * path from set to append to read, then cover malformed ids, a session whose row was deleted
 * elsewhere, and the file write underneath.
 */
#include "session/training.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "session/errors.h"
#include "session/manager.h"
#include "session/session.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

class TrainingContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> Get(std::string_view id) { return manager_->Get(ctx_, "web", id); }
  // SchemaVersion is left unset, since storing fills it in. The angle brackets in the prompt make
  // the JSON escaping visible in the stored bytes.
  static TrainingContext Sample() {
    TrainingContext tc;
    tc.Model = "m1";
    tc.Temperature = 0.5;
    tc.MaxTokens = 4096;
    tc.ContextManager = "quelt";
    tc.SystemPrompt = "be <brief>";
    provider::Tool tool;
    tool.Type = "function";
    tool.Function.Name = "exec";
    tool.Function.Description = "run";
    tool.Function.Parameters = json::RawMessage(R"({"type":"object"})");
    tool.Deferred = true;  // in-process only: never part of the stored record
    tc.Tools = {tool};
    return tc;
  }
  std::string Dir(const std::shared_ptr<Session>& s) {
    return filepath::Join(s->Dir(), "training-contexts");
  }

  Context ctx_ = Background();
  DataDir data_;
  std::unique_ptr<Manager> manager_ = NewManager(data_.root());
};

TEST_F(TrainingContextTest, StoredOncePerContentAndTakenByTheNextAssistantMessage) {
  std::shared_ptr<Session> s = Get("s1");
  Result<std::string> id = s->SetNextAssistantTrainingContext(Sample());
  ASSERT_TRUE(id.ok()) << id.err().Message();
  // Compared byte for byte because the id is the hash of exactly this text: a changed key order,
  // number format or escape would give the same context a new id.
  const std::string want =
      R"({"schema_version":1,"model":"m1","temperature":0.5,"max_tokens":4096,)"
      R"("context_manager":"quelt","system_prompt":"be \u003cbrief\u003e","tools":[{"type":)"
      R"("function","function":{"name":"exec","description":"run","parameters":{"type":)"
      R"("object"}}}]})";
  EXPECT_EQ(*id, Sha256Hex(want));
  EXPECT_EQ(*ReadFile(filepath::Join(Dir(s), *id + ".json")), want);

  // Equal content hashes to the same id, so the second call leads to the same file name and the
  // folder still holds one entry.
  Result<std::string> again = s->SetNextAssistantTrainingContext(Sample());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(ReadDir(Dir(s))->size(), 1u) << "one file, no temporary left behind";

  TrainingContext warmer = Sample();
  warmer.Temperature = 0.7;
  // A changed temperature is enough for a new id, and this later call replaces the one that was
  // pending.
  Result<std::string> other = s->SetNextAssistantTrainingContext(warmer);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *id);

  // The last recorded id goes to the next assistant message only.
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "q")));
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "a")));
  ASSERT_FALSE(s->Append(ctx_, Msg("assistant", "b")));
  std::vector<provider::Message> got = s->GetMessages(ctx_);
  // The user message comes first after the call but does not use up the pending id. The reply "a"
  // takes it, and "b" finds nothing left.
  EXPECT_EQ(got[0].TrainingContextID, "");
  EXPECT_EQ(got[1].TrainingContextID, *other);
  EXPECT_EQ(got[2].TrainingContextID, "");

  Result<TrainingContext> read = s->ReadTrainingContext(*other);
  ASSERT_TRUE(read.ok()) << read.err().Message();
  TrainingContext want_read = warmer;
  // The record differs from what was passed in by two fields: the version written on storing, and
  // Deferred, which is not stored and reads back as false.
  want_read.SchemaVersion = 1;
  want_read.Tools[0].Deferred = false;
  EXPECT_EQ(*read, want_read);
}

TEST_F(TrainingContextTest, InvalidIDsAreRefused) {
  std::shared_ptr<Session> s = Get("s1");
  const std::string valid = Sha256Hex("x");
  struct Case {
    std::string id;
    bool valid;
  };
  // A valid id is 64 lowercase hex digits. The bad ones break one rule at a time: 63 characters,
  // uppercase letters, a "g" at the end, and no text.
  for (const Case& c : std::vector<Case>{{valid, true},
                                         {valid.substr(1), false},
                                         {std::string(64, 'A'), false},
                                         {std::string(63, 'a') + "g", false},
                                         {"", false}}) {
    EXPECT_EQ(validTrainingContextID(c.id), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_EQ(s->ReadTrainingContext(c.id).err().Message(), "invalid training context id");
    }
  }
  // This id is well formed but has no file, so it passes the format check and fails later, at the
  // read, with a different message.
  EXPECT_TRUE(s->ReadTrainingContext(valid).err().Message().starts_with("read training context: "));
}

TEST_F(TrainingContextTest, AFencedSessionRecordsNothing) {
  std::shared_ptr<Session> s = Get("s1");
  ASSERT_FALSE(s->Append(ctx_, Msg("user", "a")));
  Result<std::unique_ptr<sqlite::DB>> other = sqlite::Open(data_.Path("sessions.db"));
  ASSERT_TRUE(other.ok());
  // The row is removed through a second connection, so the Session object learns of it only from
  // the database.
  ASSERT_FALSE((*other)->Exec(ctx_, "DELETE FROM sessions"));
  ASSERT_FALSE((*other)->Close());
  EXPECT_TRUE(Is(s->Append(ctx_, Msg("user", "b")), ErrSessionDeleted));
  Result<std::string> id = s->SetNextAssistantTrainingContext(Sample());
  EXPECT_TRUE(Is(id.err(), ErrSessionDeleted));
  // The refusal has to come before the folder is created, or a deleted session would leave files
  // behind.
  EXPECT_FALSE(Lstat(Dir(s)).ok());
}

TEST_F(TrainingContextTest, AtomicWriteLeavesNoTemporaryAndKeepsAnExistingTarget) {
  const std::string dir = data_.Path("w");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  const std::string path = filepath::Join(dir, "a.json");
  ASSERT_FALSE(writeTrainingContextAtomic(path, "{}"));
  EXPECT_EQ(*ReadFile(path), "{}");
  // A folder in the target's place makes the rename fail while the target exists: done.
  const std::string taken = filepath::Join(dir, "b.json");
  ASSERT_FALSE(MkdirAll(filepath::Join(taken, "x"), 0755));
  EXPECT_FALSE(writeTrainingContextAtomic(taken, "{}"));
  // Just a.json and b.json: the temporary file of the failed rename was removed too.
  EXPECT_EQ(ReadDir(dir)->size(), 2u);
  // The missing parent folder already stops the creation of the temporary file, before any rename.
  EXPECT_TRUE(writeTrainingContextAtomic(filepath::Join(dir, "missing/c.json"), "{}")
                  .Message()
                  .starts_with("create training context temp file: "));
}

}  // namespace
}  // namespace quelt::session
