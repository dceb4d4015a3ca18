// StreamDrain: the open event streams of a server, which a graceful shutdown cancels at once
// (streaming responses never finish by themselves, and the shutdown waits for running requests).
//
// Track wraps the writer of a GET request: the first head, write or flush classifies the
// response, and one that turns out to be an event stream (Content-Type beginning
// "text/event-stream", or a protocol switch) is registered with a cancel function of the
// request's own context. begin cancels every registered stream; a stream recognised afterwards
// is cancelled as soon as it is recognised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

class StreamDrain {
 public:
  // The writer to use from here on and the release to run when the request ends. For a method
  // other than GET, w is used unchanged and the release does nothing.
  struct Tracked {
    std::unique_ptr<net::ResponseWriter> writer;  // none: keep using w
    std::function<void()> release;
  };
  Tracked track(net::ResponseWriter& w, net::Request& r);

  // Registers cancel; 0 (and cancel called at once) once draining.
  uint64_t register_(CancelFunc cancel);
  void unregister(uint64_t id);
  void begin();
  // The number of streams registered now.
  size_t open() const;

 private:
  mutable Mutex mu_;
  bool draining_ QUELT_GUARDED_BY(mu_) = false;
  uint64_t nextID_ QUELT_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, CancelFunc> streams_ QUELT_GUARDED_BY(mu_);
};

}  // namespace quelt::appserver
