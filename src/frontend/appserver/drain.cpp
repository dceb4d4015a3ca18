/*
 * Finds out which GET responses are event streams and cancels them when draining begins. The
 * wrapped writer decides once, on its first use, and registers the request's cancel function; the
 * release takes it out again. The mutex orders registration against begin, so a stream is either
 * in the map when begin empties it or sees draining_ and is cancelled at once.
 */
#include "frontend/appserver/drain.h"

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace quelt::appserver {
namespace {

// The writer of one tracked GET request: classifies the response on its first use.
class DrainTrackedWriter final : public net::ResponseWriter,
                                 public net::Flusher,
                                 public net::Hijacker {
 public:
  DrainTrackedWriter(net::ResponseWriter& w, StreamDrain& drain, CancelFunc cancel)
      : w_(w), drain_(drain), cancel_(std::move(cancel)) {}

  net::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    check(status == 101);
    w_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    check(false);
    return w_.Write(data);
  }
  Error Flush() override {
    check(false);
    if (net::FindFlusher(w_) == nullptr) return Error();
    return net::Flush(w_);
  }
  Result<std::unique_ptr<net::HijackedConn>> Hijack() override {
    check(true);
    return net::Hijack(w_);
  }
  net::ResponseWriter* Unwrap() override { return &w_; }

  uint64_t id() const { return id_.load(); }

 private:
  void check(bool is_stream) {
    bool expected = false;
    // Only the first call decides, so the Content-Type must be set before the first head, write or
    // flush.
    if (!checked_.compare_exchange_strong(expected, true)) return;
    if (!is_stream && !w_.Header().Get("Content-Type").starts_with("text/event-stream")) return;
    id_.store(drain_.register_(cancel_));
  }

  net::ResponseWriter& w_;
  StreamDrain& drain_;
  CancelFunc cancel_;
  std::atomic<bool> checked_{false};
  std::atomic<uint64_t> id_{0};
};

}  // namespace

StreamDrain::Tracked StreamDrain::track(net::ResponseWriter& w, net::Request& r) {
  if (r.Method() != "GET") return Tracked{nullptr, [] {}};
  std::pair<Context, CancelFunc> derived = WithCancel(r.Context());
  CancelFunc cancel = derived.second;
  // The handler sees the cancellation only through this replaced context.
  r.SetContext(derived.first);
  auto writer = std::make_unique<DrainTrackedWriter>(w, *this, cancel);
  DrainTrackedWriter* raw = writer.get();
  // Holds a raw pointer to the writer, so the release must run while the writer is still alive.
  return Tracked{std::move(writer), [this, raw, cancel] {
                   // 0 means nothing was registered: no stream, or one recognised while draining.
                   if (uint64_t id = raw->id()) unregister(id);
                   cancel();
                 }};
}

uint64_t StreamDrain::register_(CancelFunc cancel) {
  {
    MutexLock lock(mu_);
    if (!draining_) {
      streams_[++nextID_] = std::move(cancel);
      return nextID_;
    }
  }
  // Called after the lock is released, as in begin, so that code run by the cancellation can take
  // mu_ itself.
  cancel();
  return 0;
}

void StreamDrain::unregister(uint64_t id) {
  MutexLock lock(mu_);
  streams_.erase(id);
}

void StreamDrain::begin() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(mu_);
    draining_ = true;
    for (auto& [id, cancel] : streams_) cancels.push_back(std::move(cancel));
    streams_.clear();
  }
  for (CancelFunc& cancel : cancels) cancel();
}

size_t StreamDrain::open() const {
  MutexLock lock(mu_);
  return streams_.size();
}

}  // namespace quelt::appserver
