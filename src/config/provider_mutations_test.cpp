/*
 * Exercises provider commits against a real config file in a test home, checking the reply, the
 * callbacks and the stored document. Most tests drive a commit with a Publisher, whose counters
 * tell whether prepare and publish ran, and then read the file back through State, Load or Config.
 * Failures are provoked through invalid input, hand-written documents, a failing directory sync
 * and a directory in the file's place. The last test starts this binary twice as child processes
 * that write to one home at the same time.
 */
#include "config/provider_mutations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/process.h"
#include "config/provider_test_home.h"
#include "testutil/self_process.h"

namespace quelt::config {
namespace {

using testing::ErrText;

// Records what the commit hands to prepare and whether publish ran.
struct Publisher {
  int prepared = 0;
  int published = 0;
  uint64_t revision = 0;
  ProviderConfig candidate;
  // Left unset, prepare succeeds; once set, prepare returns it in place of a publish action.
  Error fail;

  // The callbacks capture this, so the Publisher must outlive the commit it is passed to. One
  // Publisher may serve several commits: the counters add up, while candidate and revision hold
  // the values of the latest prepare.
  ProviderPrepare Prepare() {
    return [this](ProviderConfig cfg, uint64_t rev) -> Result<ProviderPublish> {
      ++prepared;
      candidate = std::move(cfg);
      revision = rev;
      // Comes after the recording, so a test can still see which revision a failing prepare was
      // offered.
      if (fail) return fail;
      return ProviderPublish([this] { ++published; });
    };
  }
};

// A valid push that sets both token and username. Calling it twice with the same arguments yields
// the same payload digest, which is what the repeat tests rely on.
ProviderMutation Replace(std::string id, std::string token) {
  return ProviderMutation{.MutationID = std::move(id),
                          .Mode = "replace",
                          .Patch = {.Token = std::move(token), .Username = "alice"}};
}

class ProviderMutationTest : public testing::ProviderHomeTest {
 protected:
  // EXPECT does not end the function, so value_or keeps a missing state from being dereferenced
  // and the test fails with a readable message.
  ProviderCommitState State() {
    std::optional<ProviderCommitState> state = Load().ProviderState;
    EXPECT_TRUE(state.has_value());
    return state.value_or(ProviderCommitState{});
  }
};

// An empty want marks a push that must be accepted. The accepted cases sit next to the refused
// ones to pin the limits from both sides, and each refusal must leave no config file behind.
TEST_F(ProviderMutationTest, RefusedMutationsTouchNothing) {
  // The longest id the pattern accepts: one leading character and 127 more. The next case adds one
  // character and is refused at 129.
  const std::string id128(128, 'a');
  struct Case {
    ProviderMutation m;
    std::string want;
  };
  const Case cases[] = {
      {{.MutationID = id128, .Mode = "replace", .Patch = {.Token = "t"}}, ""},
      {{.MutationID = id128 + "a", .Mode = "replace", .Patch = {.Token = "t"}},
       "invalid_mutation_id"},
      {{.MutationID = ".a", .Mode = "replace", .Patch = {.Token = "t"}}, "invalid_mutation_id"},
      {{.MutationID = "a:b-c_d.e", .Mode = "Seed", .Patch = {.Token = "t"}},
       "invalid_provider_mode"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {}}, "invalid_provider_patch"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.Token = "a b"}}, "invalid_provider_patch"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.Token = std::string(32769, 't')}},
       "invalid_provider_patch"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.Username = "a\nb"}},
       "invalid_provider_patch"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.DefaultModel = std::string(257, 'm')}},
       "invalid_provider_patch"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.APIBase = "https://other.example/v1"}},
       "unsupported_halvikai_endpoint"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.APIBase = "https://api.halvikai.com"}}, ""},
      {{.MutationID = "m",
        .Mode = "seed",
        .Patch = {.CustomModels = std::vector<CustomModel>{{.ID = "a"}, {.ID = "a"}}}},
       "invalid_provider_patch"},
      {{.MutationID = "m",
        .Mode = "seed",
        .Patch = {.CustomModels = std::vector<CustomModel>{{.ID = " a"}}}},
       "invalid_provider_patch"},
      {{.MutationID = "m",
        .Mode = "seed",
        .Patch = {.CustomModels = std::vector<CustomModel>{{.ID = "a", .ContextWindow = -1}}}},
       "invalid_provider_patch"},
      {{.MutationID = "m", .Mode = "seed", .Patch = {.CustomModels = std::vector<CustomModel>{}}},
       ""},
  };
  for (const Case& c : cases) {
    Publisher pub;
    ProviderCommitReply reply = CommitRemoteProvider(home_, c.m, pub.Prepare());
    // Just the first 8 characters are printed, because some ids here are over a hundred long.
    EXPECT_EQ(ErrText(reply.Err), c.want) << c.m.MutationID.substr(0, 8);
    EXPECT_EQ(pub.published, c.want.empty() ? 1 : 0);
    EXPECT_EQ(Config().has_value(), c.want.empty());
    // The next case needs an empty home. The accepted cases reuse the id "m" with different
    // patches, so a surviving receipt would turn the later ones into a payload mismatch.
    ASSERT_FALSE(RemoveAll(UserConfigPath(home_)));
  }
  // The mutation itself is valid, so the check of the callback, which comes last, is the one that
  // answers.
  EXPECT_EQ(ErrText(CommitRemoteProvider(home_, Replace("m", "t"), nullptr).Err),
            "provider preparation callback is required");
}

