/*
 * Pins the JSON form of the conversation records by comparing encoded text character for
 * character, so key names, key order, escaping and the choice of which empty members are written
 * are all part of what must not change. Records are built as zero values or with their members
 * filled in, encoded through one helper, and compared with literal text; the session, patch and
 * chat request are also decoded again and compared as values. Further tests feed hand-written JSON
 * to the decoder and fixed strings to the two mode validators. The checks are non-fatal
 * expectations, so one run can report several mismatches.
 */
#include "protocol/conversation_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::protocol {
namespace {

// Encodes a record and reports an encoding error as a test failure at this spot. The caller then
// gets an empty string instead of a dereferenced failed result, and since no expected text in
// these tests is empty, the caller's own comparison fails as well and shows which record was
// involved.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> out = json::Marshal(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : std::string();
}

// Parses the text into a fresh T. A parse error is recorded but does not stop the test, so the
// caller goes on with whatever the decoder had stored in v by then; when several failures appear
// together, read the parse error first.
template <class T>
T Decode(std::string_view data) {
  T v;
  Error err = json::Unmarshal(data, &v);
  EXPECT_FALSE(err) << err.Message();
  return v;
}

// Encodes, decodes the bytes back and checks that nothing was lost on the way.
template <class T>
void ExpectRoundTrip(const T& v) {
  // T needs an operator== for this comparison. The text streamed after the check is only produced
  // on a mismatch, so the second encoding costs nothing in a passing run. A key misspelled the
  // same way for writing and reading would still pass here, which is why the exact text is
  // compared separately.
  EXPECT_EQ(Decode<T>(JSON(v)), v) << JSON(v);
}

// Builds the filled session shared by the text comparison and the round trip. Several values are
// deliberately set yet empty: Pinned is false, ForkedFromMessageIndex is 0 and CumulativeUsage is
// a blank record. They show that being set, not being non-empty, decides whether such a member is
// written. A value changed here must be changed in the expected text of SessionMembers too.
Session FullSession() {
  Session s;
  s.CollaborationMode = "plan";
  s.Pinned = false;
  s.AgentProfile = "bioinformatics";
  s.AccountID = "acc";
  s.ExecutionTarget = "cloud";
  s.CloudOnly = true;
  s.ActivityMessageID = "m9";
  // Too large for 32 bits, so a narrower integer anywhere on the way would change it.
  s.ActivityAt = 1700000000000;
  // The largest unsigned 64-bit value, 2^64 - 1. Passing it through a double would round it to
  // 2^64, and a signed 64-bit integer cannot hold it, so it comes back intact only if the codec
  // keeps it as an unsigned integer throughout.
  s.ActivityRevision = 18446744073709551615u;
  s.ActivityRunID = "r1";
  s.Revision = 4;
  s.MutationID = "mu";
  s.ID = "s1";
  s.Title = "<Title> & more";
  s.LiteraturePaperID = "p1";
  s.Model = "glm-5";
  s.ReasoningEffort = "high";
  s.Preview = "hi";
  s.ProjectID = "pr";
  s.ForkedFromID = "s0";
  s.ForkedFromTitle = "Old";
  s.ForkRootID = "s-root";
  // Index 0 is a real position, so it must appear as "forked_from_message_index":0, while the zero
  // session leaves the key out.
  s.ForkedFromMessageIndex = 0;
  s.Project = SessionProject{.AdditionalDirectories = {"/a"}, .ProjectID = "pr", .Bound = true};
  s.Remote = RemoteSession{.DeviceID = "d1", .SessionID = "rs"};
  s.Usage = protocol::Usage{.Model = "glm-5", .InputTokens = 10, .Estimated = true};
  // A usage record that is present but has nothing in it is written as "cumulative_usage":{} and
  // must decode as present, not as missing.
  s.CumulativeUsage = protocol::Usage{};
  s.TurnCount = 3;
  s.Models = {"glm-5", "kimi"};
  s.Goal = SessionGoal{.Objective = "ship", .Status = "active", .TokenBudget = 100};
  s.CreatedAt = 1;
  s.UpdatedAt = 2;
  s.Archived = true;
  s.ArchivedAt = 3;
  return s;
}

