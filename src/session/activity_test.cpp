/*
 * Tests the activity projection from single facts up to recovery after an interrupted write. Some
 * tests drive a session through a Manager on a temporary data folder, and others call the fact
 * collector directly with handmade messages and records. Reopening the folder with a new Manager
 * stands for a restart, so the database is closed in between. Revision numbers show whether a step
 * wrote anything.
 */
#include "session/activity.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/path.h"
#include "session/manager.h"
#include "session/test_helpers.h"

namespace quelt::session {
namespace {

using testing::DataDir;
using testing::Msg;

// With no activity ID given, the message is one that the collector counts only towards the legacy
// fact.
provider::Message UserMsg(std::string content, int64_t ts, std::string activity = "") {
  provider::Message m = Msg("user", std::move(content), ts);
  m.ActivityID = std::move(activity);
  return m;
}

TEST(SessionActivityTest, ProjectionMovesOnlyForwardAndOncePerFact) {
  DataDir data;
  std::unique_ptr<Manager> manager = NewManager(data.root());
  std::shared_ptr<Session> s = manager->Get(Background(), "web", "s1");
  ASSERT_FALSE(Internals::fenced(*s));
  struct Step {
    std::string id;
    int64_t at;
    std::string run;
    uint64_t revision;  // activity revision after the step
    int64_t activity_at;
    std::string message_id, run_id;
    bool receipt;  // whether the step's receipt is recorded afterwards
  };
  // All steps run on one session, so each expectation builds on the state left by the step before.
  const std::vector<Step> steps = {
      {"message:abc", 1000, "", 1, 1000, "abc", "", true},
      {"message:abc", 1000, "", 1, 1000, "abc", "", true},  // replay: nothing moves
      {"message:old", 900, "", 1, 1000, "abc", "", false},  // older than the projection
      {"message:def", 1000, "", 2, 1000, "def", "", true},  // same time, other fact
      {"run:r1", 2000, "r1", 3, 2000, "", "r1", true},
      {"message:ghi", 3000, "", 4, 3000, "ghi", "r1", true},  // no run keeps the last one
      {"", 4000, "", 4, 3000, "ghi", "r1", false},
      {"message:zero", 0, "", 4, 3000, "ghi", "r1", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id + "@" + std::to_string(step.at));
    // Steps that move nothing must still succeed; a refused fact is not an error.
    ASSERT_FALSE(s->RecordActivity(Background(), step.id, step.at, step.run));
    SessionMetadata md = s->Metadata();
    EXPECT_EQ(md.ActivityRevision, step.revision);
    EXPECT_EQ(md.ActivityAt, step.activity_at);
    EXPECT_EQ(md.ActivityMessageID, step.message_id);
    EXPECT_EQ(md.ActivityRunID, step.run_id);
    EXPECT_EQ(s->MetadataMutationRevision(activityReceipt(step.id)).has_value(), step.receipt);
  }
  // A literal digest pins the receipt format. If it changed, receipts already stored would no
  // longer match and their facts could be projected again.
  EXPECT_EQ(activityReceipt("x"),
            "activity:2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
  EXPECT_TRUE(newActivityID().starts_with("message:"));
  EXPECT_EQ(newActivityID().size(), 8u + 32u);
}

// A user message records its activity and then touches the metadata: when the activity cannot
// be recorded, the message stays stored and the error comes back without the touch.
TEST(SessionActivityTest, UserAppendRecordsActivityBeforeTheTouch) {
  DataDir data;
  std::unique_ptr<Manager> manager = NewManager(data.root());
  std::shared_ptr<Session> s = manager->Get(Background(), "web", "s1");
  ASSERT_FALSE(Internals::fenced(*s));
  // The revision at its maximum makes the next projection fail, and the early ActivityAt makes
  // sure that the message at 9000 gets past the time check and reaches that failure.
  ASSERT_FALSE(s->UpdateMetadata(Background(), "", [](SessionMetadata* md) {
                  md->ActivityRevision = std::numeric_limits<uint64_t>::max();
                  md->ActivityAt = 1;
                  md->UpdatedAt = 5;
                  return Error();
                }).Err);
  EXPECT_EQ(s->Append(Background(), UserMsg("hi", 9000)).Message(), "activity revision exhausted");
  EXPECT_EQ(s->GetMessages(Background()).size(), 1u);
  // Still the value set above, so the touch did not run.
  EXPECT_EQ(s->Metadata().UpdatedAt, 5);
  // Without the failure the touch follows the activity record.
  ASSERT_FALSE(s->UpdateMetadata(Background(), "", [](SessionMetadata* md) {
                  // Below the maximum the increment works again. ActivityAt is still 1, because
                  // the failed projection changed nothing.
                  md->ActivityRevision = 1;
                  return Error();
                }).Err);
  ASSERT_FALSE(s->Append(Background(), UserMsg("again", 9500)));
  EXPECT_EQ(s->Metadata().ActivityAt, 9500);
  EXPECT_EQ(s->Metadata().UpdatedAt, 9500);
}

TEST(SessionActivityTest, FactsFromTranscriptsAndRunControl) {
  DataDir data;
  const std::string dir = data.Path("s1");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  // The assistant's message has the latest time, 9, but only user messages count, so the legacy
  // fact lands on 7. The newest user message is not the last one, which shows that the maximum is
  // taken.
  const std::vector<provider::Message> legacy = {UserMsg("a", 5), Msg("assistant", "b", 9),
                                                 UserMsg("c", 7), UserMsg("d", 6)};
  auto facts = [&](const std::vector<provider::Message>& archive,
                   const std::vector<provider::Message>& current, bool with_legacy) {
    Result<std::vector<activityFact>> got =
        activityFacts(Background(), visitActivityMessages(archive), visitActivityMessages(current),
                      dir, with_legacy);
    EXPECT_TRUE(got.ok()) << got.err().Message();
    // A failed collection is reported by the check above and then yields an empty list, so that
    // the test can go on.
    return got.ok() ? *got : std::vector<activityFact>{};
  };
  EXPECT_EQ(facts(legacy, {}, true),
            (std::vector<activityFact>{{std::string(kLegacyActivityID), 7, ""}}));
  // Without the legacy flag, messages that have no ID give no facts.
  EXPECT_TRUE(facts(legacy, {}, false).empty());

  // Equal times replay in byte order of their IDs; the current view's facts are added again.
  const std::vector<provider::Message> tagged = {UserMsg("x", 10, "message:b"),
                                                 UserMsg("y", 10, "message:a")};
  EXPECT_EQ(facts(tagged, {tagged[0]}, true),
            (std::vector<activityFact>{
                {"message:a", 10, ""}, {"message:b", 10, ""}, {"message:b", 10, ""}}));

  // Only r1 qualifies: r2 names another session, r3 holds a run ID unlike its key, and r5 has no
  // start time. The additional members "model" and "extra" do not stop the decoding.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "run_control.json"), R"({"runs":{
      "r1":{"session_id":"s1","run_id":"r1","started_at":20,"model":"m"},
      "r2":{"session_id":"other","run_id":"r2","started_at":30},
      "r3":{"session_id":"s1","run_id":"r4","started_at":40},
      "r5":{"session_id":"s1","run_id":"r5","started_at":0}},"extra":1})"));
  EXPECT_EQ(facts({}, {}, true), (std::vector<activityFact>{{"run:r1", 20, "r1"}}));

