// HTTPTransport: something that sends one request and returns the response head; the body then
// streams through the response. Clients that may be carried by another network layer (the
// official network of desktop mode, a guard that checks URLs first) hold a transport rather
// than an HTTPClient, so such layers wrap one another.
#pragma once

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "net/http_client.h"

namespace quelt::net {

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual Result<std::unique_ptr<HTTPResponse>> RoundTrip(const Context& ctx, HTTPRequest req) = 0;
};

// An HTTPClient as a transport.
class ClientTransport final : public HTTPTransport {
 public:
  explicit ClientTransport(std::shared_ptr<HTTPClient> client) : client_(std::move(client)) {}
  Result<std::unique_ptr<HTTPResponse>> RoundTrip(const Context& ctx, HTTPRequest req) override {
    return client_->Do(ctx, std::move(req));
  }
  const std::shared_ptr<HTTPClient>& client() const { return client_; }

 private:
  std::shared_ptr<HTTPClient> client_;
};

}  // namespace quelt::net