// The document has no provider_state, so the commit starts from revision 0 and stores 1. The
// padded token shows the trimming: "  tok  " reaches the callback, the reply and the file as
// "tok".
TEST_F(ProviderMutationTest, FirstReplaceMakesTheRuntimeCanonical) {
  WriteConfig(R"({"version":1,"future":1})");
  Publisher pub;
  ProviderCommitReply reply = CommitRemoteProvider(home_, Replace("m1", "  tok  "), pub.Prepare());
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_EQ(pub.prepared, 1);
  EXPECT_EQ(pub.published, 1);
  EXPECT_EQ(pub.revision, 1u);
  EXPECT_EQ(reply.Result.Revision, 1u);
  EXPECT_EQ(reply.Result.CommittedRevision, 1u);
  EXPECT_TRUE(reply.Result.Canonical);
  EXPECT_FALSE(reply.Result.Replayed);
  EXPECT_EQ(reply.Result.Config.AuthType, "halvikai");
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "tok");
  EXPECT_EQ(pub.candidate.EffectiveAPIKey(), "tok");

  ProviderCommitState state = State();
  EXPECT_EQ(state.Schema, 1);
  EXPECT_EQ(state.Revision, 1u);
  ASSERT_EQ(state.Receipts.count("m1"), 1u);
  EXPECT_EQ(state.Receipts["m1"].Revision, 1u);
  // The member was written without a blank after the colon and is searched for with one, so a
  // match shows that it survived a rewrite and was not merely left in an untouched file.
  EXPECT_NE(Config()->find(R"("future": 1)"), std::string::npos);

  // Reads the document again from the home, so these values come from what was stored and not from
  // the reply.
  Result<ProviderCommitResult> read = ReadProviderCommitState(home_);
  ASSERT_TRUE(read.ok()) << read.err().Message();
  EXPECT_TRUE(read->Canonical);
  EXPECT_EQ(read->Revision, 1u);
  EXPECT_EQ(read->Config.EffectiveAPIKey(), "tok");
}

TEST_F(ProviderMutationTest, EmptyModelListClearsAndBlankTokenIsTrimmed) {
  Publisher pub;
  ProviderMutation set{
      .MutationID = "c1",
      .Mode = "replace",
      .Patch = {.Token = " tok\t",
                .CustomModels = std::vector<CustomModel>{{.ID = "m-a"}, {.ID = "m-b"}}}};
  ProviderCommitReply reply = CommitRemoteProvider(home_, set, pub.Prepare());
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "tok");
  EXPECT_EQ(reply.Result.Config.CustomModels.size(), 2u);
  // Carries a list and no token: the present but empty list replaces the two models, while the
  // absent token leaves "tok" as it was.
  ProviderMutation clear{
      .MutationID = "c2", .Mode = "replace", .Patch = {.CustomModels = std::vector<CustomModel>{}}};
  reply = CommitRemoteProvider(home_, clear, pub.Prepare());
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_TRUE(reply.Result.Config.CustomModels.empty());
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "tok");
  EXPECT_EQ(reply.Result.Revision, 2u);
}

