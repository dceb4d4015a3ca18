/*
 * Pins the JSON text and the registration of the settings operations. The golden tests feed zero,
 * filled and decoded records to `ExpectGolden`, which compares their JSON with literal text, so
 * renaming a key, reordering members or changing an omit rule shows up as a text difference. The
 * later tests look at the registry instead: `kSettingsTable` is the hand-written list that the
 * registered kinds must match, and the catalogue test joins it with the conversation table. The
 * tests share no changing state and can run in any order.
 */
#include "protocol/settings_ops.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/conversation_ops.h"
#include "protocol/record_test_util.h"

namespace quelt::protocol {
namespace {

using namespace quelt::protocol::testing;  // NOLINT(build/namespaces)

// Covers the omit rules with default-constructed records. A `kOmitEmpty` member disappears at its
// zero value, so `OpGetBioNotebook` with `Limit` 0 gives only `id` and `session_id`, and a reader
// cannot tell a limit of 0 from none. Members without the flag stay, even as `""`, `0` or `false`.
// A nested record follows its own rules: `config` shrinks to `{}`, while a project patch still
// writes its title and both timestamps.
TEST(SettingsOpsTest, ZeroRecordsWriteTheirAlwaysWrittenMembers) {
  // Long expected texts are split into adjacent raw string literals, which the compiler joins with
  // nothing between them. The comma at a split therefore has to sit inside one of the pieces.
  ExpectGolden({
      {"list skills", Zero<OpListSkills>(), R"({"id":""})"},
      {"reload skills", Zero<OpReloadSkills>(), R"({"id":""})"},
      {"list mcp", Zero<OpListMCPServers>(), R"({"id":""})"},
      {"toggle mcp", Zero<OpToggleMCPServer>(), R"({"id":"","name":"","enabled":false})"},
      {"save provider", Zero<OpSaveProviderConfig>(), R"({"id":"","config":{}})"},
      {"provider state", Zero<OpGetProviderState>(), R"({"id":""})"},
      {"mutate provider", Zero<OpMutateProviderState>(),
       R"({"id":"","mutation_id":"","mode":"","patch":{}})"},
      {"heartbeat", Zero<OpInAppBrowserHostHeartbeat>(),
       R"({"id":"","host_id":"","command_version":0})"},
      {"browser result", Zero<OpInAppBrowserResult>(), R"({"id":"","request_id":"","ok":false})"},
      {"bio status", Zero<OpGetBioStatus>(), R"({"id":"","session_id":""})"},
      {"bio notebook", Zero<OpGetBioNotebook>(), R"({"id":"","session_id":""})"},
      {"restart kernel", Zero<OpRestartBioKernel>(), R"({"id":"","session_id":""})"},
      {"inspect", Zero<OpInspectBioVariables>(), R"({"id":"","session_id":""})"},
      {"artifacts", Zero<OpListBioArtifacts>(), R"({"id":"","session_id":""})"},
      {"artifact", Zero<OpGetBioArtifact>(), R"({"id":"","session_id":"","artifact_id":""})"},
      {"restore", Zero<OpRestoreBioArtifact>(), R"({"id":"","session_id":"","version_id":""})"},
      {"provenance", Zero<OpGetBioProvenance>(), R"({"id":"","session_id":"","version_id":""})"},
      {"maintenance", Zero<OpMaintenance>(), R"({"id":"","action":"","instance_id":""})"},
      {"work lease", Zero<OpWorkLease>(), R"({"id":"","action":"","lease_id":""})"},
      {"workspace files", Zero<OpListWorkspaceFiles>(), R"({"id":"","session_id":""})"},
      {"list projects", Zero<OpListProjects>(), R"({"id":""})"},
      {"create project", Zero<OpCreateProject>(), R"({"id":"","title":""})"},
      {"update project", Zero<OpUpdateProject>(),
       R"({"id":"","patch":{"id":"","title":"","created_at":0,"updated_at":0}})"},
      {"delete project", Zero<OpDeleteProject>(), R"({"id":"","project_id":""})"},
      {"add project session", Zero<OpAddProjectSession>(),
       R"({"id":"","project_id":"","session_id":""})"},
      {"project files", Zero<OpListProjectFiles>(), R"({"id":"","project_id":""})"},
      {"list schedules", Zero<OpListSchedules>(), R"({"id":""})"},
      {"create schedule", Zero<OpCreateSchedule>(),
       R"({"id":"","schedule":{"id":"","title":"","cadence":"","time":"","prompt":"",)"
       R"("enabled":false,"status":"","created_at":0,"updated_at":0}})"},
      {"update schedule", Zero<OpUpdateSchedule>(),
       R"({"id":"","schedule_id":"","patch":{"id":"","title":"","cadence":"","time":"",)"
       R"("prompt":"","enabled":false,"status":"","created_at":0,"updated_at":0}})"},
      {"delete schedule", Zero<OpDeleteSchedule>(), R"({"id":"","schedule_id":""})"},
      {"run schedule", Zero<OpRunSchedule>(), R"({"id":"","schedule_id":""})"},
      {"market status", Zero<OpSkillMarketStatus>(), R"({"id":""})"},
      {"market config", Zero<OpUpdateSkillMarketConfig>(),
       R"({"id":"","patch":{"update_channel":"","permission_mode":"","memory_enabled":false,)"
       R"("permissions":null}})"},
      {"market meta", Zero<OpSkillMarketMeta>(), R"({"id":""})"},
      {"market collections", Zero<OpSkillMarketCollections>(), R"({"id":""})"},
      {"market search", Zero<OpSkillMarketSearch>(), R"({"id":""})"},
      {"market detail", Zero<OpSkillMarketDetail>(), R"({"id":"","skill_id":""})"},
      {"market security", Zero<OpSkillMarketSecurity>(), R"({"id":"","skill_id":""})"},
      {"installed", Zero<OpListInstalledSkillMarket>(), R"({"id":""})"},
      {"install", Zero<OpInstallSkillMarket>(), R"({"id":"","skill_id":""})"},
      {"desktop status", Zero<OpDesktopStatus>(), R"({"id":""})"},
      {"desktop settings", Zero<OpGetDesktopSettings>(), R"({"id":""})"},
      {"update desktop settings", Zero<OpUpdateDesktopSettings>(),
       R"({"id":"","patch":{"update_channel":"","permission_mode":"","memory_enabled":false,)"
       R"("permissions":null}})"},
      {"delete provider", Zero<OpDeleteProviderConfig>(), R"({"id":""})"},
      {"search", Zero<OpSearch>(), R"({"id":"","query":""})"},
      {"connectors", Zero<OpListConnectors>(), R"({"id":""})"},
  });
}

// Complements the zero test by giving the `kOmitEmpty` members non-empty values, which makes their
// keys and their position in the output visible. A misspelled key on such a member would pass the
// zero test, because there it is never written.
TEST(SettingsOpsTest, FilledRecords) {
  ExpectGolden({
      {"toggle", Encode<OpToggleMCPServer>([](OpToggleMCPServer& op) {
         op.ID = "t";
         op.Name = "files";
         // Must be true here: the zero record already shows `false`, so only this value proves
         // that the member is really read from the record.
         op.Enabled = true;
       }),
       R"({"id":"t","name":"files","enabled":true})"},
      {"save provider", Encode<OpSaveProviderConfig>([](OpSaveProviderConfig& op) {
         // The two flags come before `id` in the expected text because output follows the order of
         // the `QUELT_JSON_RECORD` list, and that list names them first.
         op.NormalizeModelSelection = true;
         op.PreserveAPIKeys = true;
         op.ID = "p";
         // Only three config members are set, and only those three appear. The config leaves out
         // its empty members, so the output holds no empty placeholders for the rest.
         op.Config.AuthType = "api_key";
         op.Config.APIKey = "sk-1";
         op.Config.Model = "m";
       }),
       R"({"normalize_model_selection":true,"preserve_api_keys":true,"id":"p",)"
       R"("config":{"auth_type":"api_key","api_key":"sk-1","model":"m"}})"},
      {"mutate provider", Encode<OpMutateProviderState>([](OpMutateProviderState& op) {
         op.ID = "pm";
         op.MutationID = "mu";
         op.Mode = "seed";
         // Assigning `""` is not the same as leaving the member alone. The zero patch is written
         // as `{}`, but here `"username":""` appears, so a patch can carry an explicit empty value
         // as distinct from no value.
         op.Patch.Username = "";
         op.Patch.DefaultModel = "m";
         // The two in-process members get real values on purpose. Left empty, their absence from
         // the output could be mistaken for ordinary omission; filled in, it proves that
         // `kInProcessOnly` keeps them out whatever they hold.
         op.PersonalOwner = "owner";
         // Encoding never calls this function. It only has to be non-empty, so its result does not
         // matter to the test.
         op.VerifyPersonalToken = [](const Context&, std::string_view) { return Error(); };
       }),
       R"({"id":"pm","mutation_id":"mu","mode":"seed","patch":{"username":"","default_model":"m"}})"},
      {"heartbeat", Encode<OpInAppBrowserHostHeartbeat>([](OpInAppBrowserHostHeartbeat& op) {
         op.ID = "h";
         op.HostID = "host";
         op.CommandVersion = 3;
       }),
       R"({"id":"h","host_id":"host","command_version":3})"},
      {"browser failure", Encode<OpInAppBrowserResult>([](OpInAppBrowserResult& op) {
         op.ID = "b";
         op.RequestID = "rq";
         op.Result = json::RawMessage(R"( {"url": "a&b"} )");
         // `OK` stays false in this record and is still written, since it has no `kOmitEmpty`. A
         // failure is thus stated outright and need not be inferred from the presence of an error
         // code.
         op.ErrorCode = "timeout";
         op.Error = "no answer";
       }),
       R"({"id":"b","request_id":"rq","ok":false,"result":{"url":"a\u0026b"},)"
       R"("error_code":"timeout","error":"no answer"})"},
      {"notebook", Encode<OpGetBioNotebook>([](OpGetBioNotebook& op) {
         op.ID = "n";
         op.SessionID = "s";
         // Any non-zero value brings the key back; compare the zero record, where `limit` is
         // missing.
         op.Limit = 50;
       }),
       R"({"id":"n","session_id":"s","limit":50})"},
      {"restart", Encode<OpRestartBioKernel>([](OpRestartBioKernel& op) {
         op.ID = "k";
         op.SessionID = "s";
         op.RuntimeOwnerID = "o";
         op.Language = "python";
         op.CWD = "/w";
       }),
       R"({"id":"k","session_id":"s","runtime_owner_id":"o","language":"python","cwd":"/w"})"},
      {"inspect", Encode<OpInspectBioVariables>([](OpInspectBioVariables& op) {
         op.ID = "v";
         op.SessionID = "s";
         op.RuntimeOwnerID = "o";
         op.Language = "r";
         op.Limit = 7;
       }),
       R"({"id":"v","session_id":"s","runtime_owner_id":"o","language":"r","limit":7})"},
      {"artifacts", Encode<OpListBioArtifacts>([](OpListBioArtifacts& op) {
         op.ID = "a";
         op.SessionID = "s";
         op.Limit = 1;
       }),
       R"({"id":"a","session_id":"s","limit":1})"},
      {"restore", Encode<OpRestoreBioArtifact>([](OpRestoreBioArtifact& op) {
         op.ID = "r";
         op.SessionID = "s";
         op.VersionID = "v1";
         op.Path = "out/plot.png";
         // Only true can be seen in the JSON. A false `Overwrite` is left out, so a missing key
         // and a refusal to overwrite read the same.
         op.Overwrite = true;
       }),
       R"({"id":"r","session_id":"s","version_id":"v1","path":"out/plot.png","overwrite":true})"},
      {"provenance", Encode<OpGetBioProvenance>([](OpGetBioProvenance& op) {
         op.ID = "g";
         op.SessionID = "s";
         op.VersionID = "v1";
         op.Depth = 2;
         op.MaxNodes = 100;
       }),
       R"({"id":"g","session_id":"s","version_id":"v1","depth":2,"max_nodes":100})"},
      {"maintenance", Encode<OpMaintenance>([](OpMaintenance& op) {
         op.ID = "m";
         // With every member filled, this case fixes the full key order of the record, from `id`
         // through to `expected_work_snapshot`.
         op.Action = "fence";
         op.InstanceID = "in";
         op.OperationID = "op";
         op.LeaseID = "l";
         op.TargetVersion = "1.2.3";
         op.CandidateSHA256 = "ab";
         op.ExpectedWorkSnapshot = "w";
       }),
       R"({"id":"m","action":"fence","instance_id":"in","operation_id":"op","lease_id":"l",)"
       R"("target_version":"1.2.3","candidate_sha256":"ab","expected_work_snapshot":"w"})"},
      {"work lease", Encode<OpWorkLease>([](OpWorkLease& op) {
         op.ID = "w";
         op.Action = "acquire";
         op.LeaseID = "l";
         op.Kind = "terminal";
       }),
       R"({"id":"w","action":"acquire","lease_id":"l","kind":"terminal"})"},
      {"workspace files", Encode<OpListWorkspaceFiles>([](OpListWorkspaceFiles& op) {
         op.ID = "f";
         op.SessionID = "s";
         op.Path = "src";
       }),
       R"({"id":"f","session_id":"s","path":"src"})"},
      {"create project", Encode<OpCreateProject>([](OpCreateProject& op) {
         op.ID = "c";
         op.Title = "T";
         op.Description = "D";
         op.FolderMode = "existing";
         op.FolderPath = "/p";
       }),
       R"({"id":"c","title":"T","description":"D","folder_mode":"existing","folder_path":"/p"})"},
      {"project files", Encode<OpListProjectFiles>([](OpListProjectFiles& op) {
         op.ID = "f";
         op.ProjectID = "p";
         op.Path = "a";
       }),
       R"({"id":"f","project_id":"p","path":"a"})"},
      {"update project", Encode<OpUpdateProject>([](OpUpdateProject& op) {
         op.ID = "up";
         op.Patch.ID = "p";
         op.Patch.Title = "T";
         // `pinned` appears only because it is true; the zero project omits it. The timestamps are
         // not set here but are written as 0, so the receiver of this patch cannot tell an
         // untouched timestamp from one set to 0.
         op.Patch.Pinned = true;
       }),
       R"({"id":"up","patch":{"id":"p","title":"T","pinned":true,"created_at":0,"updated_at":0}})"},
      {"update schedule", Encode<OpUpdateSchedule>([](OpUpdateSchedule& op) {
         op.ID = "us";
         // The schedule is named by the outer `schedule_id`. The patch has an `id` of its own,
         // which stays empty here and is still written as `""`.
         op.ScheduleID = "sc";
         op.Patch.Title = "daily";
         op.Patch.Enabled = true;
       }),
       R"({"id":"us","schedule_id":"sc","patch":{"id":"","title":"daily","cadence":"",)"
       R"("time":"","prompt":"","enabled":true,"status":"","created_at":0,"updated_at":0}})"},
      {"desktop settings", Encode<OpUpdateDesktopSettings>([](OpUpdateDesktopSettings& op) {
         op.ID = "d";
         op.Patch.PermissionMode = "full";
         // One entry turns `permissions` into an object, `{"net":true}`. Without entries the zero
         // record writes `null`, not `{}`, so readers must accept both forms.
         op.Patch.Permissions = {{"net", true}};
       }),
       R"({"id":"d","patch":{"update_channel":"","permission_mode":"full",)"
       R"("memory_enabled":false,"permissions":{"net":true}}})"},
      {"market search", Encode<OpSkillMarketSearch>([](OpSkillMarketSearch& op) {
         op.ID = "q";
         op.Query = "pdf";
         op.Collection = "docs";
       }),
       R"({"id":"q","query":"pdf","collection":"docs"})"},
      {"install", Encode<OpInstallSkillMarket>([](OpInstallSkillMarket& op) {
         op.ID = "i";
         op.SkillID = "sk";
         op.Force = true;
         // The array keeps insertion order: `net` comes before `fs` and is not sorted behind it.
         op.ApprovedPermissions = {"net", "fs"};
       }),
       R"({"id":"i","skill_id":"sk","force":true,"approved_permissions":["net","fs"]})"},
      {"search", Encode<OpSearch>([](OpSearch& op) {
         op.ID = "s";
         op.Query = "q";
         op.Scope = "sessions";
       }),
       R"({"id":"s","query":"q","scope":"sessions"})"},
  });
}

// Decodes each text and encodes it again, so the result shows both what was accepted and how it is
// normalised. Keys match in any case, also inside nested records, and unknown keys such as `other`
// are ignored. Missing members keep their defaults. Output order comes from the record and not
// from the input: `Candidate_SHA256` arrives before `TARGET_VERSION` but is written after it.
// Empty values of `kOmitEmpty` members, such as `"Kind":""` or `"Approved_Permissions":[]`,
// disappear on the way back.
TEST(SettingsOpsTest, DecodingMatchesKeysWithoutRegardToCase) {
  ExpectGolden({
      {"toggle", Reencode<OpToggleMCPServer>(R"({"ID":"t","NAME":"x","Enabled":true,"other":1})"),
       R"({"id":"t","name":"x","enabled":true})"},
      {"save provider",
       Reencode<OpSaveProviderConfig>(
           R"({"Preserve_API_Keys":true,"id":"p","CONFIG":{"API_KEY":"k","api_base":"b"}})"),
       R"({"preserve_api_keys":true,"id":"p","config":{"api_key":"k","api_base":"b"}})"},
      {"heartbeat", Reencode<OpInAppBrowserHostHeartbeat>(R"({"Host_Id":"h","Command_Version":2})"),
       R"({"id":"","host_id":"h","command_version":2})"},
      {"browser result",
       Reencode<OpInAppBrowserResult>(R"({"id":"b","Request_ID":"r","OK":true,"Result":[1, 2]})"),
       R"({"id":"b","request_id":"r","ok":true,"result":[1,2]})"},
      {"maintenance",
       Reencode<OpMaintenance>(
           R"({"Action":"begin","Instance_ID":"i","Candidate_SHA256":"c","TARGET_VERSION":"v"})"),
       R"({"id":"","action":"begin","instance_id":"i","target_version":"v","candidate_sha256":"c"})"},
      {"work lease", Reencode<OpWorkLease>(R"({"ACTION":"release","Lease_Id":"l","Kind":""})"),
       R"({"id":"","action":"release","lease_id":"l"})"},
      {"provenance", Reencode<OpGetBioProvenance>(R"({"Session_ID":"s","Max_Nodes":9,"DEPTH":1})"),
       R"({"id":"","session_id":"s","version_id":"","depth":1,"max_nodes":9})"},
      {"create schedule",
       Reencode<OpCreateSchedule>(R"({"ID":"c","Schedule":{"Title":"daily","ENABLED":true}})"),
       R"({"id":"c","schedule":{"id":"","title":"daily","cadence":"","time":"","prompt":"",)"
       R"("enabled":true,"status":"","created_at":0,"updated_at":0}})"},
      {"install", Reencode<OpInstallSkillMarket>(R"({"Skill_ID":"k","Approved_Permissions":[]})"),
       R"({"id":"","skill_id":"k"})"},
  });
}

// Tests the reading direction, while the filled record above tests writing. The input offers
// `PersonalOwner` in two spellings and a text for the function member; the decoder must pass over
// all three.
TEST(SettingsOpsTest, MutateProviderStateKeepsItsInProcessFieldsOutOfJSON) {
  OpMutateProviderState op;
  // `Unmarshal` returns an error object that tests false on success. The check is an ASSERT
  // because the expectations below mean nothing if decoding stopped early.
  ASSERT_FALSE(
      json::Unmarshal(R"({"id":"pm","Mutation_ID":"mu","mode":"replace","patch":{"Token":"t"},)"
                      R"("PersonalOwner":"x","personal_owner":"y","VerifyPersonalToken":"z"})",
                      &op));
  EXPECT_EQ(op.MutationID, "mu");
  // The ordinary patch member next to the ignored keys is filled, also from the differently cased
  // `Token`. This shows that the unknown keys do not stop or disturb the decoding of the rest.
  EXPECT_EQ(op.Patch.Token, std::optional<std::string>("t"));
  // Still the default, so request text cannot supply the owner; the value has to be set in
  // process.
  EXPECT_EQ(op.PersonalOwner, "");
  // An empty `std::function` tests false. The key holds a string, which could not be turned into a
  // function, yet decoding succeeded: the member is not looked at, rather than tried and rejected.
  EXPECT_FALSE(op.VerifyPersonalToken);
}

// The operations of this table, their record kinds and which of them are reserved.
const Registered kSettingsTable[] = {
    {"list_skills", "protocol.OpListSkills", false},
    {"reload_skills", "protocol.OpReloadSkills", false},
    {"list_mcp_servers", "protocol.OpListMCPServers", false},
    {"toggle_mcp_server", "protocol.OpToggleMCPServer", false},
    {"save_provider_config", "protocol.OpSaveProviderConfig", false},
    {"get_provider_state", "protocol.OpGetProviderState", false},
    {"mutate_provider_state", "protocol.OpMutateProviderState", false},
    {"in_app_browser_host_heartbeat", "protocol.OpInAppBrowserHostHeartbeat", false},
    {"in_app_browser_result", "protocol.OpInAppBrowserResult", false},
    {"get_bio_status", "protocol.OpGetBioStatus", false},
    {"get_bio_notebook", "protocol.OpGetBioNotebook", false},
    {"restart_bio_kernel", "protocol.OpRestartBioKernel", false},
    {"inspect_bio_variables", "protocol.OpInspectBioVariables", false},
    {"list_bio_artifacts", "protocol.OpListBioArtifacts", false},
    {"get_bio_artifact", "protocol.OpGetBioArtifact", false},
    {"restore_bio_artifact", "protocol.OpRestoreBioArtifact", false},
    {"get_bio_provenance", "protocol.OpGetBioProvenance", false},
    {"maintenance", "protocol.OpMaintenance", false},
    {"work_lease", "protocol.OpWorkLease", false},
    {"list_workspace_files", "protocol.OpListWorkspaceFiles", true},
    {"list_projects", "protocol.OpListProjects", true},
    {"create_project", "protocol.OpCreateProject", true},
    {"update_project", "protocol.OpUpdateProject", true},
    {"delete_project", "protocol.OpDeleteProject", true},
    {"add_project_session", "protocol.OpAddProjectSession", true},
    {"list_project_files", "protocol.OpListProjectFiles", true},
    {"list_schedules", "protocol.OpListSchedules", true},
    {"create_schedule", "protocol.OpCreateSchedule", true},
    {"update_schedule", "protocol.OpUpdateSchedule", true},
    {"delete_schedule", "protocol.OpDeleteSchedule", true},
    {"run_schedule", "protocol.OpRunSchedule", true},
    {"skill_market_status", "protocol.OpSkillMarketStatus", true},
    {"update_skill_market_config", "protocol.OpUpdateSkillMarketConfig", true},
    {"skill_market_meta", "protocol.OpSkillMarketMeta", true},
    {"skill_market_collections", "protocol.OpSkillMarketCollections", true},
    {"skill_market_search", "protocol.OpSkillMarketSearch", true},
    {"skill_market_detail", "protocol.OpSkillMarketDetail", true},
    {"skill_market_security", "protocol.OpSkillMarketSecurity", true},
    {"list_installed_skill_market", "protocol.OpListInstalledSkillMarket", true},
    {"install_skill_market", "protocol.OpInstallSkillMarket", true},
    {"desktop_status", "protocol.OpDesktopStatus", true},
    {"get_desktop_settings", "protocol.OpGetDesktopSettings", true},
    {"update_desktop_settings", "protocol.OpUpdateDesktopSettings", true},
    {"delete_provider_config", "protocol.OpDeleteProviderConfig", true},
    {"search", "protocol.OpSearch", true},
    {"list_connectors", "protocol.OpListConnectors", true},
};

// A new settings operation needs a row in `kSettingsTable` with its tag, record type name and
// reserved flag, and the totals in the catalogue test below have to be raised as well.
TEST(SettingsOpsTest, EveryKindIsRegisteredUnderItsTag) {
  ExpectOpKinds(internal::SettingsOpKinds(), kSettingsTable);
}

// Both tables together are the whole operation catalogue: 75 kinds under distinct tags, 32 of
// them reserved, each kind once.
TEST(SettingsOpsTest, CatalogueHasEveryOperationOnce) {
  // This set holds views, not copies, so the tag text must outlive the loop. The set of type names
  // owns its strings.
  std::set<std::string_view> tags;
  std::set<std::string> types;
  size_t total = 0;
  size_t reserved = 0;
  // Both tables go through the same two sets, so a tag or type used once in each table counts as a
  // duplicate, which a test of a single table could not notice.
  for (std::span<const internal::OpKind> table :
       {internal::ConversationOpKinds(), internal::SettingsOpKinds()}) {
    for (const internal::OpKind& kind : table) {
      ++total;
      reserved += kind.reserved ? 1 : 0;
      // `insert` reports false in `second` when the value was already present. EXPECT lets the
      // loop go on, so one run names every clashing tag.
      EXPECT_TRUE(tags.insert(kind.tag).second) << kind.tag;
      // `make` builds a record of the kind, and its type name is collected. This catches one
      // record type registered under two different tags, which the tag check alone would let
      // through.
      EXPECT_TRUE(types.insert(typeName(*kind.make())).second) << kind.tag;
    }
  }
  // `kSettingsTable` lists 46 of these, which leaves 29 for the conversation table.
  EXPECT_EQ(total, 75u);
  // 27 rows of `kSettingsTable` are marked reserved, which leaves 5 for the conversation table.
  // Putting a reserved operation into use lowers this number but not the total.
  EXPECT_EQ(reserved, 32u);
}

// A tag shared with an event names the operation here.
TEST(SettingsOpsTest, SharedTagsResolveToTheOperation) {
  // The records stay empty because the tag depends on the type alone; no member has to be set
  // before `OpType` can name the operation.
  OpMaintenance maintenance;
  OpWorkLease lease;
  OpSessionWorkflow workflow;
  EXPECT_EQ(OpType(&maintenance), "maintenance");
  EXPECT_EQ(OpType(&lease), "work_lease");
  // This operation is not declared in the settings header, so the lookup is shown to work for a
  // kind outside `kSettingsTable` too.
  EXPECT_EQ(OpType(&workflow), "session_workflow");
}

}  // namespace
}  // namespace quelt::protocol
