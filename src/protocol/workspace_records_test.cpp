/*
 * Checks the JSON form of the workspace records byte for byte, in both directions. Case encodes a
 * default and a filled value of one record, decodes the expected text, and folds the outcome into
 * a Golden; the Members test builds a table of these and only then asserts on them in a loop. A
 * second test covers members that hold raw JSON, where a null that arrived must stay distinct from
 * a member that was never set. Both tests encode through the JSON helper, which reports an
 * encoding failure itself.
 */
#include "protocol/workspace_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::protocol {
namespace {

// Encodes a value for comparison with a literal. It uses EXPECT rather than ASSERT because a fatal
// gtest assertion can only be used in a function that returns void, and this one returns the text.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> out = json::Marshal(v);
  // The streamed part is evaluated only when the check fails, so err() is not called on a result
  // that holds a value.
  EXPECT_TRUE(out.ok()) << out.err().Message();
  // The empty string equals none of the expected texts, as the shortest of them is "{}". A failed
  // encoding therefore also fails the comparison that follows.
  return out.ok() ? *out : std::string();
}

// Golden bytes of each record from its zero value (what is always written) and from a filled one
// (member order, and that every member reaches the wire), and that the filled bytes read back.
struct Golden {
  // Printed beside a failed check, since the loop in the test is shared by all records.
  std::string name;
  // Holds "ok" when the default value encoded as expected, otherwise the actual and the expected
  // text joined by " != ". One string thus carries both the verdict and the details.
  std::string zero;
  // What the encoder produced for the filled value.
  std::string full;
  // The literal that the filled value must encode to; it also served as the input of the decoding
  // check.
  std::string full_want;
  // True only if decoding gave no error and the result equals the filled value under the record's
  // defaulted operator==, which compares member by member.
  bool reads_back;
};

// Runs the three checks for one record without asserting on their outcome, so that the caller can
// report them under the record's name. T must be default constructible, comparable and have a JSON
// codec.
template <class T>
Golden Case(std::string name, const T& full, std::string zero_want, std::string full_want) {
  // Starts from the member defaults, so a member that the decoder skipped would keep its default
  // and show up as a difference from the filled value.
  T back;
  // Decodes the expected literal, not the encoder's output, so a mistake made alike in encoding
  // and decoding cannot cancel itself out. It has to come before full_want is moved into the
  // result.
  Error err = json::Unmarshal(full_want, &back);
  // For a MaintenanceBlocker the default value gives {"kind":"","count":0}, which matches, so zero
  // becomes "ok". Had count been left out, zero would read {"kind":""} != {"kind":"","count":0}.
  return {std::move(name), JSON(T{}) == zero_want ? "ok" : JSON(T{}) + " != " + zero_want,
          JSON(full), std::move(full_want), !err && back == full};
}