// Places an unknown member at four levels: beside the revision, inside a receipt, inside the
// provider section and at the top. A commit rewrites all of these parts, so any of them could lose
// what the program does not know. The revision goes from 2 to 3.
TEST_F(ProviderMutationTest, UnknownMembersOfTheDocumentSurviveACommit) {
  WriteConfig(R"({"version":1,"provider_state":{"schema":1,"revision":2,"lease":{"id":"x"},)"
              R"("receipts":{"m0":{"payload_hash":"h","revision":2,"signer":"s"}}},)"
              R"("provider":{"auth_type":"halvikai","halvikai":{"token":"t0"},"tier":"pro"},)"
              R"("newer_section":[1]})");
  Publisher pub;
  ASSERT_FALSE(CommitRemoteProvider(home_, Replace("m1", "t1"), pub.Prepare()).Err);
  const std::string doc = Config().value_or("");
  for (const char* member :
       {R"("lease")", R"("signer": "s")", R"("tier": "pro")", R"("newer_section")"}) {
    EXPECT_NE(doc.find(member), std::string::npos) << member;
  }
  EXPECT_EQ(State().Revision, 3u);
}

TEST_F(ProviderMutationTest, PayloadDigestIsTheCompactEscapedJSON) {
  ProviderMutation m{
      .MutationID = "d1", .Mode = "replace", .Patch = {.Token = "tok", .DefaultModel = "a<b>&c"}};
  Publisher pub;
  ASSERT_FALSE(CommitRemoteProvider(home_, m, pub.Prepare()).Err);
  EXPECT_EQ(State().Receipts["d1"].PayloadHash,
            Sha256Hex(R"({"mutation_id":"d1","mode":"replace","patch":{"token":"tok",)"
                      R"("default_model":"a\u003cb\u003e\u0026c"}})"));

  // An empty model list is a member of the patch (it clears the list), so the digest covers it.
  ProviderMutation clear{
      .MutationID = "d2", .Mode = "replace", .Patch = {.CustomModels = std::vector<CustomModel>{}}};
  ASSERT_FALSE(CommitRemoteProvider(home_, clear, pub.Prepare()).Err);
  EXPECT_EQ(State().Receipts["d2"].PayloadHash,
            Sha256Hex(R"({"mutation_id":"d2","mode":"replace","patch":{"custom_models":[]}})"));
}

// m1 commits at revision 1 and m2 at 2. Repeating m1 reports CommittedRevision 1 from its receipt,
// but Revision 2 and token "t2" from the current state: a late repeat must not bring back the
// older settings.
TEST_F(ProviderMutationTest, RepeatIsAnsweredFromItsReceipt) {
  Publisher pub;
  ASSERT_FALSE(CommitRemoteProvider(home_, Replace("m1", "t1"), pub.Prepare()).Err);
  ASSERT_FALSE(CommitRemoteProvider(home_, Replace("m2", "t2"), pub.Prepare()).Err);
  ProviderCommitReply again = CommitRemoteProvider(home_, Replace("m1", "t1"), pub.Prepare());
  ASSERT_FALSE(again.Err) << again.Err.Message();
  EXPECT_TRUE(again.Result.Replayed);
  EXPECT_EQ(again.Result.CommittedRevision, 1u);
  EXPECT_EQ(again.Result.Revision, 2u);
  EXPECT_EQ(again.Result.Config.EffectiveAPIKey(), "t2");
  // Still 2 after three commits, since the repeat did not reach prepare.
  EXPECT_EQ(pub.prepared, 2);
  EXPECT_EQ(State().Revision, 2u);

  // The same id with another token is refused, and the comparison of the whole text shows that not
  // even a rewrite took place.
  const std::optional<std::string> before = Config();
  ProviderCommitReply other = CommitRemoteProvider(home_, Replace("m1", "other"), pub.Prepare());
  EXPECT_EQ(ErrText(other.Err), "mutation_payload_mismatch");
  EXPECT_EQ(Config(), before);
}