TEST(ConversationRecordsTest, SessionMembers) {
  // Unset "pinned" is written as null; every other optional member stays out.
  EXPECT_EQ(JSON(Session{}),
            R"({"pinned":null,"id":"","title":"","preview":"","createdAt":0,"updatedAt":0})");
  // Adjacent raw literals join into one string, so the backslashes in the title are literal text,
  // not C++ escapes. Key style is mixed: createdAt and updatedAt are camel case while archived_at
  // and the others use underscores, and each must stay exactly as spelled.
  EXPECT_EQ(JSON(FullSession()),
            R"({"collaboration_mode":"plan","pinned":false,"agent_profile":"bioinformatics",)"
            R"("account_id":"acc","execution_target":"cloud","cloud_only":true,)"
            R"("activity_message_id":"m9","activity_at":1700000000000,)"
            R"("activity_revision":18446744073709551615,"activity_run_id":"r1","revision":4,)"
            R"("mutation_id":"mu","id":"s1","title":"\u003cTitle\u003e \u0026 more",)"
            R"("literature_paper_id":"p1","model":"glm-5","reasoning_effort":"high",)"
            R"("preview":"hi","project_id":"pr","forked_from_id":"s0","forked_from_title":"Old",)"
            R"("fork_root_id":"s-root","forked_from_message_index":0,)"
            R"("project":{"additional_directories":["/a"],"project_id":"pr","bound":true},)"
            R"("remote":{"device_id":"d1","session_id":"rs"},)"
            R"("usage":{"model":"glm-5","input_tokens":10,"estimated":true},"cumulative_usage":{},)"
            R"("turn_count":3,"models":["glm-5","kimi"],)"
            R"("goal":{"objective":"ship","status":"active","token_budget":100},)"
            R"("createdAt":1,"updatedAt":2,"archived":true,"archived_at":3})");
  ExpectRoundTrip(FullSession());
}

// Keys match without regard to case: "ID", "CreatedAt" and "updatedat" reach the members written
// as id, createdAt and updatedAt. A key with no matching member is skipped along with its whole
// value, here an array, and does not fail the decode.
TEST(ConversationRecordsTest, SessionDecodesLeniently) {
  Session s = Decode<Session>(
      R"({"ID":"s1","CreatedAt":5,"updatedat":6,"pinned":true,"goal":null,"unknown":[1]})");
  EXPECT_EQ(s.ID, "s1");
  EXPECT_EQ(s.CreatedAt, 5);
  EXPECT_EQ(s.UpdatedAt, 6);
  // Comparing with an optional holding true tells a decoded true apart from an unset member, which
  // would also be unequal.
  EXPECT_EQ(s.Pinned, std::optional<bool>(true));
  // A null for an optional record leaves it unset; it does not create a goal with blank fields.
  EXPECT_FALSE(s.Goal.has_value());
}

