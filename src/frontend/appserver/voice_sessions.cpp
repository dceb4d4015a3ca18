/*
 * Answers the browser's voice-session requests and makes the matching calls to a speech broker
 * with the user's stored token. GET reports whether voice is offered, from a probe result kept for
 * a short time. Opening and closing pass a fixed row of checks (broker URL, origin, login, body)
 * before the broker is called, and opening also consults an allow list. The broker's answer is
 * reduced to a rebuilt grant, an empty 204 or a short plain error. The probe result is shared
 * between requests, and a one-slot channel serves as its lock.
 */
#include "frontend/appserver/voice_sessions.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "asrrelay/allow.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "frontend/appserver/reply.h"

namespace quelt::appserver {
namespace {

constexpr std::chrono::seconds kBrokerExchangeLimit{12};
// Tighter than the client's 12 seconds, since a GET from the browser waits for the probe.
constexpr std::chrono::seconds kProbeLimit{3};
constexpr std::chrono::seconds kProbeKept{30};
// Bounds both the browser's request body and the broker's answer to a probe.
constexpr int64_t kClientBodyLimit = 1024;
constexpr int64_t kGrantLimit = 32768;

void writePlain(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").IgnoreError();
}

struct relayEndpoint {
  std::string Endpoint;
  int64_t Port = 0;
  std::optional<int64_t> RouteIndex;
  std::vector<std::string> CertHashes;
};
QUELT_JSON_RECORD(relayEndpoint, (Endpoint, "endpoint"), (Port, "port"),
                  (RouteIndex, "route_index", kOmitEmpty), (CertHashes, "certHashes", kOmitEmpty));

struct grantExtraInfo {
  std::string WorkspaceIDHash;
};
QUELT_JSON_RECORD(grantExtraInfo, (WorkspaceIDHash, "workspaceIdHash", kOmitEmpty));

// The broker's grant with exactly the keys the browser gets.
struct webVoiceGrant {
  std::string LeaseID;
  std::string ConnectionID;
  std::string Sid;
  std::string SignedSid;
  std::string AoqTokenForClient;
  std::string ClientRelayCertFingerprint;
  std::string WtBaseURL;
  int64_t SidExpiresInSecs = 0;
  int64_t MaxRecordingSeconds = 0;
  std::vector<relayEndpoint> ClientRelayEndpoints;
  grantExtraInfo ExtraInfo;
};
// maxRecordingSeconds and extraInfo lack kOmitEmpty, so they are written even when the broker sent
// neither, as 0 and {}. Broker keys not listed here are lost when the grant is decoded and written
// again.
QUELT_JSON_RECORD(webVoiceGrant, (LeaseID, "leaseId"), (ConnectionID, "connectionId", kOmitEmpty),
                  (Sid, "sid", kOmitEmpty), (SignedSid, "signedSid", kOmitEmpty),
                  (AoqTokenForClient, "aoqTokenForClient", kOmitEmpty),
                  (ClientRelayCertFingerprint, "clientRelayCertFingerprint", kOmitEmpty),
                  (WtBaseURL, "wtBaseUrl", kOmitEmpty),
                  (SidExpiresInSecs, "sidExpiresInSecs", kOmitEmpty),
                  (MaxRecordingSeconds, "maxRecordingSeconds"),
                  (ClientRelayEndpoints, "clientRelayEndpoints", kOmitEmpty),
                  (ExtraInfo, "extraInfo"));

// The one UUID key of a client body: none when the key is absent, an error when the body is no
// single object of that key or the UUID is not a non-zero one.
Result<std::optional<std::string>> clientUUID(std::string_view body, const std::string& key) {
  // Text after the object, as in "{...} {}", fails here.
  Result<json::Value> doc = json::DecodeDocument(body, 8);
  if (!doc.ok()) return doc.err();
  if (!doc->is_object()) return NewError("not an object");
  // One foreign key refuses the whole body, even beside a valid UUID. An empty object passes the
  // loop and yields none.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it.key() != key) return NewError("unknown key");
  }
  auto it = doc->find(key);
  if (it == doc->end()) return std::optional<std::string>();
  if (!it->is_string()) return NewError("not a string");
  Result<UUID> id = ParseUUID(it->get<std::string>());
  if (!id.ok()) return id.err();
  if (id->IsNil()) return NewError("nil UUID");
  // Returns the parsed UUID written out again, so the broker never receives the client's own
  // spelling.
  return std::optional<std::string>(id->String());
}

// False for empty or unparsable text and for private ranges such as 10.1.2.3. The caller then
// leaves the address out and carries on.
bool publicClientAddress(std::string_view address) {
  std::optional<IP> ip = ParseIP(address);
  return ip && ip->IsGlobalUnicast() && !ip->IsPrivate();
}

}  // namespace

