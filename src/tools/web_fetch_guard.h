// The web fetch guard: within one agent run, one fetch of a page is under way at a time, and a
// page whose fetch failed as execution_failed or unknown is answered from memory (marked
// suppressed, not charged) instead of being fetched again. Successful fetches are not remembered.
//
// The agent keeps one guard per run on the in-flight turn; a turn loop without one makes its own.
// The mutex guards only the page map and is never held during a service call.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "tools/research_errors.h"

namespace quelt::tools {

class WebFetchGuard {
 public:
  // Fetches through the service unless the page is being fetched or failed before in this guard.
  quelt::Result<std::string> call(const Context& ctx, std::string_view arguments);

  // The number of pages remembered (under way or failed).
  size_t size() const;

 private:
  struct webFetchAttempt {
    Context done;
    CancelFunc raise;
    std::optional<vuverurureToolError> failure;
  };

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<webFetchAttempt>, std::less<>> pages_ QUELT_GUARDED_BY(mu_);
};

// Stores guard in the context. Given none, keeps a guard the context already carries, else
// stores a new, empty one.
Context WithWebFetchGuard(const Context& ctx, std::shared_ptr<WebFetchGuard> guard);
// Null when absent.
std::shared_ptr<WebFetchGuard> WebFetchGuardFromContext(const Context& ctx);

// The 32-byte page key of a web_fetch call: the SHA-256 of the research base, the account's user
// name and the normalised URL; nullopt when the arguments hold no valid http(s) URL.
std::optional<std::string> webFetchPageKey(const Context& ctx, std::string_view arguments);
// The normalised form of a page URL (scheme and host lowered, default port and fragment removed,
// empty path "/"); nullopt when it is not an http(s) URL with a host and without user information.
std::optional<std::string> normalizeWebFetchURL(std::string_view raw);

// A transport failure of web_fetch: unknown, with the fetch reason request_timeout,
// request_cancelled or transport_error.
Error webFetchTransportError(const Error& err);
// No bytes, the literal null, or a JSON string that is blank.
bool emptyWebFetchResult(std::string_view raw);

}  // namespace quelt::tools
