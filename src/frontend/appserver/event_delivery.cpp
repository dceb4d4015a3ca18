// Event delivery identity and tickets: the manager, the identities tickets and channels are bound
// to, the origin and mode gate of the event routes, the ticket route, relay binding and device
// revocation records.
#include "frontend/appserver/event_delivery.h"

#include <chrono>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/provider_store.h"
#include "fileops/fileops.h"
#include "frontend/appserver/middleware.h"
#include "frontend/appserver/origin.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

namespace {

// Decides who may use event delivery and as whom. A request passes the mode and origin gate, then
// gets an identity: a hash of the API token and account login, or in web mode of the user and
// session. The ticket route stores a short-lived ticket under that identity and the request's
// origin, and the channel handler later redeems it against the same two values. Tickets, the
// submission epoch and revocations live in one lazily made manager, guarded by its mutex. Relay
// binding compares the identity once more before it attaches the account's token to a context.
constexpr auto kEpochLifetime = std::chrono::minutes(30);
constexpr auto kTicketLifetime = std::chrono::seconds(30);
constexpr size_t kTicketBodyLimit = 1024;
constexpr std::string_view kNoAccountLogin = "请先登录 HalvikAI 账号";

struct ticketRequestBody {
  // Asks for the current submission epoch without a ticket being made.
  bool EpochOnly = false;
};
QUELT_JSON_RECORD(ticketRequestBody, (EpochOnly, "epoch_only", kOmitEmpty));

struct ticketReply {
  std::string Ticket;
  std::string SidecarInstanceID;
  std::string SubmissionEpoch;
  int64_t SubmissionEpochExpiresAt = 0;
};
QUELT_JSON_RECORD(ticketReply, (Ticket, "ticket"), (SidecarInstanceID, "sidecar_instance_id"),
                  (SubmissionEpoch, "submission_epoch"),
                  (SubmissionEpochExpiresAt, "submission_epoch_expires_at"));

void writeCode(net::ResponseWriter& w, int status, std::string_view code) {
  writeJSON(w, status, json::Value{{"code", code}});
}

// Tests only that a header credential is present; apiTokenAccepted compares its value.
bool hasHeaderCredential(const net::Request& r) {
  return !bearerToken(r.Header().Get("Authorization")).empty() ||
         !TrimSpace(r.Header().Get("X-Quelt-API-Token")).empty();
}

// The credential check of the request chain, repeated for the "file://" binding of a native
// client: a header or query token equal to the server's.
bool apiTokenAccepted(const net::Request& r, std::string_view api_token) {
  // The first non-empty source decides, in this order. A wrong bearer token is refused even when a
  // correct token stands in the query.
  std::string token = bearerToken(r.Header().Get("Authorization"));
  if (token.empty()) token = std::string(TrimSpace(r.Header().Get("X-Quelt-API-Token")));
  if (token.empty()) token = std::string(TrimSpace(r.Query().Get("quelt_api_token")));
  if (token.empty()) token = std::string(TrimSpace(r.Query().Get("api_token")));
  // An empty token is refused outright, so it cannot match an empty server token.
  return !token.empty() && ConstantTimeEqual(token, api_token);
}

// The first non-empty value of a cookie named name in the Cookie headers.
std::string cookieValue(const net::Request& r, std::string_view name) {
  for (const std::string& line : r.Header().Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      // Without a semicolon, substr takes the whole rest and rest becomes empty, which ends the
      // loop after this part.
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // One pair of surrounding quotes is removed. A value of just two quotes becomes empty, and
      // the search goes on to the next cookie of that name.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!value.empty()) return std::string(value);
    }
  }
  return "";
}

// The relay configuration of the desktop's account login.
struct remoteRelayConfig {
  std::string eventIdentity;
  std::string localDeviceID;
  std::string RelayURL;
  std::string APIBasePath;
  std::string Token;
};

