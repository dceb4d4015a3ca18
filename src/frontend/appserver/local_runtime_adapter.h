// The runtime adapters through which routes reach this computer's workspaces, artifacts and
// background tasks. localHTTPRuntimeAdapter is the one local record; the server installs it at
// construction outside web mode.
#pragma once

#include <string>

#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

class Server;

class backgroundHTTPRuntimeAdapter {
 public:
  virtual ~backgroundHTTPRuntimeAdapter() = default;
  virtual void Detail(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Events(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void List(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Renew(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Stdin(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Stop(net::ResponseWriter& w, net::Request& r) = 0;
  virtual void Stream(net::ResponseWriter& w, net::Request& r) = 0;
};

// A conversation's workspace folder listing.
class workspaceHTTPRuntimeAdapter {
 public:
  virtual ~workspaceHTTPRuntimeAdapter() = default;
  virtual void ListFiles(net::ResponseWriter& w, net::Request& r,
                         const std::string& session_id) = 0;
};

// A conversation's workspace files, served one by one or downloaded.
class artifactHTTPRuntimeAdapter {
 public:
  virtual ~artifactHTTPRuntimeAdapter() = default;
  virtual void ServeWorkspaceArtifact(net::ResponseWriter& w, net::Request& r,
                                      const std::string& session_id, const std::string& path,
                                      bool download) = 0;
};

struct localHTTPRuntimeAdapter final : backgroundHTTPRuntimeAdapter,
                                       workspaceHTTPRuntimeAdapter,
                                       artifactHTTPRuntimeAdapter {
  explicit localHTTPRuntimeAdapter(Server* s) : server(s) {}
  Server* server;

  void Detail(net::ResponseWriter& w, net::Request& r) override;
  void Events(net::ResponseWriter& w, net::Request& r) override;
  void List(net::ResponseWriter& w, net::Request& r) override;
  void Renew(net::ResponseWriter& w, net::Request& r) override;
  void Stdin(net::ResponseWriter& w, net::Request& r) override;
  void Stop(net::ResponseWriter& w, net::Request& r) override;
  void Stream(net::ResponseWriter& w, net::Request& r) override;
  // workspace_routes.cpp
  void ListFiles(net::ResponseWriter& w, net::Request& r, const std::string& session_id) override;
  void ServeWorkspaceArtifact(net::ResponseWriter& w, net::Request& r,
                              const std::string& session_id, const std::string& path,
                              bool download) override;
};

// The tail length of a detail request: tail_bytes as a decimal integer; 65536 when missing, not
// a number, zero or negative.
int64_t backgroundLogTailBytes(const net::Request& r);

}  // namespace quelt::appserver
