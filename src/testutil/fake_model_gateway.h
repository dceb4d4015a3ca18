// FakeModelGateway: the maker's model gateway on 127.0.0.1 as far as the model catalogue sees
// it. GET "/v1/quelt/models" takes the next queued answer (the last one repeats): a plain or
// gzip body, a body in an encoding no client supports, a redirect, an error status with
// Retry-After, a slow answer, or any scripted answer. Its origin is an "http" loopback origin, so
// clients under test run in their test mode that accepts one.
//
// Also builds catalogue documents: a valid model entry of either protocol, a document around
// entries, and a document of a given size whose request schemas sit at the validation limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testutil/http_test_server.h"

namespace quelt::testutil {

class FakeModelGateway {
 public:
  static constexpr std::string_view kCatalogPath = "/v1/quelt/models";

  ~FakeModelGateway();
  FakeModelGateway(const FakeModelGateway&) = delete;
  FakeModelGateway& operator=(const FakeModelGateway&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Origin() const;

  void ServeCatalog(std::string body);
  void ServeGzip(std::string body);
  // A 200 answer whose Content-Encoding is encoding; the body is sent as it is.
  void ServeEncoding(std::string encoding, std::string body);
  void ServeRedirect(std::string location, int status = 302);
  // An error answer; Retry-After only when retry_after is not empty.
  void ServeStatus(int status, std::string retry_after = "");
  // The body after a silence of delay.
  void ServeSlow(std::string body, std::chrono::nanoseconds delay);
  void Serve(ResponseScript script);

  // Catalogue requests read so far.
  std::vector<RecordedRequest> CatalogRequests() const;
  HTTPTestServer& server() { return *server_; }

  // Use StartFakeModelGateway.
  explicit FakeModelGateway(std::unique_ptr<HTTPTestServer> server);

 private:
  ResponseScript Next();

  std::unique_ptr<HTTPTestServer> server_;
  mutable std::mutex mu_;
  std::deque<ResponseScript> queue_;
  bool last_served_ = false;
};

Result<std::unique_ptr<FakeModelGateway>> StartFakeModelGateway();

// A valid catalogue model entry. protocol is "openai_chat_completions" or "anthropic_messages".
std::string CatalogModelJSON(std::string_view id,
                             std::string_view protocol = "openai_chat_completions");
// A valid catalogue document holding these entries.
std::string CatalogDocumentJSON(const std::vector<std::string>& models);
// A valid document of at least min_bytes (and a little more) whose models carry request schemas
// at the limits: as deep as the document's nesting allows and close to 10000 schema
// nodes each, with rules and
// reasoning levels that resolve against them.
std::string LimitCatalogDocument(size_t min_bytes);

}  // namespace quelt::testutil