// clock_ is read from options_ after the move, which works because options_ is declared first and
// so initialised first. The clock is not owned and must outlive this object.
webVoiceSessions::webVoiceSessions(webVoiceOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &RealClock()) {
  net::ClientOptions client;
  client.timeout = kBrokerExchangeLimit;
  // A redirect comes back as a plain answer and ends as 502, so the bearer token is not carried to
  // another location.
  client.max_redirects = 0;
  client.ca_file = options_.ca_file;
  client_ = net::NewHTTPClient(client);
}

bool webVoiceSessions::brokerAvailable(const Context& ctx, const std::string& url) {
  auto [probe, cancel] = WithTimeout(ctx, kProbeLimit);
  net::HTTPRequest req;
  req.method = "GET";
  req.url = url;
  req.max_body_bytes = kClientBodyLimit;
  Result<std::unique_ptr<net::HTTPResponse>> answer = client_->Do(probe, std::move(req));
  bool enabled = false;
  if (answer.ok() && (*answer)->status == 200) {
    Result<std::string> body = (*answer)->ReadAll(probe);
    json::Value doc;
    if (body.ok() && !json::Unmarshal(*body, &doc) && doc.is_object()) {
      auto it = doc.find("enabled");
      // Only a JSON true enables voice; the text "true", the number 1 or a missing key leaves it
      // off.
      enabled = it != doc.end() && it->is_boolean() && it->get<bool>();
    }
  }
  cancel();
  return enabled;
}

bool webVoiceSessions::available(const Context& ctx, const std::string& url) {
  // Sending into the one-slot channel takes the lock. A caller whose context ends while waiting
  // gets false and leaves the kept result untouched.
  if (gate_.Send(ctx, true)) return false;
  // Takes the value out again on every return below. It is declared after the send succeeded, so a
  // failed wait never frees another caller's slot.
  struct releaser {
    Chan<bool>& gate;
    ~releaser() { gate.TryRecv(); }
  } release{gate_};
  const Time now = clock_->Now();
  // At 29 seconds the kept answer is used; at exactly 30, or for another URL, the broker is asked
  // again.
  if (checked_ && broker_ == url && now.Sub(checkedAt_) < kProbeKept) return enabled_;
  // The result is kept for later callers, so a browser that disconnects must not turn it into a
  // stored false. The 3-second limit still ends the probe.
  const bool enabled = brokerAvailable(WithoutCancel(ctx), url);
  broker_ = url;
  // Read again after the probe, so the 30 seconds count from the answer.
  checkedAt_ = clock_->Now();
  checked_ = true;
  enabled_ = enabled;
  return enabled;
}

