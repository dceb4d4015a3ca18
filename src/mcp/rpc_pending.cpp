/*
 * Matches answers to waiting calls by id: Add registers a one-slot channel, and Deliver, Remove or
 * Break takes it out of the map under the lock, so a call gets at most one reply.
 */
#include "mcp/rpc_pending.h"

namespace quelt::mcp {

Result<std::pair<int64_t, Chan<PendingCalls::Reply>>> PendingCalls::Add() {
  MutexLock lock(mu_);
  if (broken_) return broken_;
  int64_t id = ++next_id_;
  // The one slot lets a reply land before its caller starts to receive.
  Chan<Reply> ch(1);
  waiting_.emplace(id, ch);
  return std::make_pair(id, ch);
}

void PendingCalls::Remove(int64_t id) {
  MutexLock lock(mu_);
  waiting_.erase(id);
}

bool PendingCalls::Deliver(int64_t id, Reply reply) {
  Chan<Reply> ch;
  {
    MutexLock lock(mu_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    ch = it->second;
    waiting_.erase(it);
  }
  return ch.TrySend(std::move(reply));
}

void PendingCalls::Break(const Error& err) {
  std::unordered_map<int64_t, Chan<Reply>> waiting;
  {
    MutexLock lock(mu_);
    // The first error sticks, and Add returns it from then on.
    if (!broken_) broken_ = err;
    waiting.swap(waiting_);
  }
  for (auto& entry : waiting) (void)entry.second.TrySend(Reply(err));
}

Error PendingCalls::Broken() const {
  MutexLock lock(mu_);
  return broken_;
}

}  // namespace quelt::mcp
