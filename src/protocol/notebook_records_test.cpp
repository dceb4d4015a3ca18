/*
 * Pins the exact JSON text of the notebook records and checks that this text reads back into an
 * equal record. Records pass through JSON(), which encodes them and turns an encoding failure into
 * a test failure, and ReadsBack(), which decodes text and compares with the record's own equality.
 * Expected text is compared byte for byte, so member names, their order and the choice of what is
 * left out when empty are all part of the check. FullVersion() feeds two tests, whose expected
 * strings must change together with it.
 */
#include "protocol/notebook_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::protocol {
namespace {

// A failed encoding is recorded as a non-fatal failure and gives an empty string, so the failed
// result is never dereferenced and the remaining comparisons still run. The template also takes
// plain containers, as with the Source map below.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> out = json::Marshal(v);
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.ok() ? *out : std::string();
}

// Unmarshal returns an error that tests as true on failure, hence the negation; the && then keeps
// a partly filled record from being compared. T needs a default constructor and operator==.
template <class T>
bool ReadsBack(const T& v, std::string_view data) {
  // Starts from the defaults, so a member absent from the text compares equal only if the expected
  // record holds its default too.
  T back;
  return !json::Unmarshal(data, &back) && back == v;
}

// Sets every member to a non-empty value, so that no kOmitEmpty member drops out of the text; a
// member added to the record needs a value here to stay covered. Source lists "cell" before
// "attempt", but std::map orders by key, so the text has "attempt" first. The raw values are
// written without blanks, so they equal the bytes found in the compact expected text.
BioArtifactVersion FullVersion() {
  return {.VersionID = "v1",
          .ArtifactID = "a1",
          .VersionOrdinal = 1,
          .LogicalPath = "out/plot.png",
          .Filename = "plot.png",
          .SHA256 = "ab",
          .SizeBytes = 10,
          .MIMEType = "image/png",
          .SourceKind = "cell",
          .Source = {{"cell", json::RawMessage(R"("c1")")}, {"attempt", json::RawMessage("2")}},
          .ProducingCellID = "c1",
          .ProducingAttemptID = "at",
          .ProducingGenerationID = "g",
          .ComputeJobID = "j",
          .EnvironmentID = "e",
          .Environment = {{"python", json::RawMessage(R"({"v":"3.12"})")}},
          .ProducedByFailedAttempt = true,
          .CreatedAt = 5};
}

TEST(NotebookRecordsTest, CellWritesOutputOnlyWhenThere) {
  // These nine members lack kOmitEmpty and appear even when empty. A zero started_at or ended_at
  // vanishes while a zero created_at stays, so in the text a start time of 0 can't be told from
  // one that was never set.
  EXPECT_EQ(JSON(BioCell{}),
            R"({"action_group_id":"","cell_id":"","session_id":"","runtime_owner_id":"",)"
            R"("language":"","code":"","code_sha256":"","state":"","created_at":0})");
  // Every member is set, again so that none is omitted. Designated initialisers have to follow the
  // declaration order of BioCell, so reordering its fields means reordering these.
  BioCell full{.ActionGroupID = "ag",
               .CellID = "c",
               .AttemptID = "at",
               .GenerationID = "g",
               .SessionID = "s",
               .RuntimeOwnerID = "o",
               .ProducerAgentID = "p",
               .Language = "python",
               .Code = "x = 1",
               .CodeSHA256 = "h",
               .State = "done",
               .Stdout = "1\n",
               .Stderr = "w",
               .StdoutBytes = 2,
               .StderrBytes = 1,
               .Truncated = true,
               .Error = "e",
               .CreatedAt = 1,
               .StartedAt = 2,
               .EndedAt = 3,
               .ArtifactVersionIDs = {"v1"},
               .CaptureIncomplete = true,
               .CaptureReason = "limit"};
  // In a raw string \n is two characters, the JSON escape, whereas Stdout above holds one real
  // newline. That output is therefore two bytes long, matching the StdoutBytes of 2.
  const std::string want =
      R"({"action_group_id":"ag","cell_id":"c","attempt_id":"at","generation_id":"g",)"
      R"("session_id":"s","runtime_owner_id":"o","producer_agent_id":"p","language":"python",)"
      R"("code":"x = 1","code_sha256":"h","state":"done","stdout":"1\n","stderr":"w",)"
      R"("stdout_bytes":2,"stderr_bytes":1,"truncated":true,"error":"e","created_at":1,)"
      R"("started_at":2,"ended_at":3,"artifact_version_ids":["v1"],"capture_incomplete":true,)"
      R"("capture_reason":"limit"})";
  EXPECT_EQ(JSON(full), want);
  // Decoding starts from the fixed text and not from the encoder's output, so a mistake made alike
  // in both directions can't cancel itself out.
  EXPECT_TRUE(ReadsBack(full, want));
}

