// The requests of one wire that wait for their answers, by id. Internal to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/chan.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace quelt::mcp {

class PendingCalls {
 public:
  using Reply = Result<std::string>;

  // A new id and the channel its answer arrives on; fails with the wire's failure once broken.
  Result<std::pair<int64_t, Chan<Reply>>> Add();
  void Remove(int64_t id);
  // Hands an answer to the waiting caller; false when nobody waits for id.
  bool Deliver(int64_t id, Reply reply);
  // Fails every waiting and later call with err.
  void Break(const Error& err);
  Error Broken() const;

 private:
  mutable Mutex mu_;
  int64_t next_id_ QUELT_GUARDED_BY(mu_) = 0;
  std::unordered_map<int64_t, Chan<Reply>> waiting_ QUELT_GUARDED_BY(mu_);
  Error broken_ QUELT_GUARDED_BY(mu_);
};

}  // namespace quelt::mcp
