/*
 * Pins the JSON form of the conversation operation records from both sides. Golden rows pair a
 * label, a produced text and the exact expected text: first for default records, then for filled
 * ones, then for mixed-case input that is decoded and encoded again. Separate tests cover what
 * golden rows can't show: fields that JSON input must not reach, raw bytes held in memory, and a
 * decode that is meant to fail. The last test holds the registered operation kinds against a table
 * of tags, record names and reserved flags. The expected texts are compared with key order
 * included, so moving or renaming a member breaks a row.
 */
#include "protocol/conversation_ops.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/record_test_util.h"

namespace quelt::protocol {
namespace {

using namespace quelt::protocol::testing;  // NOLINT(build/namespaces)

// Each row encodes an untouched record, so the expected text is the smallest one its type can
// produce. It shows which members are unconditional: an interrupt writes an empty run_id while a
// steer leaves it out, a workflow writes revision 0, and an unset policy_delta comes out as null
// rather than vanishing. A key that appears here can't be told apart from one deliberately set to
// its empty value.
TEST(ConversationOpsTest, ZeroRecordsWriteTheirAlwaysWrittenMembers) {
  ExpectGolden({
      {"user turn", Zero<OpUserTurn>(), R"({"id":"","session_id":"","text":""})"},
      {"interrupt", Zero<OpInterrupt>(), R"({"id":"","session_id":"","run_id":""})"},
      {"steer", Zero<OpSteer>(), R"({"id":"","session_id":"","text":""})"},
      {"create", Zero<OpCreateSession>(), R"({"id":""})"},
      {"messages", Zero<OpGetMessages>(), R"({"id":"","session_id":""})"},
      {"commit", Zero<OpCommitRunInteraction>(),
       R"({"id":"","session_id":"","run_id":"","kind":""})"},
      {"update metadata", Zero<OpUpdateSessionMetadata>(),
       R"({"id":"","session_id":"","patch":{}})"},
      {"workflow", Zero<OpSessionWorkflow>(), R"({"id":"","session_id":"","revision":0})"},
      {"fork", Zero<OpForkSession>(),
       R"({"id":"","source_session_id":"","before_user_message_index":0})"},
      {"delete", Zero<OpDeleteSession>(), R"({"id":"","session_id":""})"},
      {"list", Zero<OpListSessions>(), R"({"id":""})"},
      {"get goal", Zero<OpGetSessionGoal>(), R"({"id":"","session_id":""})"},
      {"update goal", Zero<OpUpdateSessionGoal>(), R"({"id":"","session_id":""})"},
      {"compact", Zero<OpCompactSession>(), R"({"id":"","session_id":""})"},
      {"run state", Zero<OpGetRunState>(), R"({"id":"","session_id":""})"},
      {"get metadata", Zero<OpGetSessionMetadata>(), R"({"id":"","session_id":""})"},
      {"subagents", Zero<OpListSubagents>(), R"({"id":"","session_id":""})"},
      {"translate", Zero<OpTranslateSelection>(),
       R"({"id":"","selection":{"text":"","context":"","target_language":""}})"},
      {"ensure legacy", Zero<OpEnsureLegacyHistory>(), R"({"id":""})"},
      {"get legacy", Zero<OpGetLegacyHistory>(), R"({"id":""})"},
      {"check switch", Zero<OpCheckAgentProfileSwitch>(), R"({"id":""})"},
      {"switch", Zero<OpSwitchAgentProfile>(), R"({"id":"","profile":""})"},
      {"resolve", Zero<OpResolveModelSelection>(), R"({"id":"","model":"","reasoning_effort":""})"},
      {"catalog", Zero<OpGetModelCatalog>(), R"({"id":""})"},
      {"tool approval", Zero<OpToolApprovalResponse>(),
       R"({"id":"","call_id":"","approved":false})"},
      {"approve exec", Zero<OpApproveExec>(), R"({"id":"","call_id":"","decision":""})"},
      {"approve patch", Zero<OpApproveApplyPatch>(), R"({"id":"","call_id":"","decision":""})"},
      {"exec policy", Zero<OpAmendExecPolicy>(), R"({"id":"","policy_delta":null})"},
      {"network policy", Zero<OpAmendNetworkPolicy>(), R"({"id":"","policy_delta":null})"},
  });
}

// Each lambda fills a default record, whose encoding then becomes the middle value of the row.
// Members a lambda leaves alone keep their defaults, so their absence from the expected text is
// checked as well.
TEST(ConversationOpsTest, FilledRecords) {
  ExpectGolden({
      // The in-process fields are set and never written.
      {"user turn", Encode<OpUserTurn>([](OpUserTurn& op) {
         op.CollaborationMode = "plan";
         op.ContextHead = "h1";
         // The 9 has no counterpart in the expected text, and neither has SSHModelPolicy below.
         // ModelIfEmpty and RetryQuota, set between them, do appear, so this row fails if either
         // in-process field is ever given a key.
         op.ExpectedMessageRevision = 9;
         op.ModelIfEmpty = true;
         op.RetryQuota = true;
         op.SSHModelPolicy = true;
         // The id comes fifth in the output, after collaboration_mode, context_head,
         // model_if_empty and retry_quota: key order belongs to the record and does not put the id
         // first.
         op.ID = "u1";
         op.SessionID = "s1";
         op.Text = "hi";
         op.Language = "en-US";
         op.Model = "auto";
         op.ReasoningEffort = "low";
         op.PermissionMode = "confirm";
         // Only kind and path are written; the empty URL and Name and the unset sources are left
         // out of the nested object.
         op.Attachments = {Attachment{.Kind = "image", .Path = "/a.png"}};
         op.CapabilitySelections = {CapabilitySelection{.Kind = "skill", .ID = "pdf"}};
         op.RenderedMarkdown = "**hi**";
         // Index 0 is written because the member was set. The zero record has no such key, so
         // presence decides here and not the value; treating 0 as empty would lose an edit of the
         // first message.
         op.EditUserMessageIndex = 0;
         op.EditUserMessageFromEnd = 1;
         op.GoalMode = true;
         op.RequireExistingWorkspace = true;
         op.WorkspaceOverride = "/w";
         op.Channel = "tg";
         op.ChatID = "c";
         op.UserID = "u";
         op.PeerKind = "group";
         // Parameter values are raw JSON, so the text true is written as the boolean true and not
         // as a quoted string.
         op.Params = {{"bg_wake", json::RawMessage("true")}};
       }),
       R"({"collaboration_mode":"plan","context_head":"h1","model_if_empty":true,)"
       R"("retry_quota":true,"id":"u1","session_id":"s1","text":"hi","language":"en-US",)"
       R"("model":"auto","reasoning_effort":"low","permission_mode":"confirm",)"
       R"("attachments":[{"kind":"image","path":"/a.png"}],)"
       R"("capability_selections":[{"kind":"skill","id":"pdf"}],"rendered_markdown":"**hi**",)"
       R"("edit_user_message_index":0,"edit_user_message_from_end":1,"goal_mode":true,)"
       R"("require_existing_workspace":true,"workspace_override":"/w","channel":"tg",)"
       R"("chat_id":"c","user_id":"u","peer_kind":"group","params":{"bg_wake":true}})"},
      {"steer", Encode<OpSteer>([](OpSteer& op) {
         op.ID = "st";
         op.SessionID = "s";
         // Unlike in an interrupt, run_id is optional in the output here: the zero steer has no
         // such key.
         op.RunID = "r";
         op.InstanceID = "in";
         op.QueryOnly = true;
         op.Text = "more";
         // The counterpart of the user turn's attachment: with URL set and Path empty, url is
         // written and path is left out.
         op.Attachments = {Attachment{.Kind = "file", .URL = "u"}};
         op.CapabilitySelections = {CapabilitySelection{.Kind = "mcp", .ID = "m"}};
         op.RenderedMarkdown = "m";
         op.Visible = true;
         op.ClientMessageID = "cm";
         op.Channel = "ch";
         op.ChatID = "c";
       }),
       R"({"id":"st","session_id":"s","run_id":"r","instance_id":"in","query_only":true,)"
       R"("text":"more","attachments":[{"kind":"file","url":"u"}],)"
       R"("capability_selections":[{"kind":"mcp","id":"m"}],"rendered_markdown":"m",)"
       R"("visible":true,"client_message_id":"cm","channel":"ch","chat_id":"c"})"},
      {"create from workflow", Encode<OpCreateSession>([](OpCreateSession& op) {
         op.ID = "c";
         op.ProjectID = "p";
         // The optional workflow has to be engaged before the lines below reach through it with
         // ->; doing that on an empty optional is undefined behaviour.
         op.Workflow.emplace();
         op.Workflow->Draft.Name = "W";
         // Edges is never assigned, so the draft writes "edges":null beside its one node. Domain
         // and description likewise appear as empty strings, because a draft writes all its
         // members.
         op.Workflow->Draft.Nodes = {
             WorkflowDraftNode{.Key = "a", .Title = "A", .Tool = "t", .Category = "input"}};
         op.Workflow->Source = {.ID = "w1", .Name = "W", .Kind = "user", .AccountUsername = "u"};
         op.Workflow->Markdown = "# W";
       }),
       R"({"id":"c","project_id":"p","workflow":{"draft":{"name":"W","domain":"",)"
       R"("description":"","nodes":[{"key":"a","title":"A","tool":"t","category":"input"}],)"
       R"("edges":null},"source":{"id":"w1","name":"W","kind":"user","account_username":"u"},)"
       R"("markdown":"# W"}})"},
      {"messages, empty window", Encode<OpGetMessages>([](OpGetMessages& op) {
         op.ID = "m";
         op.SessionID = "s";
         // An engaged window whose members are all at their defaults is written as {}: Offset is
         // unset and Limit is 0, so both are left out, but the window itself is present. Without
         // this line the key would be missing, as in the zero record.
         op.Window.emplace();
         op.RoutesOnly = true;
       }),
       R"({"id":"m","session_id":"s","window":{},"routes_only":true})"},
      {"messages, window", Encode<OpGetMessages>([](OpGetMessages& op) {
         op.ID = "m";
         op.SessionID = "s";
         // Offset 0 is kept because an engaged optional counts as given, whereas a Limit of 0
         // would be dropped because Limit is a plain number.
         op.Window = MessageWindowRequest{.Offset = 0, .Limit = 50};
       }),
       R"({"id":"m","session_id":"s","window":{"offset":0,"limit":50}})"},
      // A decision of false is a decision: it is written. Answers are written by key.
      {"commit", Encode<OpCommitRunInteraction>([](OpCommitRunInteraction& op) {
         op.ID = "ci";
         op.SessionID = "s";
         op.RunID = "r";
         op.Kind = "approval";
         op.CallID = "c";
         op.BatchID = "b";
         op.Approved = false;
         op.ResponseToken = "tk";
         // Given as q1 then q0 on purpose: the expected text has q0 first, so output does not
         // depend on insertion order.
         op.Answers = {{"q1", "yes"}, {"q0", "no"}};
         op.Approvals = {RunBatchApproval{.CallID = "c1", .ResponseToken = "t1"}};
         // Has no trace in the expected text, which ends with the approvals. The flag stays inside
         // the process.
         op.ReplayOnly = true;
       }),
       R"({"id":"ci","session_id":"s","run_id":"r","kind":"approval","call_id":"c",)"
       R"("batch_id":"b","approved":false,"response_token":"tk","answers":{"q0":"no","q1":"yes"},)"
       R"("approvals":[{"call_id":"c1","response_token":"t1"}]})"},
      {"update metadata", Encode<OpUpdateSessionMetadata>([](OpUpdateSessionMetadata& op) {
         // Set but absent from the expected text, as in the user turn.
         op.SSHModelPolicy = true;
         op.ID = "um";
         op.SessionID = "s";
         op.MutationID = "mu";
         // An engaged empty title and an archived value of false are both written, since in a
         // patch they mean "replace with this". If they were dropped, the receiver would read the
         // patch as leaving both fields unchanged.
         op.Patch.Title = "";
         op.Patch.Archived = false;
       }),
       R"({"id":"um","session_id":"s","mutation_id":"mu","patch":{"title":"","archived":false}})"},
      {"workflow replace", Encode<OpSessionWorkflow>([](OpSessionWorkflow& op) {
         op.ID = "w";
         op.SessionID = "s";
         // An engaged but untouched draft is written whole, with three empty strings and two null
         // lists. The zero record, whose draft is unset, has no draft key at all, so the two cases
         // stay distinguishable.
         op.Draft.emplace();
         op.Revision = 7;
       }),
       R"({"id":"w","session_id":"s","draft":{"name":"","domain":"","description":"",)"
       R"("nodes":null,"edges":null},"revision":7})"},
      {"interrupt", Encode<OpInterrupt>([](OpInterrupt& op) {
         op.ID = "i1";
         op.SessionID = "s1";
         op.RunID = "r1";
         op.Source = "tui";
         op.Reason = "user <esc> & quit";
       }),
       R"({"id":"i1","session_id":"s1","run_id":"r1","source":"tui",)"
       R"("reason":"user \u003cesc\u003e \u0026 quit"})"},
      // A cut point given as 0 is a cut point: it is written.
      {"fork at zero", Encode<OpForkSession>([](OpForkSession& op) {
         op.ID = "f1";
         op.SourceSessionID = "s1";
         op.NewSessionID = "s2";
         // The three cut points set to 0 here appear only because they were set.
         // BeforeUserMessageIndex is not assigned in this row and still comes out as 0, since that
         // member is always written; a 0 under its key therefore does not show that a caller chose
         // it.
         op.BeforeUserMessageFromEnd = 0;
         op.AfterAssistantMessageIndex = 0;
         op.AfterUserTurnFromEnd = 0;
         op.Title = "copy";
       }),
       R"({"id":"f1","source_session_id":"s1","new_session_id":"s2",)"
       R"("before_user_message_index":0,"before_user_message_from_end":0,)"
       R"("after_assistant_message_index":0,"after_user_turn_from_end":0,"title":"copy"})"},
      {"fork by index", Encode<OpForkSession>([](OpForkSession& op) {
         op.ID = "f2";
         op.SourceSessionID = "s1";
         // The codec does no range check: -2 is written as it stands, and the unset optional cut
         // points are left out.
         op.BeforeUserMessageIndex = -2;
       }),
       R"({"id":"f2","source_session_id":"s1","before_user_message_index":-2})"},
      {"list of project", Encode<OpListSessions>([](OpListSessions& op) {
         op.ID = "l";
         // Without a project the record shrinks to its id alone, as the zero row shows.
         op.ProjectID = "p1";
       }),
       R"({"id":"l","project_id":"p1"})"},
      // An objective set to "" clears the text; absent leaves it.
      {"goal", Encode<OpUpdateSessionGoal>([](OpUpdateSessionGoal& op) {
         op.ID = "g";
         op.SessionID = "s";
         op.Objective = "";
         op.Status = "paused";
         // A budget of 0 is written because it was set, and it can travel together with
         // clear_token_budget: the codec writes both and does not choose between them.
         op.TokenBudget = 0;
         op.ClearTokenBudget = true;
         op.Clear = true;
       }),
       R"({"id":"g","session_id":"s","objective":"","status":"paused","token_budget":0,)"
       R"("clear_token_budget":true,"clear":true})"},
      {"run state of run", Encode<OpGetRunState>([](OpGetRunState& op) {
         op.ID = "q";
         op.SessionID = "s";
         // The run is an optional narrowing: the zero record names only the session.
         op.RunID = "r";
       }),
       R"({"id":"q","session_id":"s","run_id":"r"})"},
      {"switch", Encode<OpSwitchAgentProfile>([](OpSwitchAgentProfile& op) {
         op.ID = "p";
         op.Profile = "research";
       }),
       R"({"id":"p","profile":"research"})"},
      {"resolve", Encode<OpResolveModelSelection>([](OpResolveModelSelection& op) {
         op.ID = "m";
         op.Model = "auto";
         op.ReasoningEffort = "high";
       }),
       R"({"id":"m","model":"auto","reasoning_effort":"high"})"},
      {"tool approval", Encode<OpToolApprovalResponse>([](OpToolApprovalResponse& op) {
         op.ID = "a";
         op.CallID = "c";
         // Approved is a plain flag here and is written even when false, as the zero row shows. In
         // a commit it is optional, so there an unset decision leaves no key.
         op.Approved = true;
         op.ResponseToken = "tok";
       }),
       R"({"id":"a","call_id":"c","approved":true,"response_token":"tok"})"},
      {"exec policy", Encode<OpAmendExecPolicy>([](OpAmendExecPolicy& op) {
         op.ID = "e";
         // The spaces inside the raw value are gone from the expected text, so encoding compacts
         // raw JSON. Decoding does not, as the test on raw bytes further down shows.
         op.PolicyDelta = json::RawMessage(R"({ "allow" : [ "ls" ] })");
       }),
       R"({"id":"e","policy_delta":{"allow":["ls"]}})"},
  });
}

// Each input is decoded into a record and encoded again, so the output shows both that a key was
// matched and what the record kept. Keys come back in their declared spelling and order whatever
// the input used, and always-written members missing from the input reappear with their empty
// values.
TEST(ConversationOpsTest, DecodingMatchesKeysWithoutRegardToCase) {
  // Some rows carry a second check. The number 1.50 in params keeps its trailing zero because it
  // is held as raw text. Goal_Mode false and an empty APPROVALS list disappear on the way out, a
  // null Approved or Draft stays unset, and the unknown key in the fork input is skipped. Revision
  // 18446744073709551615 is the largest unsigned 64-bit value; passing it through a signed integer
  // or a double would change it.
  ExpectGolden({
      {"user turn",
       Reencode<OpUserTurn>(
           R"({"ID":"u","Session_ID":"s","TEXT":"hi","Attachments":[{"Kind":"image","PATH":"/p"}],)"
           R"("Edit_User_Message_Index":2,"Params":{"bg_wake":true,"n":1.50},"Goal_Mode":false})"),
       R"({"id":"u","session_id":"s","text":"hi","attachments":[{"kind":"image","path":"/p"}],)"
       R"("edit_user_message_index":2,"params":{"bg_wake":true,"n":1.50}})"},
      {"steer",
       Reencode<OpSteer>(R"({"Query_Only":true,"Capability_Selections":[{"KIND":"skill"}]})"),
       R"({"id":"","session_id":"","query_only":true,"text":"",)"
       R"("capability_selections":[{"kind":"skill","id":""}]})"},
      {"messages", Reencode<OpGetMessages>(R"({"Window":{"Offset":0},"routes_only":false})"),
       R"({"id":"","session_id":"","window":{"offset":0}})"},
      {"commit",
       Reencode<OpCommitRunInteraction>(
           R"({"Kind":"answers","Answers":{"b":"2","a":"1"},"Approved":null,"APPROVALS":[]})"),
       R"({"id":"","session_id":"","run_id":"","kind":"answers","answers":{"a":"1","b":"2"}})"},
      {"workflow", Reencode<OpSessionWorkflow>(R"({"Revision":18446744073709551615,"Draft":null})"),
       R"({"id":"","session_id":"","revision":18446744073709551615})"},
      {"fork",
       Reencode<OpForkSession>(R"({"ID":"f","Source_Session_ID":"s","BEFORE_USER_MESSAGE_INDEX":3,)"
                               R"("After_User_Turn_From_End":0,"unknown":[1]})"),
       R"({"id":"f","source_session_id":"s","before_user_message_index":3,)"
       R"("after_user_turn_from_end":0})"},
      // null leaves an optional unset; "" engages it.
      {"goal",
       Reencode<OpUpdateSessionGoal>(
           R"({"Id":"g","session_id":"s","Objective":"","token_budget":null,"CLEAR":true})"),
       R"({"id":"g","session_id":"s","objective":"","clear":true})"},
      {"interrupt",
       Reencode<OpInterrupt>(R"({"id":"i","Session_Id":"s","RUN_ID":"r","Source":""})"),
       R"({"id":"i","session_id":"s","run_id":"r"})"},
      {"tool approval", Reencode<OpToolApprovalResponse>(R"({"Call_ID":"c","Approved":true})"),
       R"({"id":"","call_id":"c","approved":true})"},
      {"profile", Reencode<OpSwitchAgentProfile>(R"({"PROFILE":"x","id":"1"})"),
       R"({"id":"1","profile":"x"})"},
  });
}

// The encoding rows show that these fields are not written; this covers the other direction. Both
// the member name and a snake-case spelling are tried, so input from outside can't set them under
// either.
TEST(ConversationOpsTest, InProcessFieldsAreNeverRead) {
  OpUserTurn turn;
  // Unmarshal returns something that tests true on failure, so ASSERT_FALSE means the decode
  // succeeded. Unrecognised keys are skipped here and are not an error.
  ASSERT_FALSE(
      json::Unmarshal(R"({"id":"u","ExpectedMessageRevision":5,"expected_message_revision":5,)"
                      R"("SSHModelPolicy":true,"ssh_model_policy":true})",
                      &turn));
  // Shows that the record really was filled, so the checks below don't pass merely because nothing
  // was read.
  EXPECT_EQ(turn.ID, "u");
  EXPECT_FALSE(turn.ExpectedMessageRevision.has_value());
  EXPECT_FALSE(turn.SSHModelPolicy);

  // The same check for the replay flag, on a fresh record so that nothing carries over from the
  // turn.
  OpCommitRunInteraction commit;
  ASSERT_FALSE(json::Unmarshal(R"({"ReplayOnly":true,"replay_only":true})", &commit));
  EXPECT_FALSE(commit.ReplayOnly);

  OpUpdateSessionMetadata metadata;
  ASSERT_FALSE(json::Unmarshal(R"({"SSHModelPolicy":true,"ssh_model_policy":true})", &metadata));
  EXPECT_FALSE(metadata.SSHModelPolicy);
}

// The space before the colon inside the value survives, while the spaces around the value are not
// part of the kept bytes. The key is matched without regard to case here too.
TEST(ConversationOpsTest, RawPolicyDeltaKeepsItsBytes) {
  OpAmendNetworkPolicy op;
  ASSERT_FALSE(json::Unmarshal(R"({"id":"n","Policy_Delta": {"hosts" : ["a.b"]} })", &op));
  EXPECT_EQ(op.PolicyDelta.bytes, R"({"hosts" : ["a.b"]})");
}

// The translation request keeps its own strict reader also when decoded generically.
TEST(ConversationOpsTest, TranslateSelectionDecodesStrictly) {
  // The same record serves both decodes, so the second also shows that a failed attempt leaves it
  // usable.
  OpTranslateSelection op;
  // The input has an unknown member, and its selection lacks context and target_language. Other
  // operations skip unknown keys, as the fork row above shows; this one reports an error.
  EXPECT_TRUE(json::Unmarshal(R"({"id":"t","selection":{"text":"hi"},"extra":1})", &op));
  // The id comes first in the input and is valid, yet it has not reached the record: a failed
  // decode stores no part of it.
  EXPECT_EQ(op.ID, "");
  // All three selection members are present here, with context empty, so an empty value is
  // accepted where the member itself is given.
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":"t","selection":{"text":"hi","context":"","target_language":"en-US"}})", &op));
  EXPECT_EQ(op.ID, "t");
  EXPECT_EQ(op.Selection.TargetLanguage, "en-US");
}

// The operations of this table, their record kinds and which of them are reserved.
const Registered kConversationTable[] = {
    {"user_turn", "protocol.OpUserTurn", false},
    {"interrupt", "protocol.OpInterrupt", false},
    {"steer", "protocol.OpSteer", false},
    {"create_session", "protocol.OpCreateSession", false},
    {"fork_session", "protocol.OpForkSession", false},
    {"delete_session", "protocol.OpDeleteSession", false},
    {"list_sessions", "protocol.OpListSessions", false},
    {"get_messages", "protocol.OpGetMessages", false},
    {"get_session_goal", "protocol.OpGetSessionGoal", false},
    {"update_session_goal", "protocol.OpUpdateSessionGoal", false},
    {"compact_session", "protocol.OpCompactSession", false},
    {"get_run_state", "protocol.OpGetRunState", false},
    {"commit_run_interaction", "protocol.OpCommitRunInteraction", false},
    {"update_session_metadata", "protocol.OpUpdateSessionMetadata", false},
    {"get_session_metadata", "protocol.OpGetSessionMetadata", false},
    {"session_workflow", "protocol.OpSessionWorkflow", false},
    {"list_subagents", "protocol.OpListSubagents", false},
    {"translate_selection", "protocol.OpTranslateSelection", false},
    {"ensure_legacy_history", "protocol.OpEnsureLegacyHistory", false},
    {"get_legacy_history", "protocol.OpGetLegacyHistory", false},
    {"check_agent_profile_switch", "protocol.OpCheckAgentProfileSwitch", false},
    {"switch_agent_profile", "protocol.OpSwitchAgentProfile", false},
    {"resolve_model_selection", "protocol.OpResolveModelSelection", false},
    {"get_model_catalog", "protocol.OpGetModelCatalog", false},
    {"tool_approval_response", "protocol.OpToolApprovalResponse", true},
    {"approve_exec", "protocol.OpApproveExec", true},
    {"approve_apply_patch", "protocol.OpApproveApplyPatch", true},
    {"amend_exec_policy", "protocol.OpAmendExecPolicy", true},
    {"amend_network_policy", "protocol.OpAmendNetworkPolicy", true},
};

// The table has 29 rows, one for each record type in the zero-record test, and the last five are
// marked reserved. A new operation needs a row in both places, and its tag must match the
// registered one exactly.
TEST(ConversationOpsTest, EveryKindIsRegisteredUnderItsTag) {
  ExpectOpKinds(internal::ConversationOpKinds(), kConversationTable);
}

}  // namespace
}  // namespace quelt::protocol