// Each small record written from its zero value and from a filled one: which members are always
// written and which stay out when empty.
TEST(ConversationRecordsTest, RecordMembers) {
  // Holds text that is already encoded, which lets records of different types share one table.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Pairs of rows show where zero and unset differ: a default MessageWindowRequest gives {}, but
  // one with Offset set to 0 gives "offset":0. Empty lists are not uniform either: a question
  // without options writes "options":null, whereas a session without models drops the key.
  // Designated initializers must follow the declaration order of the struct, so reordering its
  // fields breaks these rows at compile time.
  const std::vector<Case> cases = {
      {"goal zero", JSON(SessionGoal{}), R"({"objective":"","status":""})"},
      {"goal full",
       JSON(SessionGoal{.GoalID = "g",
                        .Objective = "o",
                        .Status = "done",
                        .Origin = "user",
                        .StopReason = "met",
                        .TokenBudget = 1,
                        .TokensUsed = 2,
                        .TimeUsedSeconds = 3,
                        .CreatedAt = 4,
                        .UpdatedAt = 5,
                        .FinishedAt = 6}),
       R"({"goal_id":"g","objective":"o","status":"done","origin":"user","stop_reason":"met",)"
       R"("token_budget":1,"tokens_used":2,"time_used_seconds":3,"created_at":4,)"
       R"("updated_at":5,"finished_at":6})"},
      {"project zero", JSON(SessionProject{}), "{}"},
      {"remote full",
       JSON(RemoteSession{.SpaceMode = "personal",
                          .OwnerUsername = "u",
                          .DeviceID = "d",
                          .DeviceName = "dn",
                          .ProjectID = "p",
                          .ProjectTitle = "pt",
                          .SessionID = "s",
                          .DataHomeID = "h"}),
       R"({"space_mode":"personal","owner_username":"u","device_id":"d","device_name":"dn",)"
       R"("project_id":"p","project_title":"pt","session_id":"s","data_home_id":"h"})"},
      {"usage zero", JSON(Usage{}), "{}"},
      {"usage full",
       JSON(Usage{.Model = "m",
                  .RequestedModel = "auto",
                  .RunID = "r",
                  .InputTokens = 1,
                  .OutputTokens = 2,
                  .TotalTokens = 3,
                  .CacheTokens = 4,
                  .ContextTokens = 5,
                  .ModelContextWindow = 6,
                  .AutoCompactTokens = 7,
                  .ContextPercent = 8,
                  .Estimated = true}),
       R"({"model":"m","requested_model":"auto","run_id":"r","input_tokens":1,)"
       R"("output_tokens":2,"total_tokens":3,"cache_tokens":4,"context_tokens":5,)"
       R"("model_context_window":6,"auto_compact_tokens":7,"context_percent":8,)"
       R"("estimated":true})"},
      {"attachment zero", JSON(Attachment{}), R"({"kind":""})"},
      {"attachment sources set but empty",
       JSON(Attachment{.SSHSource = AttachmentSSHSource{},
                       .Source = AttachmentSource{},
                       .Kind = "file",
                       .URL = "u",
                       .Path = "/p",
                       .Name = "n"}),
       R"({"ssh_source":{"device_id":"","data_home_id":"","session_id":"","project_id":"",)"
       R"("relative_path":""},"source":{"execution_target":"","session_id":"",)"
       R"("account_id":""},"kind":"file","url":"u","path":"/p","name":"n"})"},
      {"ssh source full",
       JSON(AttachmentSSHSource{.DeviceID = "d",
                                .DataHomeID = "h",
                                .SessionID = "s",
                                .ProjectID = "p",
                                .SpaceMode = "shared",
                                .OwnerUsername = "o",
                                .RelativePath = "a/b"}),
       R"({"device_id":"d","data_home_id":"h","session_id":"s","project_id":"p",)"
       R"("space_mode":"shared","owner_username":"o","relative_path":"a/b"})"},
      {"capability selection", JSON(CapabilitySelection{}), R"({"kind":"","id":""})"},
      {"consent zero", JSON(ConversationConsent{}), R"({"history":false,"tool_results":false})"},
      {"consent full",
       JSON(ConversationConsent{.AccountID = "a", .History = true, .ToolResults = true}),
       R"({"account_id":"a","history":true,"tool_results":true})"},
      {"window request zero", JSON(MessageWindowRequest{}), "{}"},
      {"window request offset 0", JSON(MessageWindowRequest{.Offset = 0, .Limit = 20}),
       R"({"offset":0,"limit":20})"},
      {"window info", JSON(MessageWindowInfo{}),
       R"({"offset":0,"total":0,"has_more_before":false,"has_more_after":false})"},
      {"route zero", JSON(MessageRoute{}), R"({"message_index":0,"title":""})"},
      {"route full",
       JSON(MessageRoute{.MessageIndex = 2, .Title = "t", .Summary = "s", .Files = "f"}),
       R"({"message_index":2,"title":"t","summary":"s","files":"f"})"},
      {"edited file zero", JSON(EditedFile{}),
       R"({"status":"","path":"","absolute_path":"","name":""})"},
      {"edited file full",
       JSON(EditedFile{.Status = "modified",
                       .Path = "a",
                       .AbsolutePath = "/w/a",
                       .Name = "a",
                       .Size = 10,
                       .Modified = 11,
                       .IsDeleted = true,
                       .IsMissing = true}),
       R"({"status":"modified","path":"a","absolute_path":"/w/a","name":"a","size":10,)"
       R"("modified":11,"is_deleted":true,"is_missing":true})"},
      {"task item", JSON(TaskItem{.Subject = "s", .Status = "pending"}),
       R"({"subject":"s","status":"pending"})"},
      {"question zero", JSON(AskUserQuestion{}), R"({"question":"","options":null})"},
      {"question full",
       JSON(AskUserQuestion{
           .Question = "q",
           .Header = "h",
           .AllowOther = false,
           .MultiSelect = true,
           .OptionSource = "template",
           .Display = "cards",
           .Options = {AskUserOption{.Label = "a"}, AskUserOption{.TemplateID = "t",
                                                                  .Label = "b",
                                                                  .Description = "d",
                                                                  .ImageURL = "i",
                                                                  .ThumbnailURL = "th"}}}),
       R"({"question":"q","header":"h","allow_other":false,"multi_select":true,)"
       R"("option_source":"template","display":"cards","options":[{"label":"a"},)"
       R"({"template_id":"t","label":"b","description":"d","image_url":"i",)"
       R"("thumbnail_url":"th"}]})"},
      {"blocker", JSON(AgentProfileBlocker{.Kind = "running_turn"}), R"({"kind":"running_turn"})"},
      {"blocker full", JSON(AgentProfileBlocker{.Kind = "k", .SessionID = "s", .RunID = "r"}),
       R"({"kind":"k","session_id":"s","run_id":"r"})"},
      {"subagent zero", JSON(SubagentState{}),
       R"({"id":"","session_id":"","root_run_id":"","agent":"","task":"","status":"",)"
       R"("started_at":0})"},
      {"subagent full",
       JSON(SubagentState{.ID = "i",
                          .SessionID = "s",
                          .RootRunID = "r",
                          .Agent = "a",
                          .Task = "t",
                          .Status = "done",
                          .StartedAt = 1,
                          .FinishedAt = 2,
                          .Result = "ok",
                          .IsError = true,
                          .Outcome = "failed"}),
       R"({"id":"i","session_id":"s","root_run_id":"r","agent":"a","task":"t",)"
       R"("status":"done","started_at":1,"finished_at":2,"result":"ok","is_error":true,)"
       R"("outcome":"failed"})"},
      {"legacy history", JSON(LegacyHistoryState{}), R"({"pending":false})"},
      {"legacy history error", JSON(LegacyHistoryState{.Pending = true, .Error = "e"}),
       R"({"pending":true,"error":"e"})"},
      {"literature zero", JSON(ChatLiteratureContext{}), R"({"paper_id":"","title":""})"},
  };
  // The row name goes into the failure message, since the line number is the same for all rows. A
  // mismatch does not end the loop.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ConversationRecordsTest, MetadataPatchWritesOnlyWhatItSets) {
  EXPECT_EQ(JSON(SessionMetadataPatch{}), "{}");
  // A present but empty value is a change ("clear the title") and must be written.
  SessionMetadataPatch clear;
  clear.Title = "";
  clear.Archived = false;
  clear.ArchivedAt = 0;
  clear.Project = SessionProject{};
  // An empty string, false, 0 and a blank project all count as set, so their keys appear; the
  // members left untouched, such as the model, do not.
  EXPECT_EQ(JSON(clear), R"({"title":"","archived":false,"archived_at":0,"project":{}})");

  SessionMetadataPatch full{.NormalizeModelSelection = true,
                            .Title = "t",
                            .LiteraturePaperID = "p",
                            .Model = "m",
                            .ReasoningEffort = "low",
                            .Archived = true,
                            .ArchivedAt = 9,
                            .Project = SessionProject{.Bound = true},
                            .Remote = RemoteSession{.DeviceID = "d"}};
  EXPECT_EQ(JSON(full),
            R"({"normalize_model_selection":true,"title":"t","literature_paper_id":"p",)"
            R"("model":"m","reasoning_effort":"low","archived":true,"archived_at":9,)"
            R"("project":{"bound":true},"remote":{"device_id":"d"}})");
  ExpectRoundTrip(full);
  // The blank values must come back as set. If "" decoded to unset, the patch would silently lose
  // its request to clear the title.
  ExpectRoundTrip(clear);
  // A null title decodes the same as an absent one, so the result equals a patch that sets the
  // model alone. Clearing a title therefore takes "", not null.
  EXPECT_EQ(Decode<SessionMetadataPatch>(R"({"title":null,"model":"x"})"),
            (SessionMetadataPatch{.Model = "x"}));
}

