// The fetch limiter: spaces catalogue requests per origin, backs off after failures and honours
// the gateway's Retry-After. One shared limiter serves every catalogue service of the process, so
// two services of one origin share one spacing and one back-off. Nothing is persisted.
//
// Thread-safe: each operation holds the limiter's mutex for its whole run (it logs under it; the
// logger never calls back into the limiter).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace quelt::modelcatalog {

struct LimiterOptions {
  std::chrono::nanoseconds MinSpacing{0};
  std::chrono::nanoseconds BaseBackoff{0};
  std::chrono::nanoseconds MaxBackoff{0};
};

// The cause of an "unexpected status" fetch failure: the HTTP status and the Retry-After wish.
class statusError final : public ErrorBase {
 public:
  statusError(int code, std::chrono::nanoseconds retry_after)
      : code_(code), retry_after_(retry_after) {}
  int code() const { return code_; }
  std::chrono::nanoseconds retry_after() const { return retry_after_; }
  std::string Message() const override { return "catalog status " + std::to_string(code_); }

 private:
  int code_;
  std::chrono::nanoseconds retry_after_;
};

class Limiter {
 public:
  explicit Limiter(LimiterOptions options, log::Logger logger = log::Default());

  struct Admission {
    std::optional<Time> not_before;  // set when refused
    bool had_failures = false;
    bool admitted = false;
  };
  Admission admit(std::string_view origin, std::string_view source, Time now);
  void record(std::string_view origin, Time now, const Error& outcome);
  std::optional<Time> notBefore(std::string_view origin);

 private:
  struct limitState {
    std::optional<Time> not_before;
    int64_t failures = 0;
    std::map<std::string, int64_t> deferred;
  };

  const LimiterOptions options_;
  const log::Logger logger_;
  Mutex mu_;
  std::map<std::string, limitState, std::less<>> states_ QUELT_GUARDED_BY(mu_);
};

// The process's limiter: 30 s spacing, back-off from 10 s to 300 s. Never destroyed.
Limiter& SharedLimiter();

// The wait a Retry-After value asks for, at most 1800 s; 0 when absent or unusable.
std::chrono::nanoseconds parseRetryAfter(std::string_view value, Time now);

}  // namespace quelt::modelcatalog
