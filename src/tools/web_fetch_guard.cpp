/*
 * Lets one call at a time fetch a given page and answers repeats of a remembered failure without a
 * new request. call derives a key from the base URL, the user name and the normalized address, and
 * the first caller for that key does the fetch while others wait on its attempt. A remembered
 * failure stays in pages_; after any other outcome the entry is erased and waiters start over. The
 * guard travels in the context, so calls must share it to see each other's attempts.
 */
#include "tools/web_fetch_guard.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/http_client.h"
#include "tools/context_values.h"
#include "tools/halvikai_auth.h"
#include "tools/research_client.h"

namespace quelt::tools {
namespace {

struct webFetchGuardKey {
  char tag = 0;
};
const webFetchGuardKey kWebFetchGuardKey;

// A null f means success or an error of another type, and neither is kept.
bool remembered(const vuverurureToolError* f) {
  return f &&
         (f->Kind == vuverurureErrKind::kExecutionFailed || f->Kind == vuverurureErrKind::kUnknown);
}

}  // namespace

Context WithWebFetchGuard(const Context& ctx, std::shared_ptr<WebFetchGuard> guard) {
  // A null guard means "make sure there is one": a guard already in the context is kept together
  // with its remembered pages.
  if (!guard) {
    if (WebFetchGuardFromContext(ctx)) return ctx;
    guard = std::make_shared<WebFetchGuard>();
  }
  return WithValue(ctx, &kWebFetchGuardKey, std::move(guard));
}

std::shared_ptr<WebFetchGuard> WebFetchGuardFromContext(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::shared_ptr<WebFetchGuard>>(&kWebFetchGuardKey);
  return v ? *v : nullptr;
}

std::optional<std::string> normalizeWebFetchURL(std::string_view raw) {
  quelt::Result<url::URL> parsed = url::Parse(TrimSpace(raw));
  if (!parsed.ok()) return std::nullopt;
  url::URL u = *parsed;
  u.Scheme = AsciiLower(u.Scheme);
  if (u.Scheme != "http" && u.Scheme != "https") return std::nullopt;
  if (u.Host.empty() || u.User.has_value() || u.Hostname().empty()) return std::nullopt;
  u.Host = AsciiLower(u.Host);
  if ((u.Scheme == "https" && u.Host.ends_with(":443")) ||
      (u.Scheme == "http" && u.Host.ends_with(":80"))) {
    u.Host.resize(u.Host.rfind(':'));
  }
  if (u.Path.empty()) {
    u.Path = "/";
    u.RawPath.clear();
  }
  u.Fragment.clear();
  u.RawFragment.clear();
  return u.String();
}

std::optional<std::string> webFetchPageKey(const Context& ctx, std::string_view arguments) {
  json::Value args;
  if (json::Unmarshal(arguments, &args) || !args.is_object()) return std::nullopt;
  auto it = args.find("url");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::optional<std::string> page = normalizeWebFetchURL(it->get_ref<const std::string&>());
  if (!page) return std::nullopt;
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  std::string material = vuverurureBaseURL();
  // The zero bytes mark where each part ends; without them "ab" + "c" and "a" + "bc" would give
  // the same hash.
  material.push_back('\0');
  if (auth) material += auth->Username;
  material.push_back('\0');
  material += *page;
  return Sha256(material);
}

Error webFetchTransportError(const Error& err) {
  vuverurureToolError f;
  f.Kind = vuverurureErrKind::kUnknown;
  f.Message = sanitizeVuverurureDiagnostic(err.Message());
  const net::HTTPError* http = As<net::HTTPError>(err);
  // Timeouts are tested before cancellation, so an error that matches both is reported as a
  // timeout.
  if (Is(err, DeadlineExceeded) || (http && http->Timeout())) {
    f.FetchReason = "request_timeout";
  } else if (Is(err, Canceled)) {
    f.FetchReason = "request_cancelled";
  } else {
    f.FetchReason = "transport_error";
  }
  return toError(std::move(f));
}

bool emptyWebFetchResult(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return true;
  // Only a JSON string is looked into: "\"  \"" counts as empty, while "{}" and a string that
  // fails to decode do not.
  if (trimmed.front() != '"') return false;
  std::string s;
  if (json::Unmarshal(trimmed, &s)) return false;
  return TrimSpace(s).empty();
}

size_t WebFetchGuard::size() const {
  MutexLock lock(mu_);
  return pages_.size();
}

quelt::Result<std::string> WebFetchGuard::call(const Context& ctx, std::string_view arguments) {
  std::optional<std::string> key = webFetchPageKey(ctx, arguments);
  if (!key) return invalidVuverurureInput("web_fetch requires a valid HTTP(S) URL");
  while (true) {
    if (ctx.Done()) return webFetchTransportError(ctx.Err());
    std::shared_ptr<webFetchAttempt> attempt;
    bool mine = false;
    {
      // Lookup and insertion share one lock, so exactly one caller becomes the owner of a new
      // attempt.
      MutexLock lock(mu_);
      auto it = pages_.find(*key);
      if (it == pages_.end()) {
        attempt = std::make_shared<webFetchAttempt>();
        // Built on Background so that the end of the owner's context does not by itself wake the
        // waiters.
        auto [done, raise] = WithCancel(Background());
        attempt->done = done;
        attempt->raise = raise;
        pages_.emplace(*key, attempt);
        mine = true;
      } else {
        attempt = it->second;
      }
    }
    if (mine) {
      // The request runs without the lock, so fetches of other pages are not held up.
      quelt::Result<std::string> result = callVuverurureToolHTTP(ctx, "web_fetch", arguments);
      {
        MutexLock lock(mu_);
        const vuverurureToolError* f = result.ok() ? nullptr : asVuverurureToolError(result.err());
        if (remembered(f)) {
          attempt->failure = *f;
        } else {
          pages_.erase(*key);
        }
      }
      // Raised after the outcome is recorded: a woken waiter then finds either the failure or the
      // entry gone.
      attempt->raise();
      return result;
    }
    // Another call fetches this page: wait for its outcome or for the end of this call.
    {
      // This context ends with the caller's own or when the attempt is raised, whichever comes
      // first.
      auto [wait, stop] = WithCancel(ctx);
      AfterDoneHandle wake = attempt->done.AfterDone(stop);
      wait.Wait();
      stop();
    }
    // Testing the attempt, not ctx, means a finished fetch still counts when both ended together.
    if (!attempt->done.Done()) return webFetchTransportError(ctx.Err());
    std::optional<vuverurureToolError> failure;
    {
      MutexLock lock(mu_);
      failure = attempt->failure;
    }
    // Nothing was remembered and the entry is erased, so the next round may make this call the
    // owner.
    if (!failure) continue;
    vuverurureToolError suppressed = *failure;
    suppressed.Suppressed = true;
    suppressed.Previous = std::make_shared<const vuverurureToolError>(*failure);
    suppressed.Charged = false;
    log::Info("vuverurure duplicate fetch suppressed", "request_id", failure->RequestID,
              "server_request_id", failure->ServerRequestID, "tool_call_id",
              safeVuverurureID(ToolCallIDFromContext(ctx)), "session_id",
              safeVuverurureID(SessionIDFromContext(ctx)), "fetch_reason", failure->FetchReason);
    return toError(std::move(suppressed));
  }
}

}  // namespace quelt::tools