// Builds the filled request used for both the text comparison and the round trip. A member added
// to the request needs a value here and its key in the expected text below, or neither check
// exercises it.
ChatRequest FullChatRequest() {
  ChatRequest r;
  r.CollaborationMode = "default";
  r.AgentProfile = "general";
  r.Language = "en-US";
  r.RetryQuota = true;
  // The outer braces are the list and the inner ones its single element.
  r.AttachmentReferences = {{.ID = "ab", .Kind = "file", .ExecutorID = "ex"}};
  r.OpID = "op";
  r.ContextHead = "h";
  r.ExecutionTarget = "cloud";
  // ToolResults is left at its default, yet the expected text contains "tool_results":false,
  // because a consent record writes both flags whenever it is present.
  r.CloudConsent = ConversationConsent{.History = true};
  r.Message = "hello";
  r.SessionID = "s";
  r.SessionTitle = "t";
  r.LiteratureContext = ChatLiteratureContext{.PaperID = "p",
                                              .Title = "Paper",
                                              .Source = "local",
                                              .Username = "u",
                                              .AccountID = "a",
                                              .UploadConsent = true};
  r.ModelIfEmpty = true;
  r.Model = "auto";
  r.ReasoningEffort = "medium";
  r.Attachments = {{.Kind = "image", .Path = "/x.png"}};
  r.CapabilitySelections = {{.Kind = "skill", .ID = "sk"}};
  r.RenderedMarkdown = "**hello**";
  // Index 0 must be written, as it names the first position and is not the same as no edit index.
  // The request is only encoded and decoded here, so setting it together with the from-end value
  // just makes both keys appear.
  r.EditUserMessageIndex = 0;
  r.EditUserMessageFromEnd = 1;
  r.GoalMode = true;
  r.PermissionMode = "confirm";
  return r;
}

