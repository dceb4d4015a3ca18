// FakeResearchService: the account's research service on 127.0.0.1, for the research and image
// tools. Point QUELT_RESEARCH_BASE at Base().
//
//   POST <base>/call                      the tool call envelope; per tool a queue of scripted
//                                         answers (the last one repeats); get_tool_task_result
//                                         answers from the scripted task states
//   POST <root>/ppt/templates/get_upload_url  the upload URL (by default a PUT URL of this
//                                         server with a signature query and a public URL)
//   PUT  /objects/<name>                  the PUT sink (records headers and bytes; 200)
//   GET  <root>/ppt/templates/list        the template catalogue, paged by limit and offset
//
// Every request is recorded with its headers and body, so tests compare bytes.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testutil/http_test_server.h"

namespace quelt::testutil {

class FakeResearchService {
 public:
  static constexpr std::string_view kRoot = "/v1/research";

  ~FakeResearchService();
  FakeResearchService(const FakeResearchService&) = delete;
  FakeResearchService& operator=(const FakeResearchService&) = delete;

  // "http://127.0.0.1:<port>/v1/research/tools".
  std::string Base() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;

  // Queues answers of tool's calls; the last one repeats.
  void ScriptCall(std::string tool, ResponseScript script);
  // A success envelope {"code":200,"message":"ok","data":{"tool_name":..,"cost":cost,
  // "result":result}}.
  static ResponseScript Success(std::string_view tool, std::string_view result, int cost = 1);
  // An envelope of the given HTTP status, business code, message and raw data ("" leaves data
  // out).
  static ResponseScript Envelope(int status, int code, std::string_view message,
                                 std::string_view data = "");
  // The results get_tool_task_result gives for task id, one per poll (the last one repeats).
  void ScriptTask(std::string id, std::vector<std::string> results);

  // Replaces the default upload-URL answer.
  void ScriptUploadURL(ResponseScript script);
  // The PUT URL and public URL the default upload-URL answer gives for an upload file name.
  std::string PutURL(std::string_view file_name) const;
  std::string PublicURL(std::string_view file_name) const;

  // The catalogue the list endpoint pages over: raw JSON template objects.
  void SetTemplates(std::vector<std::string> templates);
  // Answers every list request with script instead.
  void ScriptTemplates(ResponseScript script);

  std::vector<RecordedRequest> Requests() const;
  // Requests whose path is path (or, ending in "*", begins with its prefix).
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  HTTPTestServer& server() { return *server_; }

  // Use StartFakeResearchService.
  explicit FakeResearchService(std::unique_ptr<HTTPTestServer> server);

 private:
  ResponseScript OnCall(const RecordedRequest& req);
  ResponseScript OnUploadURL(const RecordedRequest& req);
  ResponseScript OnList(const RecordedRequest& req);

  std::unique_ptr<HTTPTestServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<ResponseScript>> calls_;
  std::map<std::string, std::deque<std::string>> tasks_;
  std::optional<ResponseScript> upload_;
  std::vector<std::string> templates_;
  std::optional<ResponseScript> list_;
};

Result<std::unique_ptr<FakeResearchService>> StartFakeResearchService();

}  // namespace quelt::testutil