// The seed changes neither the token nor the revision, yet leaves a receipt marked SeedSkipped, so
// a repeat of it can be answered in the same way.
TEST_F(ProviderMutationTest, SeedOnCanonicalRuntimeOnlyRecordsAReceipt) {
  Publisher pub;
  ASSERT_FALSE(CommitRemoteProvider(home_, Replace("m1", "t1"), pub.Prepare()).Err);
  ProviderMutation seed{.MutationID = "s1", .Mode = "seed", .Patch = {.Token = "seeded"}};
  ProviderCommitReply reply = CommitRemoteProvider(home_, seed, pub.Prepare());
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_TRUE(reply.Result.SeedSkipped);
  EXPECT_EQ(reply.Result.CommittedRevision, 1u);
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "t1");
  ProviderCommitState state = State();
  EXPECT_EQ(state.Revision, 1u);
  EXPECT_TRUE(state.Receipts["s1"].SeedSkipped);
}

// Runs one seed against two legacy homes that differ in the baseline. With a key in the baseline
// the seed is skipped, but the baseline's settings are stored and the runtime becomes canonical at
// revision 1. Without one the seed's token is applied.
TEST_F(ProviderMutationTest, SeedOnLegacyRuntimeDependsOnTheCredentialInUse) {
  ProviderMutation seed{.MutationID = "s1", .Mode = "seed", .Patch = {.Token = "seeded"}};
  // The baseline (the environment's settings) has a key: the runtime counts as configured.
  ProviderConfig baseline;
  baseline.APIKey = "env-key";
  baseline.APIType = "openai";
  baseline.APIBase = "https://env.example/v1";
  Publisher pub;
  ProviderCommitReply reply = CommitRemoteProvider(home_, seed, pub.Prepare(), {baseline});
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_TRUE(reply.Result.SeedSkipped);
  EXPECT_EQ(reply.Result.CommittedRevision, 1u);
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "env-key");
  EXPECT_TRUE(reply.Result.Canonical);

  // Removes the receipt of s1 together with the commit state. Otherwise the same seed would be
  // answered as a repeat and the second half would test nothing.
  ASSERT_FALSE(RemoveAll(UserConfigPath(home_)));
  reply = CommitRemoteProvider(home_, seed, pub.Prepare());
  ASSERT_FALSE(reply.Err) << reply.Err.Message();
  EXPECT_FALSE(reply.Result.SeedSkipped);
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "seeded");
}

// The refusals come first and all use the id p1. None of them may leave a receipt, because the
// accepted push further down uses p1 as well.
TEST_F(ProviderMutationTest, PersonalPushRules) {
  const std::string token = "personal-token";
  const std::string digest = Sha256(token);
  PersonalProviderAuthorization auth{.Owner = "alice"};
  // Copies the 32 raw digest bytes. TokenVerified is still false, so the hash matches while the
  // verification is missing.
  std::copy(digest.begin(), digest.end(), auth.TokenHash.begin());
  Publisher pub;

  ProviderMutation m{.MutationID = "p1", .Mode = "replace", .Patch = {.Token = token}};
  // The braces make an authorization with an empty owner, which is refused before the mutation is
  // looked at.
  EXPECT_EQ(ErrText(CommitPersonalRemoteProvider(home_, m, {}, pub.Prepare()).Err),
            "personal_owner_mismatch");
  EXPECT_EQ(ErrText(CommitPersonalRemoteProvider(home_, m, auth, pub.Prepare()).Err),
            "personal provider token needs verification");
  ProviderMutation padded{.MutationID = "p1", .Mode = "replace", .Patch = {.Token = " x "}};
  // The token is unverified too, but the test for padding runs first and decides the error.
  EXPECT_EQ(ErrText(CommitPersonalRemoteProvider(home_, padded, auth, pub.Prepare()).Err),
            "invalid_provider_patch");
  ProviderMutation bob{
      .MutationID = "p1", .Mode = "replace", .Patch = {.Token = token, .Username = "bob"}};
  // With the token verified, the foreign username is the one remaining reason for a refusal.
  auth.TokenVerified = true;
  EXPECT_EQ(ErrText(CommitPersonalRemoteProvider(home_, bob, auth, pub.Prepare()).Err),
            "personal_owner_mismatch");
  EXPECT_EQ(pub.prepared, 0);
  EXPECT_FALSE(Config());

  ProviderCommitReply ok = CommitPersonalRemoteProvider(home_, m, auth, pub.Prepare());
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  ASSERT_TRUE(ok.Result.Config.HalvikAI);
  // The patch had no username, so this one comes from the authorization's owner.
  EXPECT_EQ(ok.Result.Config.HalvikAI->Username, "alice");
  EXPECT_EQ(ok.Result.Config.HalvikAI->Token, token);

  // p1 has a receipt and is answered even in this mode. p2 has none and is refused, although its
  // patch is valid and carries no token to verify.
  auth.ReceiptOnly = true;
  ProviderCommitReply repeat = CommitPersonalRemoteProvider(home_, m, auth, pub.Prepare());
  ASSERT_FALSE(repeat.Err) << repeat.Err.Message();
  EXPECT_TRUE(repeat.Result.Replayed);
  ProviderMutation fresh{.MutationID = "p2", .Mode = "replace", .Patch = {.DefaultModel = "x"}};
  EXPECT_TRUE(Is(CommitPersonalRemoteProvider(home_, fresh, auth, pub.Prepare()).Err,
                 ErrProviderReceiptNotFound));
}