TEST(ConversationRecordsTest, ChatRequestMembers) {
  // These three keys are written even when blank; the rest disappear from a default request.
  EXPECT_EQ(JSON(ChatRequest{}), R"({"message":"","session_id":"","model":""})");
  EXPECT_EQ(JSON(FullChatRequest()),
            R"({"collaboration_mode":"default","agent_profile":"general","language":"en-US",)"
            R"("retry_quota":true,"attachment_references":[{"id":"ab","kind":"file",)"
            R"("executor_id":"ex"}],"op_id":"op","context_head":"h","execution_target":"cloud",)"
            R"("cloud_consent":{"history":true,"tool_results":false},"message":"hello",)"
            R"("session_id":"s","session_title":"t","literature_context":{"paper_id":"p",)"
            R"("title":"Paper","source":"local","username":"u","account_id":"a",)"
            R"("upload_consent":true},"model_if_empty":true,"model":"auto",)"
            R"("reasoning_effort":"medium","attachments":[{"kind":"image","path":"/x.png"}],)"
            R"("capability_selections":[{"kind":"skill","id":"sk"}],)"
            R"("rendered_markdown":"**hello**","edit_user_message_index":0,)"
            R"("edit_user_message_from_end":1,"goal_mode":true,"permission_mode":"confirm"})");
  // Every field has a key: a request survives encoding and decoding whole.
  ExpectRoundTrip(FullChatRequest());
}

// Both validators accept exact spellings only. A capital letter or a trailing space is rejected,
// the empty string is not taken as a default, and no input in the table is valid for both.
TEST(ConversationRecordsTest, ExecutionTargetAndCollaborationMode) {
  struct Case {
    std::string in;
    bool target, mode;
  };
  // Each row gives the input, then whether it is an execution target, then whether it is a
  // collaboration mode. For example, "plan" is false then true, and "auto" is false for both
  // although a chat request may carry it as its model.
  const Case cases[] = {
      {"local", true, false},   {"cloud", true, false}, {"Local", false, false},
      {"cloud ", false, false}, {"", false, false},     {"default", false, true},
      {"plan", false, true},    {"Plan", false, false}, {"auto", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidExecutionTarget(c.in), c.target) << c.in;
    EXPECT_EQ(ValidCollaborationMode(c.in), c.mode) << c.in;
  }
}

}  // namespace
}  // namespace quelt::protocol
