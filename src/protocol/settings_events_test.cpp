/*
 * Checks how capability, settings, provider, notebook and maintenance events are written as JSON,
 * read back and listed in the event catalogue. kCases ties a record type to its tag and expected
 * envelopes, and the first test runs the check stored in each row. The catalogue test sets the
 * hand-written kAllTags against the tables from turnEventKinds and settingsEventKinds, then goes
 * through kCases again to see that no settings kind lacks an envelope case. A new settings event
 * therefore needs a row in both tables here and higher counts. The last two tests take single
 * records through omitted members, id stamping, raw JSON and key matching.
 */
#include "protocol/settings_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/record_test_util.h"
#include "protocol/turn_events.h"

namespace quelt::protocol {
namespace {

using namespace quelt::protocol::testing;  // NOLINT(build/namespaces)

const KindCase kCases[] = {
    // The plan is raw JSON, kept as the installer wrote it (compacted).
    Kind<EventSkillMarketInstallProgress>(
        "skill_market_install_progress",
        R"({"skill_id":"","status":"","type":"skill_market_install_progress"})",
        R"({"current":2,"id":"op-1","message":"Installing","plan":{"steps":["a","b"],"n":2},)"
        R"("plugin_id":"pl-1","plugin_name":"Plotter","skill_id":"sk-1","status":"running",)"
        R"("total":5,"type":"skill_market_install_progress"})"),
    Kind<EventSkillMarketCatalogChanged>("skill_market_catalog_changed",
                                         R"({"type":"skill_market_catalog_changed"})",
                                         R"({"type":"skill_market_catalog_changed"})"),
    Kind<EventSkillMarketReady>("skill_market_ready", R"({"type":"skill_market_ready"})",
                                R"({"type":"skill_market_ready"})"),
    Kind<EventProviderState>(
        "provider_state",
        R"({"summary":{"model_selection_mode":"","configured":false,"canonical":false,)"
        R"("revision":0,"default_model":""},"type":"provider_state"})",
        R"({"commit_unknown":true,"committed_revision":12,"id":"op-1","mutation_id":"mut-1",)"
        R"("replayed":true,"seed_skipped":true,"summary":{"quota_blocked":true,)"
        R"("model_selection_mode":"catalog","configured":true,"canonical":true,"revision":12,)"
        R"("auth_type":"api_key","api_type":"openai","api_base":"https://api.example.test/v1",)"
        R"("default_model":"m-1","username":"ada","custom_models":[{"id":"c-1","input":"text",)"
        R"("output":"text","context_window":8192,"reasoning":{"effort":"low"}}]},)"
        R"("type":"provider_state"})"),
    Kind<EventInAppBrowserCommand>(
        "in_app_browser_command",
        R"({"deadline_unix_ms":0,"request_id":"","session_id":"","tool":"",)"
        R"("type":"in_app_browser_command"})",
        R"({"args":{"url":"https://example.test/?a=1\u0026b=2"},"deadline_unix_ms":1766000000000,)"
        R"("id":"op-1","request_id":"req-1","session_id":"s-1","tool":"navigate",)"
        R"("type":"in_app_browser_command"})"),
    Kind<EventInAppBrowserHostState>(
        "in_app_browser_host_state",
        R"({"available":false,"command_version":0,"host_id":"","type":"in_app_browser_host_state"})",
        R"({"available":true,"command_version":3,"host_id":"h-1","id":"op-1",)"
        R"("type":"in_app_browser_host_state"})"),
    Kind<EventBioArtifactVersionCreated>(
        "bio_artifact_version_created",
        R"({"artifact_id":"","session_id":"","source_kind":"",)"
        R"("type":"bio_artifact_version_created","version_id":""})",
        R"({"artifact_id":"art-1","attempt_id":"at-1","generation_id":"gen-1","id":"op-1",)"
        R"("session_id":"s-1","source_kind":"cell","type":"bio_artifact_version_created",)"
        R"("version_id":"v-2"})"),
    Kind<EventBioArtifactRestored>(
        "bio_artifact_restored",
        R"({"path":"","session_id":"","type":"bio_artifact_restored","version_id":""})",
        R"({"id":"op-1","path":"out/plot.png","session_id":"s-1","type":"bio_artifact_restored",)"
        R"("version_id":"v-1"})"),
    Kind<EventWorkLease>("work_lease", R"({"lease_id":"","released":false,"type":"work_lease"})",
                         R"({"id":"op-1","lease_id":"l-1","released":true,"type":"work_lease"})"),
    Kind<EventSkillsListUpdate>(
        "skills_list_update", R"({"skills":null,"type":"skills_list_update"})",
        R"({"id":"op-1","skills":[{"builtin":true,"slug":"pdf","name":"PDF",)"
        R"("description":"Reads PDFs","content":"# PDF","always":true}],)"
        R"("type":"skills_list_update"})"),
    Kind<EventMCPServersUpdate>(
        "mcp_servers_update", R"({"servers":null,"type":"mcp_servers_update"})",
        R"({"id":"op-1","servers":[{"name":"fs","type":"stdio","enabled":true,)"
        R"("tools":["read","write"],"health":"ok","error":"none","protocol_version":"2025-06-18",)"
        R"("capabilities":{"tools":{}}},{"name":"off","type":"http","enabled":false,)"
        R"("tools":null}],"type":"mcp_servers_update"})"),
    Kind<EventBioStatusSnapshot>(
        "bio_status_snapshot",
        R"({"compute_providers":null,"desktop_only":false,"effective_profile":"",)"
        R"("enabled":false,"kernels":null,"mcp":{"structured_results":false,"resources":false},)"
        R"("mode":"","running_profile":"","runtime":{"status":"","python":false,"r":false,)"
        R"("worker_protocol":0,"sandbox":""},"session_id":"","store":{"status":"","version":0,)"
        R"("wal":false,"foreign_keys":false,"busy_timeout_ms":0,"cas_ready":false},)"
        R"("type":"bio_status_snapshot","updated_at":0})",
        R"({"compute_providers":["local","cloud"],"desktop_only":true,)"
        R"("effective_profile":"bio","enabled":true,"id":"op-1","kernels":["python","r"],)"
        R"("mcp":{"structured_results":true,"resources":true},"mode":"notebook",)"
        R"("running_profile":"bio","runtime":{"status":"ready","python":true,)"
        R"("python_version":"3.11","r":true,"r_version":"4.3","worker_protocol":2,)"
        R"("worker_digest":"sha256:ab","runtime_bundle":"b-1","sandbox":"bwrap","message":"ok"},)"
        R"("session_id":"s-1","store":{"status":"ready","path":"/h/bio.db","version":7,)"
        R"("wal":true,"foreign_keys":true,"busy_timeout_ms":5000,"cas_ready":true,)"
        R"("error":"none"},"type":"bio_status_snapshot","updated_at":1766000000000})"),
    Kind<EventBioNotebookSnapshot>(
        "bio_notebook_snapshot",
        R"({"cells":null,"kernels":null,"session_id":"","type":"bio_notebook_snapshot",)"
        R"("updated_at":0})",
        R"({"cells":[{"action_group_id":"ag-1","cell_id":"c-1","attempt_id":"at-1","generation_id":"g-1",)"
        R"("session_id":"s-1","runtime_owner_id":"ro-1","producer_agent_id":"pa-1",)"
        R"("language":"python","code":"x = 1","code_sha256":"ab12","state":"done",)"
        R"("stdout":"1\n","stderr":"warn","stdout_bytes":2,"stderr_bytes":4,"truncated":true,)"
        R"("error":"boom","created_at":1,"started_at":2,"ended_at":3,)"
        R"("artifact_version_ids":["v-1"],"capture_incomplete":true,"capture_reason":"limit"}],"id":"op-1","kernels":[{"generation_id":"g-1","session_id":"s-1","runtime_owner_id":"ro-1",)"
        R"("language":"python","pid":99,"state":"idle","started_at":1,"end_reason":"exit"}],"session_id":"s-1",)"
        R"("type":"bio_notebook_snapshot","updated_at":5})"),
    Kind<EventBioCellUpdate>(
        "bio_cell_update", R"({"cell_id":"","kind":"","session_id":"","type":"bio_cell_update"})",
        R"({"attempt_id":"at-1","cell":{"action_group_id":"","cell_id":"c-1","session_id":"",)"
        R"("runtime_owner_id":"","language":"python","code":"","code_sha256":"",)"
        R"("state":"running","created_at":0},"cell_id":"c-1","generation_id":"g-1","id":"op-1",)"
        R"("kind":"output","sequence":3,"session_id":"s-1","text":"partial","truncated":true,)"
        R"("type":"bio_cell_update"})"),
    Kind<EventBioKernelUpdate>(
        "bio_kernel_update",
        R"({"kernel":{"generation_id":"","session_id":"","runtime_owner_id":"","language":"",)"
        R"("state":""},"type":"bio_kernel_update"})",
        R"({"id":"op-1","kernel":{"generation_id":"g-1","session_id":"s-1","runtime_owner_id":"ro-1",)"
        R"("language":"python","pid":99,"state":"idle","started_at":1,"end_reason":"exit"},"type":"bio_kernel_update"})"),
    Kind<EventBioVariablesSnapshot>(
        "bio_variables_snapshot",
        R"({"generation_id":"","language":"","runtime_owner_id":"","session_id":"",)"
        R"("truncated":false,"type":"bio_variables_snapshot","updated_at":0,"variables":null})",
        R"({"generation_id":"g-1","id":"op-1","language":"python","runtime_owner_id":"ro-1",)"
        R"("session_id":"s-1","truncated":true,"type":"bio_variables_snapshot","updated_at":9,)"
        R"("variables":[{"name":"df","type":"DataFrame","preview":"a b","truncated":true},)"
        R"({"name":"x","type":"int"}]})"),
    Kind<EventBioArtifactSnapshot>(
        "bio_artifact_snapshot",
        R"({"artifacts":null,"session_id":"","type":"bio_artifact_snapshot","updated_at":0})",
        R"({"artifact":{"artifact_id":"art-1","session_id":"s-1","project_id":"p-1",)"
        R"("logical_path":"out/plot.png","current_version_id":"v-1","created_at":1,)"
        R"("versions":[{"version_id":"v-1","artifact_id":"art-1","version_ordinal":1,)"
        R"("logical_path":"out/plot.png","filename":"plot.png","sha256":"cd34",)"
        R"("size_bytes":2048,"mime_type":"image/png","source_kind":"cell",)"
        R"("source":{"cell":"c-1","line":3},"producing_cell_id":"c-1",)"
        R"("producing_attempt_id":"at-1","producing_generation_id":"g-1",)"
        R"("compute_job_id":"j-1","environment_id":"env-1","environment":{"python":"3.11"},)"
        R"("produced_by_failed_attempt":true,"created_at":1}]},"artifacts":[)"
        R"({"artifact_id":"art-2","session_id":"s-1","logical_path":"t.csv",)"
        R"("current_version_id":"","created_at":0,"versions":null}],"id":"op-1",)"
        R"("session_id":"s-1","type":"bio_artifact_snapshot","updated_at":4})"),
    Kind<EventBioProvenanceSnapshot>(
        "bio_provenance_snapshot",
        R"({"edges":null,"nodes":null,"root_version_id":"","session_id":"","truncated":false,)"
        R"("type":"bio_provenance_snapshot","updated_at":0})",
        R"({"edges":[{"from":"n-1","to":"n-2","type":"produced","source":"ledger",)"
        R"("coverage":"full"}],"id":"op-1","nodes":[{"id":"n-1","type":"cell","label":"Cell 1",)"
        R"("metadata":{"lang":"python"}},{"id":"n-2","type":"artifact","label":"plot"}],)"
        R"("root_version_id":"v-1","session_id":"s-1","truncated":true,)"
        R"("type":"bio_provenance_snapshot","updated_at":8})"),
    Kind<EventMaintenance>(
        "maintenance",
        R"({"state":{"instance_id":"","state":"","work_snapshot":""},"type":"maintenance"})",
        R"({"id":"op-1","permit":{"instance_id":"i-1","operation_id":"mo-1","lease_id":"l-1",)"
        R"("target_version":"1.2.0","candidate_sha256":"ef56","expires_at":1766000100000},)"
        R"("state":{"instance_id":"i-1","state":"draining","operation_id":"mo-1",)"
        R"("target_version":"1.2.0","candidate_sha256":"ef56","expires_at":1766000100000,)"
        R"("work_snapshot":"ws-1","blockers":[{"kind":"turn","count":2}],"drain_error":"busy"},)"
        R"("type":"maintenance"})"),
    Kind<EventProjectListUpdate>(
        "project_list_update", R"({"projects":null,"type":"project_list_update"})",
        R"({"id":"op-1","projects":[{"hidden":true,"id":"p-1","title":"P","description":"d",)"
        R"("default_model":"m","default_reasoning_effort":"low","folder_path":"/w",)"
        R"("folder_mode":"bound","color":"red","session_ids":["s-1"],"pinned":true,)"
        R"("created_at":1,"updated_at":2}],"type":"project_list_update"})"),
    Kind<EventProjectFilesUpdate>(
        "project_files_update", R"({"entries":null,"project_id":"","type":"project_files_update"})",
        R"({"entries":[{"name":"a.txt","path":"a.txt","is_dir":false,"size":3,"modified":4,)"
        R"("url":"file://a"}],"id":"op-1","path":"sub","project_id":"p-1",)"
        R"("type":"project_files_update"})"),
    Kind<EventWorkspaceFilesUpdate>(
        "workspace_files_update",
        R"({"entries":null,"session_id":"","type":"workspace_files_update"})",
        R"({"entries":[{"name":"d","path":"d","is_dir":true,"size":0,"modified":0}],)"
        R"("id":"op-1","path":"sub","session_id":"s-1","type":"workspace_files_update"})"),
    Kind<EventScheduleListUpdate>(
        "schedule_list_update", R"({"schedules":null,"type":"schedule_list_update"})",
        R"({"id":"op-1","schedules":[{"id":"sch-1","title":"Daily","cadence":"daily",)"
        R"("time":"09:00","prompt":"report","permission_mode":"readonly","enabled":true,)"
        R"("status":"idle","last_error":"x","last_run_at":1,"next_run_at":2,)"
        R"("last_run_session_id":"s-1","run_history":[{"session_id":"s-1","started_at":1,)"
        R"("finished_at":2,"status":"done","error":"e"}],"archived":true,"archived_at":3,)"
        R"("created_at":4,"updated_at":5}],"type":"schedule_list_update"})"),
    Kind<EventScheduleStatusUpdate>(
        "schedule_status_update",
        R"({"schedule_id":"","status":"","type":"schedule_status_update"})",
        R"({"id":"op-1","last_error":"timeout","last_run_at":1766000000000,)"
        R"("last_run_session_id":"s-9","next_run_at":1766003600000,"schedule_id":"sch-1",)"
        R"("status":"idle","type":"schedule_status_update"})"),
    // Extra values are raw JSON: an object inside keeps its member order.
    Kind<EventSkillMarketStatusUpdate>(
        "skill_market_status_update", R"({"status":"","type":"skill_market_status_update"})",
        R"({"api_base":"https://market.example.test","extra":{"a":[1,{"y":null,"x":true}],)"
        R"("b":"\u003c"},"id":"op-1","status":"ready","type":"skill_market_status_update",)"
        R"("web_url":"https://market.example.test/web"})"),
    Kind<EventSkillMarketSearchResults>(
        "skill_market_search_results",
        R"({"payload":{},"total":0,"type":"skill_market_search_results"})",
        R"({"id":"op-1","payload":{"kind":"search","payload":{"items":[1,2]}},"total":2,)"
        R"("type":"skill_market_search_results"})"),
    Kind<EventSkillMarketDetailResult>(
        "skill_market_detail_result", R"({"payload":{},"type":"skill_market_detail_result"})",
        R"({"id":"op-1","payload":{"kind":"detail","payload":{"slug":"pdf"}},)"
        R"("type":"skill_market_detail_result"})"),
    Kind<EventInstalledSkillMarketUpdate>(
        "installed_skill_market_update",
        R"({"installed":null,"type":"installed_skill_market_update"})",
        R"({"id":"op-1","installed":[{"slug":"pdf","name":"PDF","version":"1.0",)"
        R"("source":"market","source_url":"https://m.test/pdf","installed_at":1,"updated_at":2,)"
        R"("permissions_granted":["fs"],"capabilities":["read"],"package_checksum":"sha",)"
        R"("security_status":"ok","enabled":true}],"type":"installed_skill_market_update"})"),
    Kind<EventDesktopStatusUpdate>(
        "desktop_status_update",
        R"({"status":{"mode":"","configured":false,"agent":"","model":""},)"
        R"("type":"desktop_status_update"})",
        R"({"id":"op-1","status":{"mode":"desktop","configured":true,"agent":"a","model":"m"},)"
        R"("type":"desktop_status_update"})"),
    Kind<EventDesktopSettingsUpdate>(
        "desktop_settings_update",
        R"({"settings":{"update_channel":"","permission_mode":"","memory_enabled":false,)"
        R"("permissions":null},"type":"desktop_settings_update"})",
        R"({"id":"op-1","settings":{"update_channel":"beta","permission_mode":"confirm",)"
        R"("memory_enabled":true,"default_model":"m","default_reasoning_effort":"low",)"
        R"("permissions":{"a":true,"b":false},"connector_notes":{"c":"n"},)"
        R"("halvikskills_api_base":"https://s.test","halvikskills_web_url":"https://s.test/web"},)"
        R"("type":"desktop_settings_update"})"),
    Kind<EventProviderConfigUpdate>(
        "provider_config_update",
        R"({"provider":{"configured":false},"type":"provider_config_update"})",
        R"({"id":"op-1","provider":{"configured":true,"api_type":"anthropic",)"
        R"("api_base":"https://api.example.test","model":"m-2"},"type":"provider_config_update"})"),
    Kind<EventSearchResults>(
        "search_results", R"({"results":null,"type":"search_results"})",
        R"({"id":"op-1","results":[{"type":"session","id":"s-1","title":"T","description":"d",)"
        R"("folder_path":"/w","updated_at":3}],"type":"search_results"})"),
    Kind<EventConnectorsUpdate>(
        "connectors_update", R"({"connectors":null,"type":"connectors_update"})",
        R"({"connectors":[{"id":"c-1","name":"Mail","kind":"mail","status":"on",)"
        R"("description":"d","items":[{"a":1},"x"]}],"id":"op-1","type":"connectors_update"})"),
};

// Covers a new record through its row in kCases, without a test of its own. The catalogue test
// below fails if a settings kind is registered and that row is forgotten.
TEST(SettingsEventsTest, EnvelopesOfEveryKind) {
  // The array has one element type for many record types, so the type given to Kind lives on in
  // the stored check. It receives its own case back to reach the tag and the expected texts.
  for (const KindCase& c : kCases) c.check(c);
}

// One row of the expected catalogue. The tag is a view that owns nothing, which works because the
// rows are built from string literals, and those live as long as the program.
struct Tag {
  std::string_view tag;
  // The default lets a row with just a tag mean an ordinary event, as in 64 of the 80 rows.
  // Turning it to true would flip those rows and break the comparison with the registered kinds.
  bool reserved = false;
};

// Every event tag of the catalogue, reserved ones marked: the turn stream and conversations,
// then capabilities, settings, providers, notebook and maintenance.
const Tag kAllTags[] = {
    {"agent_message_delta"},
    {"agent_message"},
    {"agent_reasoning_delta"},
    {"agent_reasoning"},
    {"agent_status"},
    {"context_usage_updated"},
    {"context_compaction"},
    {"external_session_changed"},
    {"turn_complete"},
    {"steer_ack"},
    {"steer_applied"},
    {"error"},
    {"tool_call_begin"},
    {"tool_call_end"},
    {"tool_call_output_delta"},
    {"subagent_begin"},
    {"subagent_delta"},
    {"subagent_tool_call_begin"},
    {"subagent_tool_call_end"},
    {"subagent_end"},
    {"task_snapshot"},
    {"edited_files"},
    {"bg_task_started"},
    {"bg_task_output"},
    {"bg_task_state_change"},
    {"tool_approval_request"},
    {"ask_user_request"},
    {"run_state"},
    {"run_interaction"},
    {"session_list_update"},
    {"session_forked"},
    {"messages_snapshot"},
    {"session_goal_update"},
    {"session_metadata"},
    {"session_workflow"},
    {"session_compacted"},
    {"subagents_snapshot"},
    {"collaboration_mode"},
    {"selection_translated"},
    {"legacy_history"},
    {"agent_profile_switch_check"},
    {"agent_profile_changed"},
    {"model_selection_resolved"},
    {"model_catalog"},
    {"model_catalog_changed"},
    {"exec_approval_request", true},
    {"apply_patch_approval_request", true},

    {"skills_list_update"},
    {"skill_market_install_progress"},
    {"skill_market_catalog_changed"},
    {"skill_market_ready"},
    {"mcp_servers_update"},
    {"provider_state"},
    {"in_app_browser_command"},
    {"in_app_browser_host_state"},
    {"bio_status_snapshot"},
    {"bio_notebook_snapshot"},
    {"bio_cell_update"},
    {"bio_kernel_update"},
    {"bio_variables_snapshot"},
    {"bio_artifact_snapshot"},
    {"bio_artifact_version_created"},
    {"bio_provenance_snapshot"},
    {"bio_artifact_restored"},
    {"maintenance"},
    {"work_lease"},
    {"project_list_update", true},
    {"project_files_update", true},
    {"workspace_files_update", true},
    {"schedule_list_update", true},
    {"schedule_status_update", true},
    {"skill_market_status_update", true},
    {"skill_market_search_results", true},
    {"skill_market_detail_result", true},
    {"installed_skill_market_update", true},
    {"desktop_status_update", true},
    {"desktop_settings_update", true},
    {"provider_config_update", true},
    {"search_results", true},
    {"connectors_update", true},
};

// The two start-up tables register exactly the catalogue's tags, each for its own kind, and
// EventType gives every one of them.
TEST(SettingsEventsTest, CatalogueRegistersEveryEventTag) {
  // The 80 is 47 rows for the turn stream and conversations plus 33 for the rest. It is kept by
  // hand, so adding or dropping an event means changing it here and again at the end of the
  // comparison. ASSERT ends the test at once, since comparing against an incomplete list would
  // only add noise.
  ASSERT_EQ(std::size(kAllTags), 80u);
  // The 16 is made up of the two approval requests that close the first group and the 14 rows from
  // project_list_update to connectors_update. Marking one more event as reserved changes this
  // number but not the 80.
  EXPECT_EQ(std::count_if(std::begin(kAllTags), std::end(kAllTags),
                          [](const Tag& t) { return t.reserved; }),
            16);
  // Each tag is paired with its reserved flag, so a tag registered with the wrong flag fails the
  // comparison just as a missing tag does.
  std::vector<std::pair<std::string_view, bool>> want;
  for (const Tag& t : kAllTags) {
    want.emplace_back(t.tag, t.reserved);
  }

  // A vector and not a set, because a tag registered twice has to stay visible: the second copy
  // makes this list longer than the expected one. The elements are views, so the tag text in the
  // tables must outlive the loop below.
  std::vector<std::pair<std::string_view, bool>> got;
  // Names of the record types met so far in both tables, held as owned strings. It is declared
  // outside the loops so that a type registered once in each table is noticed too.
  std::set<std::string> types;
  // The range is a braced list whose element type is deduced, so both functions have to return the
  // same type. The turn table is walked first, but the order has no effect on the result, as the
  // lists are sorted later.
  for (auto table : {internal::turnEventKinds(), internal::settingsEventKinds()}) {
    for (const internal::EventKind& kind : table) {
      got.emplace_back(kind.tag, kind.reserved);
      // Builds a fresh record through the factory in the table entry, which also shows that the
      // factory yields an object. The pointer owns the record, so it is gone before the next entry
      // is looked at.
      std::unique_ptr<Event> event = kind.make();
      // Goes the opposite way, from record to tag, through the base class pointer. An entry whose
      // factory makes the wrong record fails here even when its tag and flag are right, a mistake
      // that the comparison of the sorted lists cannot see.
      EXPECT_EQ(EventType(event.get()), kind.tag);
      // The second part of the insert result is false when the name is already in the set. Two
      // tags sharing one record type therefore fail at the later entry, and the message gives that
      // entry's tag.
      EXPECT_TRUE(types.insert(typeName(event.get())).second) << kind.tag;
    }
  }
  // Pairs sort by tag and then by flag, with false before true. Sorting both lists makes the
  // comparison independent of registration order, so entries may be moved within the tables, or
  // from one table to the other, without breaking it.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Equality covers both directions: an event registered but not listed above fails, and so does
  // one listed but not registered.
  EXPECT_EQ(got, want);
  // Gives a plain count next to the long list difference when the comparison fails. It could not
  // stand in for that comparison, because one missing tag and one extra tag still add up to 80.
  EXPECT_EQ(got.size(), 80u);

  // The unregistered chat-run event stays unregistered.
  EventChatRunStarted started;
  // An event without a table entry is expected to give an empty tag, not an error, so a caller has
  // to treat the empty string as the sign of an unregistered kind.
  EXPECT_EQ(EventType(&started), "");

  // Gathers the tags that have an envelope case, so that the loop below can look them up without
  // regard to the order of kCases.
  std::set<std::string_view> tested;
  for (const KindCase& c : kCases) tested.insert(c.tag);
  // The check runs one way, from registered kinds to cases. A settings kind without a row in
  // kCases fails, with its tag in the message, while the kinds of the turn table are not looked at
  // here.
  for (const internal::EventKind& kind : internal::settingsEventKinds()) {
    EXPECT_TRUE(tested.contains(kind.tag)) << kind.tag;
  }
}

// Covers states that the default and filled envelopes of kCases do not show: a partly filled
// record, an id set through the generic function, and a raw value that is itself null.
TEST(SettingsEventsTest, EdgeCases) {
  // The summary is always written, the three flags only when set.
  EventProviderState state;
  // The id and two summary members are set and the rest stays at its defaults, which puts written
  // defaults and omitted members side by side in one envelope.
  state.ID = "op-1";
  state.Summary.Configured = true;
  state.Summary.DefaultModel = "m-1";
  // Within the summary, canonical false and revision 0 are still written, while unset members such
  // as auth_type, quota_blocked and custom_models drop out. At the top level mutation_id and
  // committed_revision are gone along with the flags. The type member was not set by the test; it
  // comes from writing the envelope.
  EXPECT_EQ(Envelope(state),
            R"({"id":"op-1","summary":{"model_selection_mode":"","configured":true,)"
            R"("canonical":false,"revision":0,"default_model":"m-1"},"type":"provider_state"})");

  // The market notices carry no id.
  EventSkillMarketReady ready;
  // Setting an id on a record that has no place for one is accepted and has no effect: the id
  // reads back as empty and the envelope holds just the type. Code that stamps ids can thus handle
  // the notices like other events, but must not count on finding the id afterwards.
  SetEventID(&ready, "op-1");
  EXPECT_EQ(EventID(&ready), "");
  EXPECT_EQ(Envelope(ready), R"({"type":"skill_market_ready"})");

  // An id stamped into a record whose id is not its first member.
  EventSkillMarketInstallProgress progress;
  // The record is otherwise at its defaults, so the id is the one difference from the first
  // envelope of its row in kCases.
  SetEventID(&progress, "op-2");
  // Reads the member directly and not through EventID, so that a setter and a getter agreeing on
  // the wrong place could not pass.
  EXPECT_EQ(progress.ID, "op-2");
  // The id comes first because of the sorted top level, where "id" precedes "skill_id", and not
  // because of its place in the record. The empty skill_id and status stay, as neither is
  // optional.
  EXPECT_EQ(Envelope(progress),
            R"({"id":"op-2","skill_id":"","status":"","type":"skill_market_install_progress"})");

  // Browser arguments that are JSON null are a present raw value and stay.
  EventInAppBrowserCommand command;
  // The raw value holds the four characters null, so it is not empty. Leaving Args unset gives an
  // envelope without the member, as the first text of this record in kCases shows. Treating the
  // two alike would lose the difference between null arguments and none.
  command.Args = json::RawMessage("null");
  // Searches for the one member and leaves the rest of the envelope to kCases. The find result is
  // npos when args has been dropped.
  EXPECT_NE(Envelope(command).find(R"("args":null)"), std::string::npos);
}

// Reads records from JSON text, the opposite direction to the envelopes above, and writes one of
// them out again to show what changes on the way.
TEST(SettingsEventsTest, DecodesSampleJSON) {
  // Unmarshal gives a result that tests false on success, hence ASSERT_FALSE. The assertion stops
  // the test on a decoding error, so the members are not compared after a failed read.
  EventWorkLease lease;
  ASSERT_FALSE(
      json::Unmarshal(R"({"type":"work_lease","Lease_ID":"l-1","released":true})", &lease));
  // The input spells the key Lease_ID while the envelope writes lease_id, so this passes because
  // keys are matched without regard to case. With exact matching the member would have stayed
  // empty.
  EXPECT_EQ(lease.LeaseID, "l-1");
  EXPECT_TRUE(lease.Released);

  // Extra keys are written in byte order, whatever order they came in.
  EventSkillMarketStatusUpdate market;
  // The input has a space inside the array, puts k before b and leaves out type. Each of these
  // matters in the checks that follow.
  ASSERT_FALSE(json::Unmarshal(R"({"status":"ok","extra":{"k":[1, "2"],"b":{}}})", &market));
  // Comes before the subscript below, which on a standard map would add an absent key and so alter
  // the envelope written at the end.
  ASSERT_EQ(market.Extra.count("k"), 1u);
  // The raw value keeps the bytes of the input, including the space after the comma. Compaction
  // happens on writing and not on reading, so code that compares raw values sees differences in
  // spacing.
  EXPECT_EQ(market.Extra["k"].bytes, R"([1, "2"])");
  // On output [1, "2"] has become [1,"2"] and b stands before k. The type is there although the
  // input had none, and the unset id, api_base and web_url are left out.
  EXPECT_EQ(Envelope(market),
            R"({"extra":{"b":{},"k":[1,"2"]},"status":"ok","type":"skill_market_status_update"})");
}

}  // namespace
}  // namespace quelt::protocol