  // A record that does not decode fails with the decoder's own error.
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "run_control.json"), "{broken"));
  // Null visitors are skipped, so the record is the only source here and the error can come from
  // nowhere else.
  const Error broken = activityFacts(Background(), nullptr, nullptr, dir, true).err();
  // The expected message comes from the decoder itself, which avoids fixing its wording in this
  // test.
  std::map<std::string, json::RawMessage> any;
  const Error decoder = json::Unmarshal("{broken", &any);
  ASSERT_TRUE(decoder);
  EXPECT_EQ(broken.Message(), decoder.Message());

  metadataRecord record;
  record.Metadata.ActivityRevision = 1;
  record.Metadata.ActivityAt = 10;
  record.Mutations[activityReceipt("message:a")] = 1;
  // Neither fact is pending: the first has its receipt, and the second, at 9, is older than the
  // projection at 10.
  EXPECT_FALSE(activityRecoveryPending({{"message:a", 10, ""}, {"message:z", 9, ""}}, record));
  // The second fact has the projection's own time but no receipt, so it would still move the
  // projection.
  EXPECT_TRUE(activityRecoveryPending({{"message:a", 10, ""}, {"message:b", 10, ""}}, record));
}

// The process dies after a user message is stored and before its activity reaches the metadata;
// the next load recovers the newest activity, and a further load changes nothing.
TEST(SessionActivityTest, NewestActivitySurvivesACrashBeforeTheMetadataWrite) {
  DataDir data;
  std::string newest_id;
  {
    std::unique_ptr<Manager> manager = NewManager(data.root());
    std::shared_ptr<Session> s = manager->Get(Background(), "web", "s1");
    ASSERT_FALSE(s->Append(Background(), UserMsg("first", 1000)));
    EXPECT_EQ(s->Metadata().ActivityAt, 1000);
    // From here on metadata writes fail, while messages are still stored. That is the state a
    // crash between the two writes leaves.
    s->SetMetadataPersist([](const std::string&, const std::string&) {
      return std::pair<bool, Error>(false, NewError("killed"));
    });
    provider::Message second = UserMsg("second", 2000);
    // The client's message ID becomes the activity ID, which gives the recovery below a known
    // value to look for.
    second.Metadata["client_message_id"] = json::RawMessage{R"("client-7")"};
    // Append reports the failed activity, yet the checks below find both messages in the archive.
    EXPECT_TRUE(s->Append(Background(), second));
    ASSERT_EQ(s->ArchivedMessages(Background()).size(), 2u);
    newest_id = s->ArchivedMessages(Background()).back().ActivityID;
    EXPECT_EQ(newest_id, "message:client-7");
  }
  ASSERT_FALSE(CloseDatabase(data.root()));
  uint64_t revision;
  {
    std::unique_ptr<Manager> manager = NewManager(data.root());
    SessionMetadata md = manager->Get(Background(), "web", "s1")->Metadata();
    EXPECT_EQ(md.ActivityAt, 2000);
    EXPECT_EQ(md.ActivityMessageID, "client-7");
    // The first message already has its receipt, so recovery adds one step for the second: 1
    // becomes 2.
    EXPECT_EQ(md.ActivityRevision, 2u);
    // Kept to show that later loads write no metadata at all, not merely that the activity stays
    // the same.
    revision = md.Revision;
  }
  ASSERT_FALSE(CloseDatabase(data.root()));
  std::unique_ptr<Manager> manager = NewManager(data.root());
  std::shared_ptr<Session> s = manager->Get(Background(), "web", "s1");
  EXPECT_EQ(s->Metadata().Revision, revision);
  // An explicit recovery after the one done by loading must change nothing either.
  ASSERT_FALSE(s->RecoverActivity(Background()));
  EXPECT_EQ(s->Metadata().Revision, revision);
}

TEST(SessionActivityTest, LegacyConversationRecoversOneSyntheticFact) {
  DataDir data;
  const std::string dir = data.Path("s1");
  ASSERT_FALSE(MkdirAll(dir, 0755));
  std::string lines;
  // The newest time stands in the middle, so taking the last line's time would give 6 and fail.
  for (int64_t ts : {5, 7, 6}) lines += testing::Line(UserMsg("u", ts));
  ASSERT_FALSE(WriteFile(filepath::Join(dir, "messages.jsonl"), lines));
  std::unique_ptr<Manager> manager = NewManager(data.root());
  std::shared_ptr<Session> s = manager->Get(Background(), "web", "s1");
  SessionMetadata md = s->Metadata();
  EXPECT_EQ(md.ActivityAt, 7);
  // Three messages lead to a single projection step.
  EXPECT_EQ(md.ActivityRevision, 1u);
  // The legacy ID lacks the "message:" prefix, so no message is named.
  EXPECT_EQ(md.ActivityMessageID, "");
  EXPECT_TRUE(s->MetadataMutationRevision(activityReceipt(kLegacyActivityID)).has_value());
}

}  // namespace
}  // namespace quelt::session