TEST(NotebookRecordsTest, Members) {
  // The got text is computed while the table is being built, so an encoding failure is reported by
  // JSON() before the loop starts and without the row's name.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Zero rows show which members are written regardless of value, full rows the name and place of
  // the optional ones. An empty Versions list has no kOmitEmpty and so becomes null, not [] and
  // not absent; the false flags of the store status are likewise written out, since readers get
  // them in every status.
  const std::vector<Case> cases = {
      {"kernel zero", JSON(BioKernel{}),
       R"({"generation_id":"","session_id":"","runtime_owner_id":"","language":"","state":""})"},
      {"kernel full",
       JSON(BioKernel{.GenerationID = "g",
                      .SessionID = "s",
                      .RuntimeOwnerID = "o",
                      .Language = "r",
                      .PID = 42,
                      .State = "ended",
                      .StartedAt = 1,
                      .EndReason = "idle"}),
       R"({"generation_id":"g","session_id":"s","runtime_owner_id":"o","language":"r",)"
       R"("pid":42,"state":"ended","started_at":1,"end_reason":"idle"})"},
      {"variable zero", JSON(BioVariable{}), R"({"name":"","type":""})"},
      {"variable full",
       JSON(BioVariable{.Name = "df", .Type = "DataFrame", .Preview = "a b", .Truncated = true}),
       R"({"name":"df","type":"DataFrame","preview":"a b","truncated":true})"},
      {"version zero", JSON(BioArtifactVersion{}),
       R"({"version_id":"","artifact_id":"","version_ordinal":0,"logical_path":"",)"
       R"("filename":"","sha256":"","size_bytes":0,"source_kind":"","created_at":0})"},
      {"version full", JSON(FullVersion()),
       R"({"version_id":"v1","artifact_id":"a1","version_ordinal":1,)"
       R"("logical_path":"out/plot.png","filename":"plot.png","sha256":"ab","size_bytes":10,)"
       R"("mime_type":"image/png","source_kind":"cell","source":{"attempt":2,"cell":"c1"},)"
       R"("producing_cell_id":"c1","producing_attempt_id":"at","producing_generation_id":"g",)"
       R"("compute_job_id":"j","environment_id":"e","environment":{"python":{"v":"3.12"}},)"
       R"("produced_by_failed_attempt":true,"created_at":5})"},
      {"artifact zero", JSON(BioArtifact{}),
       R"({"artifact_id":"","session_id":"","logical_path":"","current_version_id":"",)"
       R"("created_at":0,"versions":null})"},
      {"artifact full",
       JSON(BioArtifact{.ArtifactID = "a",
                        .SessionID = "s",
                        .ProjectID = "p",
                        .LogicalPath = "l",
                        .CurrentVersionID = "v",
                        .CreatedAt = 1,
                        .Versions = {BioArtifactVersion{.VersionID = "v"}}}),
       R"({"artifact_id":"a","session_id":"s","project_id":"p","logical_path":"l",)"
       R"("current_version_id":"v","created_at":1,"versions":[{"version_id":"v",)"
       R"("artifact_id":"","version_ordinal":0,"logical_path":"","filename":"","sha256":"",)"
       R"("size_bytes":0,"source_kind":"","created_at":0}]})"},
      {"provenance node", JSON(BioProvenanceNode{.ID = "n", .Type = "cell", .Label = "L"}),
       R"({"id":"n","type":"cell","label":"L"})"},
      {"provenance node metadata",
       JSON(BioProvenanceNode{.Metadata = {{"k", json::RawMessage("[true]")}}}),
       R"({"id":"","type":"","label":"","metadata":{"k":[true]}})"},
      {"provenance edge zero", JSON(BioProvenanceEdge{}),
       R"({"from":"","to":"","type":"","coverage":""})"},
      {"provenance edge full",
       JSON(BioProvenanceEdge{
           .From = "a", .To = "b", .Type = "produced", .Source = "trace", .Coverage = "full"}),
       R"({"from":"a","to":"b","type":"produced","source":"trace","coverage":"full"})"},
      {"store zero", JSON(BioStoreStatus{}),
       R"({"status":"","version":0,"wal":false,"foreign_keys":false,"busy_timeout_ms":0,)"
       R"("cas_ready":false})"},
      {"store full",
       JSON(BioStoreStatus{.Status = "ok",
                           .Path = "/d/ledger.db",
                           .Version = 3,
                           .WAL = true,
                           .ForeignKeys = true,
                           .BusyTimeoutMS = 5000,
                           .CASReady = true,
                           .Error = "e"}),
       R"({"status":"ok","path":"/d/ledger.db","version":3,"wal":true,"foreign_keys":true,)"
       R"("busy_timeout_ms":5000,"cas_ready":true,"error":"e"})"},
      {"runtime zero", JSON(BioRuntimeStatus{}),
       R"({"status":"","python":false,"r":false,"worker_protocol":0,"sandbox":""})"},
      {"runtime full",
       JSON(BioRuntimeStatus{.Status = "ready",
                             .Python = true,
                             .PythonVersion = "3.12",
                             .R = true,
                             .RVersion = "4.4",
                             .WorkerProtocol = 2,
                             .WorkerDigest = "wd",
                             .RuntimeBundle = "rb",
                             .Sandbox = "none",
                             .Message = "m"}),
       R"({"status":"ready","python":true,"python_version":"3.12","r":true,"r_version":"4.4",)"
       R"("worker_protocol":2,"worker_digest":"wd","runtime_bundle":"rb","sandbox":"none",)"
       R"("message":"m"})"},
      {"mcp status", JSON(BioMCPStatus{.Resources = true}),
       R"({"structured_results":false,"resources":true})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all differing rows, each by
  // its name.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(NotebookRecordsTest, ArbitraryValuesReadBackByteForByte) {
  // The same text as the "version full" row above, here used as input to the decoder.
  const std::string data =
      R"({"version_id":"v1","artifact_id":"a1","version_ordinal":1,)"
      R"("logical_path":"out/plot.png","filename":"plot.png","sha256":"ab","size_bytes":10,)"
      R"("mime_type":"image/png","source_kind":"cell","source":{"attempt":2,"cell":"c1"},)"
      R"("producing_cell_id":"c1","producing_attempt_id":"at","producing_generation_id":"g",)"
      R"("compute_job_id":"j","environment_id":"e","environment":{"python":{"v":"3.12"}},)"
      R"("produced_by_failed_attempt":true,"created_at":5})";
  EXPECT_TRUE(ReadsBack(FullVersion(), data));
  BioArtifactVersion v;
  // Only "source" is given and the other members keep their defaults. ASSERT stops the test on a
  // decoding error, because at() below would throw on a missing key.
  ASSERT_FALSE(json::Unmarshal(R"({"source":{"n":1.50,"list":[1, 2]}})", &v));
  // The number keeps its trailing zero because its bytes are stored unparsed; passing through a
  // double would turn 1.50 into 1.5.
  EXPECT_EQ(v.Source.at("n").bytes, "1.50");
  // Writing the map drops the blank inside [1, 2] but leaves 1.50 alone, and "list" comes before
  // "n" by key order although the input had them the other way round.
  EXPECT_EQ(JSON(v.Source), R"({"list":[1,2],"n":1.50})");
}

}  // namespace
}  // namespace quelt::protocol