void webVoiceSessions::Serve(net::ResponseWriter& w, net::Request& r) {
  w.Header().Set("Cache-Control", "no-store");
  auto setting = [&](std::string_view key) {
    return std::string(TrimSpace(options_.env(key).value_or("")));
  };
  std::string base = setting("QUELT_HALVIKAI_API_BASE");
  if (base.empty()) base = options_.default_api_base;
  std::optional<std::string> url;
  // Without web mode the URL stays unset: GET then reports false without a probe, and other
  // requests get 404.
  if (options_.web) url = asrrelay::BrokerSessionURL(base, setting("QUELT_ASR_BROKER_URL"));
  if (r.Method() == "GET") {
    const bool enabled = url && available(r.Context(), *url);
    return writeJSON(w, 200, json::Value{{"enabled", enabled}});
  }
  if (!url) return writePlain(w, 404, "voice unavailable");
  const bool post = r.Method() == "POST";
  const std::string origin = r.Header().Get("Origin");
  // A missing origin check refuses the request just as a missing header does.
  if (origin.empty() || !options_.origin_allowed || !options_.origin_allowed(r)) {
    return writePlain(w, 403, "origin not allowed");
  }
  if (!options_.require_session) return writePlain(w, 401, "login required");
  std::optional<std::string> user = options_.require_session(w, r);
  // require_session has already written the response here, so nothing more may be sent.
  if (!user) return;
  Result<halvikAILogin> login = options_.logins
                                    ? options_.logins->GetHalvikAILogin(r.Context(), *user)
                                    : Result<halvikAILogin>(NewError("no web store"));
  if (!login.ok() || TrimSpace(login->Token).empty() || TrimSpace(login->UserName).empty()) {
    return writePlain(w, 401, "login required");
  }
  const std::string username(TrimSpace(login->UserName));
  if (post) {
    const std::string allowed = setting("QUELT_ASR_ALLOWED_USERS");
    // Applies to opening alone, so a user taken off the list can still close a session. A blank
    // setting admits everyone.
    if (!allowed.empty() && !asrrelay::AccountAllowed(allowed, username)) {
      return writePlain(w, 403, "voice unavailable");
    }
  }
  json::Value out{{"username", username}};
  // Must precede the reads below, which it bounds.
  r.SetBodyLimit(kClientBodyLimit);
  if (!post) {
    Result<std::string> body = r.ReadAll(r.Context());
    Result<std::optional<std::string>> lease =
        body.ok() ? clientUUID(*body, "leaseId") : Result<std::optional<std::string>>(body.err());
    // Closing needs a lease ID, while the connection ID of an opening is optional.
    if (!lease.ok() || !*lease) return writePlain(w, 400, "invalid voice session ID");
    out["leaseId"] = **lease;
  } else {
    if (r.ContentLength() != 0) {
      Result<std::string> body = r.ReadAll(r.Context());
      Result<std::optional<std::string>> conn =
          body.ok() ? clientUUID(*body, "connectionId")
                    : Result<std::optional<std::string>>(body.err());
      if (!conn.ok()) return writePlain(w, 400, "invalid voice connection ID");
      if (*conn) out["connectionId"] = **conn;
    }
    out["transport"] = "webtransport";
    const std::string ip = options_.client_ip ? options_.client_ip(r) : std::string();
    if (publicClientAddress(ip)) out["clientIp"] = ip;
  }
  net::HTTPRequest req;
  req.method = post ? "POST" : "DELETE";
  req.url = *url;
  req.body = out.dump();
  req.header.Set("Authorization", "Bearer " + std::string(TrimSpace(login->Token)));
  req.header.Set("Content-Type", "application/json");
  req.max_body_bytes = kGrantLimit;
  Result<std::unique_ptr<net::HTTPResponse>> answer = client_->Do(r.Context(), std::move(req));
  if (!answer.ok()) return writePlain(w, 502, "voice unavailable");
  const int status = (*answer)->status;
  if (!post && status == 204) {
    w.WriteHeader(204);
    return;
  }
  if (post && status == 200) {
    Result<std::string> body = (*answer)->ReadAll(r.Context());
    webVoiceGrant grant;
    // Starts as an error, so a failed read, a failed decode and a bad UUID all end in the one
    // check below.
    Result<UUID> lease = NewError("no lease");
    if (body.ok() && !json::Unmarshal(*body, &grant)) lease = ParseUUID(grant.LeaseID);
    if (!lease.ok() || lease->IsNil()) return writePlain(w, 502, "invalid voice session");
    grant.LeaseID = lease->String();
    return writeJSON(w, 200, grant);
  }
  // These refusals keep the broker's status but get a fixed text; its own body is not passed on.
  // Any other status, such as 500, falls through to 502.
  for (int s : {401, 403, 404, 409, 429}) {
    if (status == s) return writePlain(w, status, "voice session unavailable");
  }
  writePlain(w, 502, "voice unavailable");
}

}  // namespace quelt::appserver