// What bindEventRelay stores in a context: the identity it checked, together with the relay
// settings that belong to it.
struct eventRelayBinding {
  std::string identity;
  remoteRelayConfig config;
};
// Its address is the context key; the value is not used.
const char kEventRelayBindingKey = 0;

// The account login of the provider settings: the stored "halvikai" profile's when it has one.
std::optional<config::HalvikAIAuthConfig> accountLogin(const config::ProviderConfig& cfg) {
  std::optional<config::HalvikAIAuthConfig> login = cfg.HalvikAI;
  if (std::optional<config::ProviderConfig> profile = cfg.Profile("halvikai")) {
    if (profile->HalvikAI) login = profile->HalvikAI;
  }
  return login;
}

}  // namespace

eventFrame errorFrame(int status, std::string code, std::string message) {
  eventFrame f;
  f.Type = "error";
  f.Status = status;
  f.Code = std::move(code);
  f.Message = std::move(message);
  return f;
}

eventFrame backpressureGapFrame() {
  eventFrame f;
  f.Type = "gap";
  f.Status = 409;
  f.Code = "delivery_backpressure";
  f.Message = "Event delivery fell behind; resynchronize this subscription";
  return f;
}

bool validEventID(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  // Explicit ranges make the result independent of the locale, and bytes outside ASCII fail
  // whether char is signed or not.
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string randomDeliveryID() { return RandomHex(24); }

std::string eventObserverKey(std::string_view identity, std::string_view device_id) {
  std::string key(identity);
  // The separator keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise give the same
  // key.
  key.push_back('\0');
  key.append(device_id);
  return key;
}

void rotateEpochLocked(eventDeliveryManager& m, std::string_view identity, Time now) {
  // An epoch counts as expired at the exact instant of expiry. Use does not extend it: it lasts 30
  // minutes from its creation unless the identity changes first.
  if (!now.Before(m.epochExpires) || identity != m.epochIdentity) {
    m.epoch = randomDeliveryID();
    m.epochExpires = now.Add(kEpochLifetime);
  }
  m.epochIdentity = std::string(identity);
}

std::string eventIdentityFromAuth(std::string_view api_token,
                                  const std::optional<config::HalvikAIAuthConfig>& login) {
  std::string material(api_token);
  // A login adds its separators even when its fields are empty, so an API token "k" without a
  // login hashes one byte and with an empty login three.
  if (login) {
    material.push_back('\0');
    material += login->Token;
    material.push_back('\0');
    material += login->Username;
  }
  return Sha256Hex(material);
}

std::string hashCloudSessionToken(std::string_view token) { return Sha256Hex(token); }

// Each failure gives the same empty string: no store, no cookie, an unknown session or one without
// a user. Callers must treat it as no identity, not as a value to compare.
std::string webEventRequestIdentity(const net::Request* r, eventWebSessionStore* store,
                                    std::string_view cookie_name) {
  if (!r || !store) return "";
  std::string name = ValidCookieName(cookie_name) ? std::string(cookie_name) : "quelt_session";
  std::string token = cookieValue(*r, name);
  if (token.empty()) return "";
  std::string hash = hashCloudSessionToken(token);
  Result<webSessionRecord> session = store->GetWebSessionByTokenHash(hash);
  if (!session.ok() || session->UserID.empty()) return "";
  std::string material = session->UserID;
  material.push_back('\0');
  // With the session's hash included, two sessions of one user have different identities, and a
  // ticket from one does not open a channel for the other.
  material += hash;
  return "web:" + Sha256Hex(material);
}

std::shared_ptr<eventDeliveryManager> Server::deliveryManager() {
  // Concurrent first requests get the same manager. epochIdentity starts empty, so the first
  // ticket request, whose identity is not empty, replaces the epoch made here.
  std::call_once(eventDeliveryOnce_, [this] {
    auto m = std::make_shared<eventDeliveryManager>();
    // Derived from the background context, not from a request, because the manager outlives the
    // request that happens to create it.
    std::tie(m->ctx, m->cancel) = WithCancel(Background());
    m->instance = randomDeliveryID();
    m->epoch = randomDeliveryID();
    m->epochExpires = eventClock().Now().Add(kEpochLifetime);
    eventDelivery_ = std::move(m);
  });
  return eventDelivery_;
}

void Server::setEventWebSessionStore(std::shared_ptr<eventWebSessionStore> store) {
  cloudAuthStore_ = std::move(store);
}

std::string Server::eventIdentity() {
  if (!agent_) return eventIdentityFromAuth(apiToken_, std::nullopt);
  // The settings are loaded on each call, so a login or logout shows in the next identity. Open
  // channels compare it every second and close when it differs.
  Result<config::ProviderConfig> cfg = config::LoadDesktopProviderConfig(home_);
  if (!cfg.ok()) {
    // Nothing configured is no account login, not a settings failure.
    if (fileops::FileMissing(cfg.err())) return eventIdentityFromAuth(apiToken_, std::nullopt);
    // Not a hex digest, so it differs from any identity taken from readable settings; a channel
    // opened under one of those is closed at its next check.
    return "unavailable";
  }
  return eventIdentityFromAuth(apiToken_, accountLogin(*cfg));
}

std::string Server::eventRequestIdentity(const net::Request* r) {
  if (WebMode()) return webEventRequestIdentity(r, cloudAuthStore_.get(), webSessionCookieName_);
  return eventIdentity();
}

std::string Server::eventRequestOrigin(const net::Request& r) {
  std::string origin(TrimSpace(r.Header().Get("Origin")));
  // A desktop client that sends no Origin header gets a fixed one if it proves the API token. A
  // token in the query alone is not enough, since hasHeaderCredential looks at headers only. The
  // channel request must yield the same origin as the ticket request did.
  if (origin.empty() && DesktopMode() && !apiToken_.empty() && hasHeaderCredential(r) &&
      apiTokenAccepted(r, apiToken_)) {
    return "file://";
  }
  return origin;
}

// On false the reply has already been written, so the caller must return without writing another.
bool Server::eventEndpointAllowed(net::ResponseWriter& w, const net::Request& r) {
  const std::string& path = r.Path();
  if (!personalOwner_.empty()) {
    writeCode(w, 404, "event_channel_unsupported");
    return false;
  }
  if (WebMode() && path != "/api/events/ticket" && path != "/api/events/channel") {
    writeCode(w, 404, "event_channel_unsupported");
    return false;
  }
  std::string origin = eventRequestOrigin(r);
  if (origin.empty()) {
    // A missing origin is accepted only for a GET on a path other than the channel's; the ticket
    // POST and the channel need one.
    if (!(r.Method() == "GET" && path != "/api/events/channel")) {
      writeCode(w, 403, "origin_not_allowed");
      return false;
    }
  } else if (!isAllowedOrigin(*this, r, origin)) {
    writeCode(w, 403, "origin_not_allowed");
    return false;
  }
  if (WebMode()) {
    // The web session check comes with web mode, which this build cannot construct.
    writeCode(w, 401, "session_expired");
    return false;
  }
  if (Closed()) {
    writeCode(w, 503, "server_shutdown");
    return false;
  }
  return true;
}

void Server::handleEventTicket(net::ResponseWriter& w, net::Request& r) {
  if (!eventEndpointAllowed(w, r)) return;
  // The gate alone would admit a request with an allowed origin; where an API token is set, a
  // ticket also takes a credential in a header.
  if (!WebMode() && !apiToken_.empty() && !hasHeaderCredential(r)) {
    return writeCode(w, 401, "header_auth_required");
  }
  std::shared_ptr<eventDeliveryManager> m = deliveryManager();
  // The body is read before the lock: a slow client must not hold every ticket request.
  ticketRequestBody body;
  {
    std::string text;
    char buf[4096];
    bool too_long = false;
    for (;;) {
      Result<size_t> n = r.Read(r.Context(), std::span<char>(buf, sizeof buf));
      if (!n.ok() || *n == 0) break;
      text.append(buf, *n);
      // Tested after the append, so text can exceed the limit by up to one 4,096-byte read before
      // the loop stops.
      if (text.size() > kTicketBodyLimit) {
        too_long = true;
        break;
      }
    }
    // An oversized or malformed body counts as an empty one and leads to an ordinary ticket. The
    // reset discards fields a failed parse may already have filled.
    if (too_long || json::Unmarshal(TrimSpace(text), &body)) body = ticketRequestBody{};
  }
  std::lock_guard<std::mutex> lock(m->mu);
  Time now = eventClock().Now();
  // Expired tickets are removed first, so that they do not count towards the limits below.
  for (auto it = m->tickets.begin(); it != m->tickets.end();) {
    it = now.Before(it->second.expires) ? std::next(it) : m->tickets.erase(it);
  }
  std::string identity = eventRequestIdentity(&r);
  if (identity.empty()) return writeCode(w, 401, "session_expired");
  if (!WebMode()) rotateEpochLocked(*m, identity, now);
  ticketReply reply;
  // An epoch-only request skips the ticket limits, and its reply carries an empty ticket field.
  if (!body.EpochOnly) {
    size_t mine = 0;
    for (const auto& entry : m->tickets) mine += entry.second.identity == identity;
    // With 63 live tickets an identity still gets its 64th; the next request is refused until one
    // is redeemed or expires.
    if (mine >= kMaxLiveTicketsPerIdentity || m->tickets.size() >= kMaxLiveTickets) {
      return writeCode(w, 429, "ticket_capacity");
    }
    reply.Ticket = randomDeliveryID();
    m->tickets[reply.Ticket] =
        eventTicket{eventRequestOrigin(r), identity, now.Add(kTicketLifetime)};
  }
  reply.SidecarInstanceID = m->instance;
  reply.SubmissionEpoch = m->epoch;
  reply.SubmissionEpochExpiresAt = m->epochExpires.UnixMilli();
  // The reply carries a ticket that opens a channel, so caches must not keep it.
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, reply);
}

