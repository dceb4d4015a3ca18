/*
 * Pins the JSON text that turn events are written as, and how that text is read back into them. A
 * table holds two expected envelopes per event kind, and one test runs each row's own check over
 * it. A second test compares the table with the registry returned by turnEventKinds(), so a kind
 * cannot be registered without a row here, nor a row stay once its kind is gone. The remaining
 * tests build single events by hand for what the table doesn't isolate: zero against unset, null
 * against absent, raw JSON, id stamping and lenient decoding.
 */
#include "protocol/turn_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "protocol/record_test_util.h"

namespace quelt::protocol {
namespace {

using namespace quelt::protocol::testing;  // NOLINT(build/namespaces)

// Each row gives a tag, then the envelope with empty or zero members, then one with members filled
// in. Outer members stand in byte order of their keys with "type" sorted among them, so steer_ack
// has "type" before "visible". Nested objects keep an order of their own: a session starts with
// "pinned", then "id". Members found only in the second text are left out while unset; those in
// the first are written even as "", 0, false or null. Some values probe number ranges:
// committed_revision is the largest unsigned 64-bit number, and exit_code is negative.
const KindCase kCases[] = {
    Kind<EventAgentMessageDelta>(
        "agent_message_delta", R"({"delta":"","type":"agent_message_delta"})",
        R"({"delta":"a \u003cb\u003e \u0026 ü\n","id":"op-1","type":"agent_message_delta"})"),
    Kind<EventAgentMessage>("agent_message", R"({"text":"","type":"agent_message"})",
                            R"({"id":"op-1","text":"Done.","type":"agent_message"})"),
    Kind<EventAgentReasoningDelta>(
        "agent_reasoning_delta", R"({"delta":"","type":"agent_reasoning_delta"})",
        R"({"delta":"think","id":"op-1","type":"agent_reasoning_delta"})"),
    Kind<EventAgentReasoning>("agent_reasoning", R"({"text":"","type":"agent_reasoning"})",
                              R"({"id":"op-1","text":"thought","type":"agent_reasoning"})"),
    Kind<EventAgentStatus>(
        "agent_status", R"({"message":"","type":"agent_status"})",
        R"({"attempt":2,"clear":true,"id":"op-1","kind":"retry","max_attempts":5,)"
        R"("message":"Retrying","type":"agent_status"})"),
    Kind<EventContextCompaction>(
        "context_compaction", R"({"type":"context_compaction"})",
        R"({"id":"op-1","message":"Compacting","type":"context_compaction"})"),
    Kind<EventExternalSessionChanged>(
        "external_session_changed", R"({"type":"external_session_changed"})",
        R"({"id":"op-1","session_id":"s-1","text":"renamed","type":"external_session_changed"})"),
    Kind<EventSteerAck>(
        "steer_ack", R"({"folded":false,"type":"steer_ack"})",
        R"({"client_message_id":"cm-1","code":"not_running","folded":true,"id":"op-1",)"
        R"("instance_id":"inst-1","run_id":"run-1","status":"applied","type":"steer_ack",)"
        R"("visible":true})"),
    Kind<EventToolCallBegin>(
        "tool_call_begin", R"({"call_id":"","input":"","name":"","type":"tool_call_begin"})",
        R"({"call_id":"call-1","id":"op-1","input":"{\"path\":\"a.txt\"}","name":"read_file",)"
        R"("type":"tool_call_begin"})"),
    Kind<EventToolCallEnd>("tool_call_end", R"({"call_id":"","output":"","type":"tool_call_end"})",
                           R"({"call_id":"call-1","id":"op-1","is_error":true,"name":"read_file",)"
                           R"("output":"no such file","type":"tool_call_end"})"),
    Kind<EventToolCallOutputDelta>(
        "tool_call_output_delta", R"({"call_id":"","delta":"","type":"tool_call_output_delta"})",
        R"({"call_id":"call-1","delta":"line\n","id":"op-1","type":"tool_call_output_delta"})"),
    Kind<EventSubagentBegin>(
        "subagent_begin", R"({"agent":"","task":"","type":"subagent_begin"})",
        R"({"agent":"explorer","id":"op-1","parent_call_id":"call-1","subagent_id":"sa-1",)"
        R"("task":"find it","type":"subagent_begin"})"),
    Kind<EventSubagentDelta>(
        "subagent_delta", R"({"agent":"","delta":"","type":"subagent_delta"})",
        R"({"agent":"explorer","delta":"found","id":"op-1","subagent_id":"sa-1",)"
        R"("type":"subagent_delta"})"),
    Kind<EventSubagentToolCallBegin>(
        "subagent_tool_call_begin",
        R"({"agent":"","call_id":"","input":"","name":"","type":"subagent_tool_call_begin"})",
        R"({"agent":"explorer","call_id":"call-2","id":"op-1","input":"{}","name":"grep",)"
        R"("subagent_id":"sa-1","type":"subagent_tool_call_begin"})"),
    Kind<EventSubagentToolCallEnd>(
        "subagent_tool_call_end",
        R"({"agent":"","call_id":"","output":"","type":"subagent_tool_call_end"})",
        R"({"agent":"explorer","call_id":"call-2","id":"op-1","is_error":true,"name":"grep",)"
        R"("output":"3 matches","subagent_id":"sa-1","type":"subagent_tool_call_end"})"),
    Kind<EventSubagentEnd>("subagent_end", R"({"agent":"","type":"subagent_end"})",
                           R"({"agent":"explorer","id":"op-1","is_error":true,"outcome":"failed",)"
                           R"("result":"gave up","subagent_id":"sa-1","type":"subagent_end"})"),
    Kind<EventBgTaskStarted>(
        "bg_task_started",
        R"({"command":"","pid":0,"started_at":0,"task_id":"","type":"bg_task_started"})",
        R"({"agent_depth":2,"agent_name":"builder","agent_type":"worker","command":"make -j3",)"
        R"("cwd":"/src","id":"op-1","log_path":"/tmp/bg-1.log","originating_session":"s-1",)"
        R"("owner_detached":true,"owner_id":"owner-1","pid":4242,"started_at":1766000000000,)"
        R"("task_id":"bg-1","type":"bg_task_started"})"),
    Kind<EventBgTaskOutput>(
        "bg_task_output", R"({"delta":"","task_id":"","type":"bg_task_output"})",
        R"({"delta":"ok\n","id":"op-1","task_id":"bg-1","type":"bg_task_output"})"),
    Kind<EventBgTaskStateChange>(
        "bg_task_state_change",
        R"({"exit_code":0,"status":"","task_id":"","type":"bg_task_state_change"})",
        R"({"detached":true,"error":"killed","exit_code":-9,"finished_at":1766000005000,)"
        R"("id":"op-1","status":"failed","task_id":"bg-1","type":"bg_task_state_change"})"),
    Kind<EventToolApprovalRequest>(
        "tool_approval_request",
        R"({"args":"","call_id":"","tool_name":"","type":"tool_approval_request"})",
        R"({"args":"{\"cmd\":\"rm -rf build\"}","batch_id":"b-1","batch_size":3,)"
        R"("call_id":"call-1","id":"op-1","response_token":"tok-1","tool_call_id":"tc-1",)"
        R"("tool_name":"shell","type":"tool_approval_request"})"),
    Kind<EventSessionMetadata>(
        "session_metadata", R"({"metadata":null,"session_id":"","type":"session_metadata"})",
        R"({"committed_revision":18446744073709551615,"id":"op-1",)"
        R"("metadata":{"title":"x","tags":["a"]},"mutation_id":"m-1","session_id":"s-1",)"
        R"("type":"session_metadata"})"),
    Kind<EventSessionCompacted>(
        "session_compacted",
        R"({"compacted":false,"session_id":"","tokens_after":0,"tokens_before":0,)"
        R"("type":"session_compacted"})",
        R"({"compacted":true,"id":"op-1","session_id":"s-1","tokens_after":2000,)"
        R"("tokens_before":90000,"type":"session_compacted"})"),
    Kind<EventCollaborationMode>(
        "collaboration_mode",
        R"({"collaboration_mode":"","session_id":"","type":"collaboration_mode"})",
        R"({"collaboration_mode":"plan","id":"op-1","session_id":"s-1",)"
        R"("type":"collaboration_mode"})"),
    // The id is always written here: the translation answers a waiting request.
    Kind<EventSelectionTranslated>(
        "selection_translated",
        R"({"id":"","result":{"translation":"","truncated":false,"input_characters":0,)"
        R"("translated_characters":0},"type":"selection_translated"})",
        R"({"id":"op-1","result":{"translation":"你好","truncated":true,)"
        R"("input_characters":4001,"translated_characters":4000},"type":"selection_translated"})"),
    Kind<EventAgentProfileChanged>(
        "agent_profile_changed", R"({"profile":"","type":"agent_profile_changed"})",
        R"({"id":"op-1","profile":"research","type":"agent_profile_changed"})"),
    Kind<EventModelSelectionResolved>(
        "model_selection_resolved",
        R"({"selection":{"available":false,"model":"","reasoning_effort":"",)"
        R"("catalog_epoch":"","catalog_revision":0,"reason":""},)"
        R"("type":"model_selection_resolved"})",
        R"({"id":"op-1","selection":{"execution_mode":"catalog","state_revision":7,)"
        R"("available":true,"model":"m-large","reasoning_effort":"high","catalog_epoch":"e-1",)"
        R"("catalog_revision":3,"reason":"ok"},"type":"model_selection_resolved"})"),
    Kind<EventModelCatalog>(
        "model_catalog",
        R"({"catalog":{"epoch":"","active":false,"has_snapshot":false,"schema_version":0,)"
        R"("config_version":"","revision":0,"fetched_at":"0001-01-01T00:00:00Z","source":"",)"
        R"("models":null,"persisted":false},"type":"model_catalog"})",
        R"({"catalog":{"execution":{"mode":"direct"},"state_revision":2,"epoch":"e-1",)"
        R"("active":true,"has_snapshot":true,"schema_version":1,"config_version":"v1",)"
        R"("revision":9,"fetched_at":"2026-12-17T10:00:00.5Z","source":"cache","models":[],)"
        R"("fetch_error":"timeout","cache_error":"stale","persisted":true,)"
        R"("persistence_reason":"disk full"},"id":"op-1","type":"model_catalog"})"),
    Kind<EventModelCatalogChanged>("model_catalog_changed", R"({"type":"model_catalog_changed"})",
                                   R"({"type":"model_catalog_changed"})"),
    Kind<EventExecApprovalRequest>(
        "exec_approval_request", R"({"call_id":"","command":null,"type":"exec_approval_request"})",
        R"({"call_id":"call-1","command":["ls","-la"],"cwd":"/tmp","id":"op-1",)"
        R"("risk_level":"low","type":"exec_approval_request"})"),
    Kind<EventApplyPatchApprovalRequest>(
        "apply_patch_approval_request",
        R"({"call_id":"","files":null,"patch_summary":"","type":"apply_patch_approval_request"})",
        R"({"call_id":"call-1","files":["a.go","b.go"],"id":"op-1","patch_summary":"2 files",)"
        R"("type":"apply_patch_approval_request"})"),
    Kind<EventContextUsageUpdated>(
        "context_usage_updated", R"({"type":"context_usage_updated"})",
        R"({"id":"op-1","type":"context_usage_updated","usage":{"model":"m-1",)"
        R"("input_tokens":100,"output_tokens":20,"total_tokens":120,"context_tokens":900,)"
        R"("model_context_window":200000,"context_percent":1,"estimated":true}})"),
    Kind<EventTurnComplete>(
        "turn_complete", R"({"type":"turn_complete"})",
        R"({"completed_at":1766000000000,"final_text":"Done.","id":"op-1","outcome":"success",)"
        R"("provider_stop_reason":"end_turn","reason":"error","type":"turn_complete",)"
        R"("usage":{"total_tokens":5}})"),
    Kind<EventSteerApplied>(
        "steer_applied", R"({"type":"steer_applied"})",
        R"({"attachments":[{"ssh_source":{"device_id":"d-1","data_home_id":"h-1",)"
        R"("session_id":"s-1","project_id":"p-1","space_mode":"personal","owner_username":"ada",)"
        R"("relative_path":"a/b.png"},"source":{"execution_target":"local","session_id":"s-1",)"
        R"("account_id":"acc-1"},"kind":"image","url":"ref://1","path":"/tmp/b.png",)"
        R"("name":"b.png"},{"kind":"file"}],"client_message_id":"cm-1","id":"op-1",)"
        R"("text":"also this","type":"steer_applied"})"),
    // A provider revision of 0 that was set is written.
    Kind<EventError>(
        "error", R"({"message":"","type":"error"})",
        R"({"code":"profile_switch_blocked","id":"op-1","message":"Cannot switch now",)"
        R"("profile_blockers":[{"kind":"running_turn","session_id":"s-1","run_id":"run-1"},)"
        R"({"kind":"schedule"}],"provider_revision":0,"type":"error"})"),
    Kind<EventTaskSnapshot>(
        "task_snapshot", R"({"tasks":null,"type":"task_snapshot"})",
        R"({"id":"op-1","tasks":[{"subject":"Read","description":"read files","status":"done"},)"
        R"({"subject":"Write","status":"pending"}],"type":"task_snapshot"})"),
    Kind<EventEditedFiles>(
        "edited_files", R"({"files":null,"type":"edited_files"})",
        R"({"files":[{"status":"modified","path":"a.txt","absolute_path":"/w/a.txt",)"
        R"("name":"a.txt","size":12,"modified":1766000000000,"is_deleted":true,)"
        R"("is_missing":true}],"id":"op-1","type":"edited_files"})"),
    Kind<EventAskUserRequest>(
        "ask_user_request", R"({"call_id":"","questions":null,"type":"ask_user_request"})",
        R"({"call_id":"call-1","expires_at_ms":1766000060000,"id":"op-1","questions":[)"
        R"({"question":"Which?","header":"Pick","allow_other":false,"multi_select":true,)"
        R"("option_source":"templates","display":"cards","options":[{"template_id":"t-1",)"
        R"("label":"A","description":"first","image_url":"https://x.test/a.png",)"
        R"("thumbnail_url":"https://x.test/a_t.png"}]},{"question":"Why?","options":null}],)"
        R"("response_token":"tok-1","tool_call_id":"tc-1","type":"ask_user_request"})"),
    Kind<EventRunState>(
        "run_state",
        R"({"run":{"session_id":"","run_id":"","state":"","revision":0,"updated_at":0,)"
        R"("execution_active":false},"type":"run_state"})",
        R"({"disposition":"resumed","id":"op-1","run":{"permission_mode":"confirm",)"
        R"("context_head":"h-9","executor":{"target":"cloud","id":"ex-1"},"input_hash":"ih",)"
        R"("message_hash":"mh","started_at":1766000000000,"session_id":"s-1","run_id":"run-1",)"
        R"("state":"running","revision":4,"model":"m-1","reasoning_effort":"high",)"
        R"("requested_model":"m-2","requested_reasoning_effort":"max",)"
        R"("model_fallback_reason":"quota","ssh_execution_capabilities":)"
        R"({"supports_image_input":true,"context_window":128000},"model_fallback_count":1,)"
        R"("reason":"user","updated_at":1766000001000,"execution_active":true,)"
        R"("cleanup_pending":true},"type":"run_state"})"),
    Kind<EventRunInteraction>(
        "run_interaction",
        R"({"result":{"status_code":0,"idempotent":false},"type":"run_interaction"})",
        R"({"id":"op-1","result":{"status_code":409,"code":"stale_token","idempotent":true,)"
        R"("batch_ready":true,"call_id":"call-1","batch_id":"b-1","terminal":true},)"
        R"("type":"run_interaction"})"),
    Kind<EventSessionListUpdate>(
        "session_list_update", R"({"sessions":null,"type":"session_list_update"})",
        R"({"id":"op-1","sessions":[{"pinned":null,"id":"s-1","title":"T","preview":"p",)"
        R"("createdAt":1,"updatedAt":2},{"collaboration_mode":"plan","pinned":true,)"
        R"("agent_profile":"research","id":"s-2","title":"U","preview":"","project_id":"p-1",)"
        R"("usage":{"total_tokens":3},"models":["m-1"],"goal":{"objective":"ship",)"
        R"("status":"active","token_budget":1000},"createdAt":3,"updatedAt":4,"archived":true,)"
        R"("archived_at":5}],"type":"session_list_update"})"),
    // Messages are kept as the JSON they were given as.
    Kind<EventSessionForked>(
        "session_forked",
        R"({"messages":null,"session":{"pinned":null,"id":"","title":"","preview":"",)"
        R"("createdAt":0,"updatedAt":0},"source_session_id":"","type":"session_forked"})",
        R"({"id":"op-1","messages":[{"role":"user","content":"hi"},{"role":"assistant",)"
        R"("content":[{"type":"text","text":"yo"}]}],"session":{"pinned":false,"id":"s-2",)"
        R"("title":"Fork","preview":"hi","forked_from_id":"s-1","forked_from_title":"Orig",)"
        R"("fork_root_id":"s-0","forked_from_message_index":0,"createdAt":10,"updatedAt":11},)"
        R"("source_session_id":"s-1","type":"session_forked"})"),
    Kind<EventMessagesSnapshot>(
        "messages_snapshot", R"({"messages":null,"session_id":"","type":"messages_snapshot"})",
        R"({"id":"op-1","messages":[{"role":"user","content":"hi"}],"routes":[)"
        R"({"message_index":0,"title":"Start","summary":"s","files":"a.txt"}],)"
        R"("session_id":"s-1","type":"messages_snapshot","usage":{"input_tokens":1},)"
        R"("window":{"offset":0,"total":1,"has_more_before":false,"has_more_after":false}})"),
    Kind<EventSessionGoalUpdate>(
        "session_goal_update", R"({"goal":null,"session_id":"","type":"session_goal_update"})",
        R"({"goal":{"goal_id":"g-1","objective":"ship","status":"done","origin":"user",)"
        R"("stop_reason":"met","token_budget":1000,"tokens_used":900,"time_used_seconds":60,)"
        R"("created_at":1,"updated_at":2,"finished_at":3},"id":"op-1","session_id":"s-1",)"
        R"("type":"session_goal_update"})"),
    Kind<EventSessionWorkflow>(
        "session_workflow", R"({"session_id":"","type":"session_workflow","workflow":null})",
        R"({"id":"op-1","session_id":"s-1","type":"session_workflow","workflow":{"id":"wf-1",)"
        R"("revision":2,"updated_at":"2026-12-17T10:00:00Z","draft":{"name":"N","domain":"D",)"
        R"("description":"","nodes":[{"key":"a","title":"A","tool":"t","category":"input",)"
        R"("note":"n","x":1.5,"y":-2}],"edges":[["a","b"]]},"source":{"id":"src-1","name":"S",)"
        R"("kind":"user","account_username":"ada","reference_path":"/p.md","version":3}}})"),
    Kind<EventSubagentsSnapshot>(
        "subagents_snapshot", R"({"runs":null,"type":"subagents_snapshot"})",
        R"({"id":"op-1","runs":[{"id":"sa-1","session_id":"s-1","root_run_id":"run-1",)"
        R"("agent":"explorer","task":"look","status":"done","started_at":1,"finished_at":2,)"
        R"("result":"ok","is_error":true,"outcome":"failed"}],"type":"subagents_snapshot"})"),
    Kind<EventLegacyHistory>(
        "legacy_history", R"({"state":{"pending":false},"type":"legacy_history"})",
        R"({"id":"op-1","state":{"pending":true,"error":"disk"},"type":"legacy_history"})"),
    // The id is always written here: the check answers a waiting request.
    Kind<EventAgentProfileSwitchCheck>(
        "agent_profile_switch_check", R"({"id":"","type":"agent_profile_switch_check"})",
        R"({"id":"op-1","profile_blockers":[{"kind":"running_turn","session_id":"s-1",)"
        R"("run_id":"run-1"}],"type":"agent_profile_switch_check"})"),
};

// Covers the kinds in the table only; that the table matches the registry is established
// separately by EveryRowIsTested.
TEST(TurnEventsTest, EnvelopesOfEveryKind) {
  // The row is passed to its own check because the event type is known only where Kind<...> made
  // the row. That lets rows for different event types share one plain array, while the check still
  // finds the expected texts in its argument.
  for (const KindCase& c : kCases) c.check(c);
}

// Every row of the table names its own kind and has its goldens above; the tag list of the whole
// catalogue is checked with the settings events.
TEST(TurnEventsTest, EveryRowIsTested) {
  // A fixed count makes adding or dropping a kind a deliberate step: a new kind needs this number
  // raised and a row in kCases, or the erase below fails for its tag.
  EXPECT_EQ(internal::turnEventKinds().size(), 47u);
  // Starts with the tags of the table and is emptied by the registry loop, so what is left at the
  // end is a tag the registry doesn't have.
  std::set<std::string_view> tested;
  for (const KindCase& c : kCases) tested.insert(c.tag);
  // A set drops repeats, so two rows with the same tag would leave it smaller than the array. With
  // 47 rows and one tag used twice, the set would hold 46.
  EXPECT_EQ(tested.size(), std::size(kCases));
  for (const internal::EventKind& kind : internal::turnEventKinds()) {
    // The factory hands over a new event, owned here and freed at the end of each pass.
    std::unique_ptr<Event> event = kind.make();
    // Comparing tags alone would miss a registry row that pairs the right tag with the factory of
    // another event. Asking the built object for its type catches that mix-up.
    EXPECT_EQ(EventType(event.get()), kind.tag);
    // erase returns how many elements it removed, 1 or 0. It gives 0 when the kind has no row in
    // kCases, and also when the registry lists the same tag twice, since the first pass already
    // took it out. The tag is streamed so that the failure names the kind.
    EXPECT_TRUE(tested.erase(kind.tag)) << kind.tag;
  }
  // Anything left is a row whose tag the registry never offered.
  EXPECT_TRUE(tested.empty());
}

// Each block sets only the members it is about, so the expected text also shows which of the
// untouched members are left out and which are written with their default.
TEST(TurnEventsTest, EdgeCases) {
  // An empty delta is still written; escapes are the encoder's, invalid UTF-8 becomes U+FFFD.
  EventAgentMessageDelta delta;
  // The byte 0xFF cannot occur in valid UTF-8, so it has to be replaced rather than copied. It
  // ends the literal because a hex escape would also swallow any hex digits that followed it.
  delta.Delta = "<&>\xff";
  EXPECT_EQ(Envelope(delta),
            R"({"delta":"\u003c\u0026\u003e\ufffd","type":"agent_message_delta"})");

  // A finish time of 0 that was set is written; the exit code is written also when 0.
  EventBgTaskStateChange state;
  state.TaskID = "bg-1";
  state.Status = "exited";
  // FinishedAt is an optional, so assigning 0 engages it. The first bg_task_state_change text in
  // the table has no finished_at because there it was never set; presence depends on being set,
  // not on the value.
  state.FinishedAt = 0;
  EXPECT_EQ(Envelope(state), R"({"exit_code":0,"finished_at":0,"status":"exited",)"
                             R"("task_id":"bg-1","type":"bg_task_state_change"})");

  // Raw metadata is written compactly, its member order kept.
  EventSessionMetadata metadata;
  metadata.SessionID = "s-1";
  // The spaces around the braces, colons and commas must vanish, while z must stay ahead of a.
  // Sorting applies to the envelope's own members and doesn't reach into raw values; parsing and
  // rebuilding this object with sorted keys would break the expectation.
  metadata.Metadata = json::RawMessage(" { \"z\" : 1, \"a\" : [ true ] } ");
  EXPECT_EQ(Envelope(metadata), R"({"metadata":{"z":1,"a":[true]},"session_id":"s-1",)"
                                R"("type":"session_metadata"})");

  // An engaged empty list is [], an unset one null.
  EventModelCatalog catalog;
  // emplace() with no arguments engages the optional with an empty list. Without this call the
  // member is written as null, as in the first model_catalog text of the table.
  catalog.Catalog.Models.emplace();
  // Only this fragment is searched for, since the full catalog text is already spelled out in the
  // table and would have to be repeated here.
  EXPECT_NE(Envelope(catalog).find(R"("models":[])"), std::string::npos);
}

TEST(TurnEventsTest, InProcessAndNullMembers) {
  // Whether the request outlives its waiter stays inside the process.
  EventAskUserRequest ask;
  ask.CallID = "call-1";
  // Set to true so that a leak would show: the whole text is compared below, and one extra member
  // would make it differ.
  ask.LiveOnly = true;
  EXPECT_EQ(Envelope(ask), R"({"call_id":"call-1","questions":null,"type":"ask_user_request"})");
  EventAskUserRequest read;
  // Both spellings are offered, since a member wired for decoding under either name would turn
  // LiveOnly true. Neither key may be an error, because unknown keys are skipped.
  ASSERT_FALSE(json::Unmarshal(R"({"call_id":"c","LiveOnly":true,"live_only":true})", &read));
  EXPECT_FALSE(read.LiveOnly);

  // A removed goal is written as null, not left out.
  EventSessionGoalUpdate goal;
  goal.SessionID = "s-1";
  // Only two members are named and the rest keep their defaults. The expected text shows that
  // unset goal members such as token_budget are left out instead of being written as 0.
  goal.Goal = SessionGoal{.Objective = "ship", .Status = "active"};
  EXPECT_EQ(Envelope(goal), R"({"goal":{"objective":"ship","status":"active"},)"
                            R"("session_id":"s-1","type":"session_goal_update"})");
  // The same event is reused, so the two expectations show the change from a goal to none. The key
  // stays in the text, which lets a reader tell a removed goal from a message that doesn't mention
  // goals.
  goal.Goal.reset();
  EXPECT_EQ(Envelope(goal), R"({"goal":null,"session_id":"s-1","type":"session_goal_update"})");

  // A session never pinned writes "pinned": null inside the list.
  EventSessionListUpdate list;
  list.Sessions.push_back(Session{});
  list.Sessions[0].ID = "s-1";
  EXPECT_EQ(Envelope(list), R"({"sessions":[{"pinned":null,"id":"s-1","title":"","preview":"",)"
                            R"("createdAt":0,"updatedAt":0}],"type":"session_list_update"})");

  // Messages given as JSON text are written compactly, their member order kept.
  EventMessagesSnapshot snapshot;
  snapshot.SessionID = "s-1";
  // The element is built straight from JSON text, with spaces and angle brackets put in on
  // purpose. Raw messages are not copied byte for byte: spacing outside strings is dropped and <
  // and > inside strings are escaped, while role stays ahead of content.
  snapshot.Messages.emplace_back(R"({ "role" : "user", "content" : "<hi>" })");
  EXPECT_EQ(Envelope(snapshot),
            R"({"messages":[{"role":"user","content":"\u003chi\u003e"}],"session_id":"s-1",)"
            R"("type":"messages_snapshot"})");
}

TEST(TurnEventsTest, IDsThroughTheRegistry) {
  // The id of a sub-agent event is not its first member, but it is the one stamped.
  EventSubagentDelta sub;
  // Filled before the stamp, so that an id written into the wrong member would overwrite "sa-1"
  // and fail the check on SubagentID below.
  sub.SubagentID = "sa-1";
  SetEventID(&sub, "op-9");
  EXPECT_EQ(sub.ID, "op-9");
  EXPECT_EQ(sub.SubagentID, "sa-1");
  EXPECT_EQ(EventID(&sub), "op-9");

  // The switch check writes its id even when empty.
  EventAgentProfileSwitchCheck check;
  SetEventID(&check, "op-7");
  EXPECT_EQ(EventID(&check), "op-7");

  // The catalogue notice answers nothing and carries no id.
  EventModelCatalogChanged changed;
  // Stamping a kind that has no id is allowed and changes nothing: reading the id back gives an
  // empty string, and the envelope gains no "id" member. Code that stamps events can therefore
  // pass this kind too.
  SetEventID(&changed, "op-9");
  EXPECT_EQ(EventID(&changed), "");
  EXPECT_EQ(Envelope(changed), R"({"type":"model_catalog_changed"})");
}

TEST(TurnEventsTest, DecodesSampleJSON) {
  // Keys match without regard to case, unknown keys and "type" are ignored.
  EventAgentStatus status;
  // Unmarshal returns an error that tests true on failure, so false means success. ASSERT stops
  // the test here, because the member checks below would mean little after a failed read. The
  // nested object under "extra" has to be skipped whole for the read to succeed.
  ASSERT_FALSE(json::Unmarshal(
      R"({"type":"agent_status","ID":"op-1","Message":"waiting","attempt":2,"MAX_ATTEMPTS":4,)"
      R"("clear":false,"extra":{"x":1}})",
      &status));
  EXPECT_EQ(status.ID, "op-1");
  EXPECT_EQ(status.Message, "waiting");
  EXPECT_EQ(status.Attempt, 2);
  EXPECT_EQ(status.MaxAttempts, 4);
  EXPECT_FALSE(status.Clear);

  EventBgTaskStateChange state;
  // A null leaves the optional unset instead of storing 0. The difference matters when the event
  // is written again, since a stored 0 would appear as a finish time. The missing status is no
  // error either.
  ASSERT_FALSE(json::Unmarshal(R"({"task_id":"bg-1","exit_code":3,"finished_at":null})", &state));
  EXPECT_EQ(state.ExitCode, 3);
  EXPECT_FALSE(state.FinishedAt.has_value());

  // A value of the wrong kind is reported and leaves its member alone; the rest is read.
  EventToolCallEnd end;
  // The bad value sits between two good ones on purpose. "output" comes after it in the text, so
  // finding "x" in Output shows that decoding went on past the mismatch instead of stopping there.
  Error err = json::Unmarshal(R"({"call_id":"c-1","is_error":"yes","output":"x"})", &end);
  // An error doesn't mean the event is untouched: the good members are already stored. A caller
  // that wants all or nothing has to decode into a fresh event and drop it on error.
  EXPECT_TRUE(err);
  EXPECT_EQ(end.CallID, "c-1");
  EXPECT_EQ(end.Output, "x");
  // The string "yes" is not converted to a boolean, so the member keeps the false it started with.
  EXPECT_FALSE(end.IsError);
}

}  // namespace
}  // namespace quelt::protocol