// Three documents, each blocking a commit at a different point: the revision counter at its
// maximum, a prepare that fails, and an unknown schema. After the first two, the file must be
// equal to its earlier text.
TEST_F(ProviderMutationTest, ExhaustedRevisionAndFailingPrepareWriteNothing) {
  WriteConfig(Sprintf(R"({"version":1,"provider_state":{"schema":1,"revision":%d}})",
                      std::numeric_limits<uint64_t>::max()));
  const std::optional<std::string> before = Config();
  Publisher pub;
  EXPECT_EQ(ErrText(CommitRemoteProvider(home_, Replace("m1", "t"), pub.Prepare()).Err),
            "provider_revision_exhausted");
  EXPECT_EQ(Config(), before);

  WriteConfig(R"({"version":1,"provider_state":{"schema":1,"revision":4}})");
  const std::optional<std::string> canonical = Config();
  pub.fail = NewError("bad settings");
  EXPECT_EQ(ErrText(CommitRemoteProvider(home_, Replace("m1", "t"), pub.Prepare()).Err),
            "bad settings");
  // The stored revision is 4, so prepare was offered 5; its failure means that 5 was not used up.
  EXPECT_EQ(pub.revision, 5u);
  EXPECT_EQ(pub.published, 0);
  EXPECT_EQ(Config(), canonical);

  WriteConfig(R"({"version":1,"provider_state":{"schema":2,"revision":4}})");
  EXPECT_EQ(ErrText(CommitRemoteProvider(home_, Replace("m1", "t"), pub.Prepare()).Err),
            "unsupported_provider_schema");
}

// The sync hook fails after the new document is in place, as the repeat finding its receipt shows.
// The commit must therefore publish, return a full result and report the doubt all at once.
TEST_F(ProviderMutationTest, UncertainCommitIsPublishedReportedAndNotRetried) {
  int syncs = 0;
  internal::SetUserConfigDirSyncForTest([&syncs](std::string_view) {
    ++syncs;
    return NewError("flush failed");
  });
  Publisher pub;
  ProviderCommitReply reply = CommitRemoteProvider(home_, Replace("m1", "tok"), pub.Prepare());
  EXPECT_TRUE(IsCommitUncertain(reply.Err)) << ErrText(reply.Err);
  // One sync for one commit: the failed flush was not tried again.
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(pub.published, 1);
  EXPECT_EQ(reply.Result.CommittedRevision, 1u);
  EXPECT_EQ(reply.Result.Config.EffectiveAPIKey(), "tok");

  // The caller's repeat finds the receipt; its re-save fails again and is reported as uncertain.
  ProviderCommitReply again = CommitRemoteProvider(home_, Replace("m1", "tok"), pub.Prepare());
  EXPECT_TRUE(IsCommitUncertain(again.Err));
  EXPECT_TRUE(again.Result.Replayed);
  EXPECT_EQ(again.Result.CommittedRevision, 1u);
  // The repeat wrote the document again without building a second provider.
  EXPECT_EQ(pub.prepared, 1);
  // The hook refers to the local syncs, so it must be gone before this function returns. The
  // checks above are all EXPECT, which do not leave the test early and skip this reset.
  internal::SetUserConfigDirSyncForTest(nullptr);
  EXPECT_EQ(State().Revision, 1u);
}

