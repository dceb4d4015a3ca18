// Voice sessions of the web console: whether dictation is offered, and the opening and closing
// of a speech-broker session on behalf of the signed-in web user. The server sends the user's
// account-service token to the broker itself; the browser only ever gets the broker's grant.
//
// Voice is a web-mode feature. What web mode supplies (the origin check, the web login, the web
// store's account-service logins, the client's address) comes in through webVoiceOptions, so the
// exchange runs the same over fakes in tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/result.h"
#include "base/time.h"
#include "net/http_client.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

// The stored account-service login of a web user.
struct halvikAILogin {
  std::string UserID;
  std::string UserName;
  std::string Token;
};

// The web store's account-service logins.
class voiceLoginStore {
 public:
  virtual ~voiceLoginStore() = default;
  virtual Result<halvikAILogin> GetHalvikAILogin(const Context& ctx, std::string_view user_id) = 0;
};

struct webVoiceOptions {
  bool web = false;
  // The account API base used when QUELT_HALVIKAI_API_BASE is blank.
  std::string default_api_base;
  // Whether the request's Origin header is one the server accepts.
  std::function<bool(const net::Request&)> origin_allowed;
  // The signed-in web user's id; none once the check has answered the request.
  std::function<std::optional<std::string>(net::ResponseWriter&, net::Request&)> require_session;
  std::shared_ptr<voiceLoginStore> logins;
  // The client's address as the server determines it.
  std::function<std::string(const net::Request&)> client_ip;
  EnvLookup env = LookupEnv;
  // The CA file of the broker client; empty: the system's store.
  std::string ca_file;
  const Clock* clock = nullptr;  // the real clock when unset
};

class webVoiceSessions {
 public:
  explicit webVoiceSessions(webVoiceOptions options);
  // GET, POST and DELETE of the session route.
  void Serve(net::ResponseWriter& w, net::Request& r);

 private:
  // The broker's answer to an availability probe, kept 30 s per broker URL (false too); one
  // probe at a time.
  bool available(const Context& ctx, const std::string& url);
  bool brokerAvailable(const Context& ctx, const std::string& url);

  webVoiceOptions options_;
  const Clock* clock_;
  std::shared_ptr<net::HTTPClient> client_;
  Chan<bool> gate_{1};
  // Guarded by gate_.
  std::string broker_;
  Time checkedAt_;
  bool checked_ = false;
  bool enabled_ = false;
};

}  // namespace quelt::appserver