namespace {

// The relay configuration of the desktop's account login; without one the error asks for it.
Result<remoteRelayConfig> remoteAPIConfigOf(Server& s, std::string_view home) {
  Result<config::ProviderConfig> cfg = config::LoadDesktopProviderConfig(home);
  std::optional<config::HalvikAIAuthConfig> login;
  if (cfg.ok()) login = accountLogin(*cfg);
  // Unreadable settings, no login and a login without a token all end in the same request to log
  // in.
  if (!login || login->Token.empty()) return NewError(std::string(kNoAccountLogin));
  remoteRelayConfig out;
  out.eventIdentity = s.eventIdentity();
  out.Token = login->Token;
  return out;
}

}  // namespace

Result<Context> Server::bindEventRelay(const Context& ctx, std::string_view device_id,
                                       std::string_view identity) {
  // Devices with this prefix get the context back unchanged, without a binding or the need for an
  // account login.
  if (device_id.starts_with("ssh:")) return ctx;
  Result<remoteRelayConfig> cfg = remoteAPIConfigOf(*this, home_);
  if (!cfg.ok()) return cfg.err();
  // The account may have changed since the caller obtained its identity; going on would attach the
  // new account's token to work begun under the old one.
  if (cfg->eventIdentity != identity) {
    return NewError("account identity changed before forwarding");
  }
  return WithValue(ctx, &kEventRelayBindingKey,
                   eventRelayBinding{std::string(identity), std::move(*cfg)});
}

bool Server::eventDeviceRevoked(std::string_view device_id, std::string_view identity) {
  std::shared_ptr<eventDeliveryManager> m = deliveryManager();
  std::lock_guard<std::mutex> lock(m->mu);
  // Uses the same key as revokeEventDevice, so a revocation applies to the device under that
  // identity only; after a login change the key differs.
  return m->revoked.contains(eventObserverKey(identity, device_id));
}

}  // namespace quelt::appserver