TEST_F(ProviderMutationTest, RenameFailureIsReturnedWithoutPublishing) {
  // A directory where config.json belongs makes the rename fail: the document never changed.
  ASSERT_FALSE(MkdirAll(filepath::Join(UserConfigPath(home_), "x"), 0700));
  Publisher pub;
  ProviderCommitReply reply = CommitRemoteProvider(home_, Replace("m1", "tok"), pub.Prepare());
  ASSERT_TRUE(reply.Err);
  // The opposite of the uncertain case: the old state is known to be in force, so publishing would
  // put settings in force that no file holds.
  EXPECT_FALSE(IsCommitUncertain(reply.Err));
  EXPECT_EQ(pub.published, 0);
  EXPECT_EQ(reply.Result.Revision, 0u);
}

constexpr char kChildHomeEnv[] = "QUELT_PROVIDER_TEST_CHILD_HOME";
constexpr char kChildTagEnv[] = "QUELT_PROVIDER_TEST_CHILD_TAG";
// Used by the children for their loops and by the parent for the expected totals, so the two
// cannot drift apart.
constexpr int kCommitsPerWriter = 15;

// One writer: remote commits interleaved with plain updates of another section, so both kinds
// of writers of config.json run against the other process.
TEST(ProviderMutationChild, DISABLED_CommitMany) {
  // The DISABLED_ prefix keeps this test out of an ordinary run, where the two variables would be
  // unset; the parent test starts it by name in a child process.
  const std::string home = Getenv(kChildHomeEnv);
  const std::string tag = Getenv(kChildTagEnv);
  ASSERT_FALSE(home.empty());
  for (int i = 0; i < kCommitsPerWriter; ++i) {
    // The tag makes ids unique across the writers, a-0 to a-14 and b-0 to b-14, so no push is
    // taken for a repeat of the other's.
    ProviderMutation m{.MutationID = Sprintf("%s-%d", tag, i),
                       .Mode = "replace",
                       .Patch = {.DefaultModel = Sprintf("model-%s-%d", tag, i)}};
    ProviderCommitReply reply = CommitRemoteProvider(
        home, m,
        [](ProviderConfig, uint64_t) -> Result<ProviderPublish> { return ProviderPublish([] {}); });
    ASSERT_FALSE(reply.Err) << reply.Err.Message();
    // Changes another section of the same document. A commit that saved a stale copy would drop
    // this note, and a stale update here would drop a receipt.
    UpdateResult res = UpdateUserConfig(home, [&](UserConfig& doc) -> Error {
      if (!doc.Desktop) doc.Desktop.emplace();
      doc.Desktop->ConnectorNotes[Sprintf("%s-%d", tag, i)] = "n";
      return {};
    });
    ASSERT_FALSE(res.Err) << res.Err.Message();
  }
}

// Two writers with 15 commits each must leave 30 receipts, revision 30 and 30 notes. One lost
// write in either direction makes a total smaller.
TEST_F(ProviderMutationTest, TwoProcessesCommittingAtOnceLoseNothing) {
  std::vector<std::unique_ptr<Command>> children;
  for (const char* tag : {"a", "b"}) {
    Result<std::unique_ptr<Command>> made =
        testutil::NewSelfTestCommand("ProviderMutationChild.DISABLED_CommitMany");
    ASSERT_TRUE(made.ok()) << made.err().Message();
    std::unique_ptr<Command> cmd = std::move(made).value();
    cmd->Setenv(kChildHomeEnv, home_);
    cmd->Setenv(kChildTagEnv, tag);
    cmd->SetStdout(Stdio::Null());
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other, with no contention to test.
    ASSERT_TRUE(cmd->Start().ok());
    children.push_back(std::move(cmd));
  }
  // One deadline covers both children together, so a deadlock between them ends as a test failure
  // after 120 seconds instead of hanging the run.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  for (auto& child : children) EXPECT_TRUE(child->Wait(ctx).ok());
  cancel();
  ProviderCommitState state = State();
  // Receipts and revision are checked separately: two commits that took the same revision would
  // still leave two receipts, and just the revision would fall short.
  EXPECT_EQ(state.Receipts.size(), 2u * kCommitsPerWriter);
  EXPECT_EQ(state.Revision, 2u * kCommitsPerWriter);
  UserConfig doc = Load();
  ASSERT_TRUE(doc.Desktop);
  EXPECT_EQ(doc.Desktop->ConnectorNotes.size(), 2u * kCommitsPerWriter);
}

}  // namespace
}  // namespace quelt::config
