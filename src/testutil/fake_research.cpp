/*
 * Plays the research service over a local HTTP test server, answering from state that the test
 * scripts beforehand. The constructor binds the routes to member handlers, which run on the
 * server's connection tasks while the test thread calls the Script and Set methods, so one mutex
 * guards the scripted state. A handler looks for a scripted answer first and otherwise builds a
 * default success. Raw JSON given by a test is spliced in as text rather than parsed, so its bytes
 * reach the client unchanged.
 */
#include "testutil/fake_research.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/url.h"

namespace quelt::testutil {
namespace {

ResponseScript jsonAnswer(int status, std::string body) {
  ResponseScript s(status);
  s.SetHeader("Content-Type", "application/json");
  s.Body(std::move(body));
  return s;
}

std::string toolOf(const RecordedRequest& req) {
  json::Value body;
  // Unmarshal gives an error that is true on failure. Malformed JSON, a body that is not an object
  // and a missing or non-string name all give "", so the call ends up at the default answer unless
  // "" itself was scripted.
  if (json::Unmarshal(req.body, &body) || !body.is_object()) return "";
  auto it = body.find("tool_name");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string taskOf(const RecordedRequest& req) {
  json::Value body;
  if (json::Unmarshal(req.body, &body) || !body.is_object()) return "";
  // On a non-const object, operator[] adds a null for a missing key, and the is_object check below
  // then turns that into "".
  const json::Value& args = body["arguments"];
  if (!args.is_object() || !args.contains("task_id") || !args["task_id"].is_string()) return "";
  return args["task_id"].get<std::string>();
}

// The front of a queue; the last element stays.
template <class T>
T takeFront(std::deque<T>& q) {
  // Needs a non-empty queue, which the callers check under the lock. With "a" and "b" queued, the
  // calls give "a", "b", "b" and so on.
  T v = q.front();
  if (q.size() > 1) q.pop_front();
  return v;
}

}  // namespace

FakeResearchService::FakeResearchService(std::unique_ptr<HTTPTestServer> server)
    : server_(std::move(server)) {
  const std::string root(kRoot);
  server_->HandleFunc("POST", root + "/tools/call",
                      [this](const RecordedRequest& r) { return OnCall(r); });
  server_->HandleFunc("POST", root + "/ppt/templates/get_upload_url",
                      [this](const RecordedRequest& r) { return OnUploadURL(r); });
  server_->HandleFunc("GET", root + "/ppt/templates/list",
                      [this](const RecordedRequest& r) { return OnList(r); });
  // The wildcard path accepts an upload to whatever URL the upload answer handed out; the bytes
  // can be read back from the recorded requests.
  server_->Handle("PUT", "*", ResponseScript(200));
}

// Handlers hold this and use the mutex and maps, which are declared after server_ and so destroyed
// before it. Stopping here ends the handlers while those members still exist.
FakeResearchService::~FakeResearchService() { server_->Stop(); }

std::string FakeResearchService::Origin() const { return server_->URL(); }
std::string FakeResearchService::Base() const {
  return server_->URL() + std::string(kRoot) + "/tools";
}

ResponseScript FakeResearchService::Success(std::string_view tool, std::string_view result,
                                            int cost) {
  json::Value data = {{"tool_name", std::string(tool)}, {"cost", cost}};
  std::string data_text = json::Marshal(data).value_or("{}");
  // Drops the closing brace so that the raw result can be added as a last member. For example
  // {"cost":1} becomes {"cost":1,"result":"ok"}.
  data_text.pop_back();
  data_text += ",\"result\":" + std::string(result) + "}";
  return jsonAnswer(200, "{\"code\":200,\"message\":\"ok\",\"data\":" + data_text + "}");
}

ResponseScript FakeResearchService::Envelope(int status, int code, std::string_view message,
                                             std::string_view data) {
  json::Value env = {{"code", code}, {"message", std::string(message)}};
  std::string text = json::Marshal(env).value_or("{}");
  if (!data.empty()) {
    text.pop_back();
    text += ",\"data\":" + std::string(data) + "}";
  }
  return jsonAnswer(status, std::move(text));
}

void FakeResearchService::ScriptCall(std::string tool, ResponseScript script) {
  std::lock_guard lock(mu_);
  calls_[std::move(tool)].push_back(std::move(script));
}

void FakeResearchService::ScriptTask(std::string id, std::vector<std::string> results) {
  std::lock_guard lock(mu_);
  // A second call for the same id appends to the queue, behind the element that would otherwise
  // keep repeating.
  auto& q = tasks_[std::move(id)];
  for (std::string& r : results) q.push_back(std::move(r));
}

void FakeResearchService::ScriptUploadURL(ResponseScript script) {
  std::lock_guard lock(mu_);
  upload_ = std::move(script);
}

std::string FakeResearchService::PutURL(std::string_view file_name) const {
  return server_->URL() + "/objects/" + std::string(file_name) + "?X-Amz-Signature=abc";
}
std::string FakeResearchService::PublicURL(std::string_view file_name) const {
  return server_->URL() + "/public/" + std::string(file_name);
}

void FakeResearchService::SetTemplates(std::vector<std::string> templates) {
  std::lock_guard lock(mu_);
  templates_ = std::move(templates);
  // Drops a scripted list answer, so that the new catalogue is what the next list request sees.
  list_.reset();
}

void FakeResearchService::ScriptTemplates(ResponseScript script) {
  std::lock_guard lock(mu_);
  list_ = std::move(script);
}

ResponseScript FakeResearchService::OnCall(const RecordedRequest& req) {
  const std::string tool = toolOf(req);
  std::lock_guard lock(mu_);
  if (tool == "get_tool_task_result") {
    // A task id with no scripted results falls through to the queue of ordinary calls, so polls
    // can also be scripted through ScriptCall. Task results report cost 0.
    auto it = tasks_.find(taskOf(req));
    if (it != tasks_.end() && !it->second.empty()) {
      return Success(tool, takeFront(it->second), 0);
    }
  }
  auto it = calls_.find(tool);
  if (it == calls_.end() || it->second.empty()) return Success(tool, "\"ok\"");
  return takeFront(it->second);
}

ResponseScript FakeResearchService::OnUploadURL(const RecordedRequest& req) {
  {
    std::lock_guard lock(mu_);
    // The scripted answer is copied, not consumed, so it serves later requests as well.
    if (upload_) return *upload_;
  }
  Result<url::Values> q = url::ParseQuery(req.query);
  // The default URLs are built from the requested file name, with PutURL and PublicURL giving a
  // test the same strings to compare against.
  const std::string name = q.ok() ? q->Get("file_name") : "";
  json::Value data = {{"upload_url", PutURL(name)}, {"image_url", PublicURL(name)}};
  json::Value env = {{"code", 200}, {"message", "ok"}, {"data", data}};
  return jsonAnswer(200, json::Marshal(env).value_or("{}"));
}

ResponseScript FakeResearchService::OnList(const RecordedRequest& req) {
  Result<url::Values> q = url::ParseQuery(req.query);
  // The leading "0" keeps stoul from throwing on a missing or non-numeric value: "" reads as 0 and
  // "20" as "020", which is 20 in base 10. A missing limit therefore gives an empty page.
  const size_t limit = q.ok() ? std::stoul("0" + q->Get("limit")) : 0;
  const size_t offset = q.ok() ? std::stoul("0" + q->Get("offset")) : 0;
  std::lock_guard lock(mu_);
  if (list_) return *list_;
  std::string body = "{\"success\":true,\"templates\":[";
  // With five templates, offset 2 and limit 2, this writes elements 2 and 3. An offset past the
  // end writes none.
  for (size_t i = offset; i < templates_.size() && i < offset + limit; ++i) {
    if (i > offset) body += ",";
    body += templates_[i];
  }
  body += "]}";
  return jsonAnswer(200, std::move(body));
}

std::vector<RecordedRequest> FakeResearchService::Requests() const { return server_->Requests(); }

std::vector<RecordedRequest> FakeResearchService::RequestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  const bool prefix = path.ends_with("*");
  std::string_view want = prefix ? path.substr(0, path.size() - 1) : path;
  for (RecordedRequest& r : server_->Requests()) {
    if (prefix ? std::string_view(r.path).starts_with(want) : r.path == want) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::unique_ptr<FakeResearchService>> StartFakeResearchService() {
  Result<std::unique_ptr<HTTPTestServer>> server = NewHTTPTestServer();
  if (!server.ok()) return server.err();
  return std::make_unique<FakeResearchService>(*std::move(server));
}

}  // namespace quelt::testutil