// Each member marked kOmitEmpty gets a non-empty value in the filled record, because an empty one
// would vanish from the output and its key would go unchecked. The default text shows the reverse:
// just the members without that mark. ScheduleRun has no case of its own and is covered inside the
// schedule, where the first run leaves its times and error unset and so encodes as
// {"session_id":"s","status":"ok"}.
TEST(WorkspaceRecordsTest, Members) {
  // A new member needs a value in the filled record and a place in its expected text, and without
  // kOmitEmpty also one in the default text. Designated initializers must follow declaration
  // order. Map keys come out sorted whatever the order given: Permissions lists network before
  // files, yet files is written first.
  const std::vector<Golden> cases = {
      Case("project",
           Project{.Hidden = true,
                   .ID = "p",
                   .Title = "T",
                   .Description = "d",
                   .DefaultModel = "m",
                   .DefaultReasoningEffort = "low",
                   .FolderPath = "/w",
                   .FolderMode = "linked",
                   .Color = "#fff",
                   .SessionIDs = {"s1", "s2"},
                   .Pinned = true,
                   .CreatedAt = 1,
                   .UpdatedAt = 2},
           R"({"id":"","title":"","created_at":0,"updated_at":0})",
           R"({"hidden":true,"id":"p","title":"T","description":"d","default_model":"m",)"
           R"("default_reasoning_effort":"low","folder_path":"/w","folder_mode":"linked",)"
           R"("color":"#fff","session_ids":["s1","s2"],"pinned":true,"created_at":1,)"
           R"("updated_at":2})"),
      Case("schedule",
           Schedule{.ID = "sc",
                    .Title = "Daily",
                    .Cadence = "daily",
                    .Time = "09:00",
                    .Prompt = "go",
                    .PermissionMode = "readonly",
                    .Enabled = true,
                    .Status = "idle",
                    .LastError = "e",
                    .LastRunAt = 1,
                    .NextRunAt = 2,
                    .LastRunSessionID = "s",
                    .RunHistory = {{.SessionID = "s", .Status = "ok"},
                                   {.SessionID = "t",
                                    .StartedAt = 3,
                                    .FinishedAt = 4,
                                    .Status = "failed",
                                    .Error = "boom"}},
                    .Archived = true,
                    .ArchivedAt = 5,
                    .CreatedAt = 6,
                    .UpdatedAt = 7},
           R"({"id":"","title":"","cadence":"","time":"","prompt":"","enabled":false,)"
           R"("status":"","created_at":0,"updated_at":0})",
           R"({"id":"sc","title":"Daily","cadence":"daily","time":"09:00","prompt":"go",)"
           R"("permission_mode":"readonly","enabled":true,"status":"idle","last_error":"e",)"
           R"("last_run_at":1,"next_run_at":2,"last_run_session_id":"s","run_history":[)"
           R"({"session_id":"s","status":"ok"},{"session_id":"t","started_at":3,)"
           R"("finished_at":4,"status":"failed","error":"boom"}],"archived":true,)"
           R"("archived_at":5,"created_at":6,"updated_at":7})"),
      Case("file entry",
           FileEntry{
               .Name = "a", .Path = "d/a", .IsDir = true, .Size = 1, .Modified = 2, .URL = "u"},
           R"({"name":"","path":"","is_dir":false,"size":0,"modified":0})",
           R"({"name":"a","path":"d/a","is_dir":true,"size":1,"modified":2,"url":"u"})"),
      Case("search result",
           SearchResult{.Type = "session",
                        .ID = "s",
                        .Title = "t",
                        .Description = "d",
                        .FolderPath = "/f",
                        .UpdatedAt = 3},
           R"({"type":"","id":"","title":"","updated_at":0})",
           R"({"type":"session","id":"s","title":"t","description":"d","folder_path":"/f",)"
           R"("updated_at":3})"),
      Case("skill",
           SkillInfo{.Builtin = true,
                     .Slug = "sl",
                     .Name = "n",
                     .Description = "d",
                     .Content = "c",
                     .Always = true},
           R"({"name":"","description":"","content":"","always":false})",
           R"({"builtin":true,"slug":"sl","name":"n","description":"d","content":"c",)"
           R"("always":true})"),
      Case("market payload",
           SkillMarketPayload{.Kind = "catalog", .Payload = json::RawMessage(R"({"a":[1,2]})")},
           "{}", R"({"kind":"catalog","payload":{"a":[1,2]}})"),
      Case("installed market skill",
           InstalledSkillMarket{.Slug = "s",
                                .Name = "n",
                                .Version = "1.0",
                                .Source = "market",
                                .SourceURL = "https://x",
                                .InstalledAt = 1,
                                .UpdatedAt = 2,
                                .PermissionsGranted = {"net"},
                                .Capabilities = {"tools"},
                                .PackageChecksum = "abc",
                                .SecurityStatus = "verified",
                                .Enabled = true},
           R"({"slug":"","name":"","version":"","source":"","installed_at":0,"updated_at":0,)"
           R"("permissions_granted":null,"package_checksum":"","enabled":false})",
           R"({"slug":"s","name":"n","version":"1.0","source":"market",)"
           R"("source_url":"https://x","installed_at":1,"updated_at":2,)"
           R"("permissions_granted":["net"],"capabilities":["tools"],"package_checksum":"abc",)"
           R"("security_status":"verified","enabled":true})"),
      Case("mcp server",
           MCPServer{.Name = "fs",
                     .Type = "stdio",
                     .Enabled = true,
                     .Tools = {"read"},
                     .Health = "ok",
                     .Error = "e",
                     .ProtocolVersion = "2025-06-18",
                     .Capabilities = json::RawMessage(R"({"tools":{}})")},
           R"({"name":"","type":"","enabled":false,"tools":null})",
           R"({"name":"fs","type":"stdio","enabled":true,"tools":["read"],"health":"ok",)"
           R"("error":"e","protocol_version":"2025-06-18","capabilities":{"tools":{}}})"),
      Case("connector",
           Connector{.ID = "c",
                     .Name = "n",
                     .Kind = "k",
                     .Status = "s",
                     .Description = "d",
                     .Items = {json::RawMessage("1"), json::RawMessage(R"({"x":"y"})"),
                               json::RawMessage("null")}},
           R"({"id":"","name":"","kind":"","status":"","description":""})",
           R"({"id":"c","name":"n","kind":"k","status":"s","description":"d",)"
           R"("items":[1,{"x":"y"},null]})"),
      Case("desktop settings",
           DesktopSettings{.UpdateChannel = "beta",
                           .PermissionMode = "full",
                           .MemoryEnabled = true,
                           .DefaultModel = "m",
                           .DefaultReasoningEffort = "high",
                           .Permissions = {{"network", true}, {"files", false}},
                           .ConnectorNotes = {{"gh", "note"}},
                           .HalvikSkillsAPIBase = "https://api",
                           .HalvikSkillsWebURL = "https://web"},
           R"({"update_channel":"","permission_mode":"","memory_enabled":false,)"
           R"("permissions":null})",
           R"({"update_channel":"beta","permission_mode":"full","memory_enabled":true,)"
           R"("default_model":"m","default_reasoning_effort":"high",)"
           R"("permissions":{"files":false,"network":true},"connector_notes":{"gh":"note"},)"
           R"("halvikskills_api_base":"https://api","halvikskills_web_url":"https://web"})"),
      Case("desktop status", DesktopStatusInfo{.Mode = "desktop", .Configured = true},
           R"({"mode":"","configured":false,"agent":"","model":""})",
           R"({"mode":"desktop","configured":true,"agent":"","model":""})"),
      Case("maintenance state",
           MaintenanceState{.InstanceID = "i",
                            .State = "draining",
                            .OperationID = "op",
                            .TargetVersion = "2.0",
                            .CandidateSHA256 = "ab",
                            .ExpiresAt = 9,
                            .WorkSnapshot = "ws",
                            .Blockers = {{.Kind = "turn", .Count = 2}},
                            .DrainError = "busy"},
           R"({"instance_id":"","state":"","work_snapshot":""})",
           R"({"instance_id":"i","state":"draining","operation_id":"op","target_version":"2.0",)"
           R"("candidate_sha256":"ab","expires_at":9,"work_snapshot":"ws",)"
           R"("blockers":[{"kind":"turn","count":2}],"drain_error":"busy"})"),
      Case("maintenance permit",
           MaintenancePermit{.InstanceID = "i",
                             .OperationID = "o",
                             .LeaseID = "l",
                             .TargetVersion = "v",
                             .CandidateSHA256 = "c",
                             .ExpiresAt = 1},
           R"({"instance_id":"","operation_id":"","lease_id":"","target_version":"",)"
           R"("candidate_sha256":"","expires_at":0})",
           R"({"instance_id":"i","operation_id":"o","lease_id":"l","target_version":"v",)"
           R"("candidate_sha256":"c","expires_at":1})"),
      Case("maintenance blocker", MaintenanceBlocker{.Kind = "k", .Count = 3},
           R"({"kind":"","count":0})", R"({"kind":"k","count":3})"),
  };
  // The checks are EXPECTs, so one run reports the mismatches of all records instead of stopping
  // at the first.
  for (const Golden& c : cases) {
    EXPECT_EQ(c.zero, "ok") << c.name;
    // Compared as text, so a changed member order fails even though the JSON would mean the same.
    EXPECT_EQ(c.full, c.full_want) << c.name;
    EXPECT_TRUE(c.reads_back) << c.name;
  }
}

// A raw member that arrived as null is kept and written back as null; an unset one stays out.
TEST(WorkspaceRecordsTest, RawMembersKeepWhatArrived) {
  // Only name and capabilities are present in the input below; the other members must keep their
  // defaults.
  MCPServer server;
  // Unmarshal returns an Error that converts to true on failure. The assertion is fatal because
  // the checks after it would otherwise look at a record that was not filled.
  ASSERT_FALSE(json::Unmarshal(R"({"name":"a","capabilities":null})", &server));
  // The four characters of the null literal are kept, which is what sets this member apart from an
  // unset one, whose bytes are empty.
  EXPECT_EQ(server.Capabilities.bytes, "null");
  // The two nulls have different causes. The one for tools stands for an unset list in a member
  // without kOmitEmpty; the one for capabilities is the kept raw text, which is not empty and so
  // is written despite kOmitEmpty.
  EXPECT_EQ(JSON(server), R"({"name":"a","type":"","enabled":false,"tools":null,)"
                          R"("capabilities":null})");
  SkillMarketPayload payload;
  // The uneven spaces in the array are deliberate input for the next check.
  ASSERT_FALSE(json::Unmarshal(R"({"payload": [1, 2 ,3]})", &payload));
  // The values survive but the spaces do not, so raw members are not promised back byte for byte.
  // The unset kind is left out.
  EXPECT_EQ(JSON(payload), R"({"payload":[1,2,3]})");
}

}  // namespace
}  // namespace quelt::protocol
