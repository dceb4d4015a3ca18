// Event sources: what fills a subscription. A local source runs one of the server's stream routes
// in this process with a writer that turns its response into frames; a remote source forwards a
// device's stream route; a submission source follows a remote submission.
#include <typeinfo>

#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "frontend/appserver/event_delivery.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"

namespace quelt::appserver {

namespace {

// Shared by all outcomes of recoverSourcePanic, so the client tells them apart by status and code,
// not by the text.
constexpr std::string_view kSourceInterrupted =
    "Event source interrupted; reconnect this subscription";
constexpr std::string_view kNoRemoteDevices = "remote devices are not available in this build";

// Carries no status or code, which sets an orderly end apart from an error frame.
eventFrame endFrame() {
  eventFrame f;
  f.Type = "end";
  return f;
}

// The body of a remote stream's failure, an event-stream "error" event.
void writeRemoteSSEError(net::ResponseWriter& w, std::string_view message) {
  // Has to precede the write below, which sends the head with this content type if none went out
  // yet. A type that is already set is kept.
  if (w.Header().Get("Content-Type").empty()) {
    w.Header().Set("Content-Type", "text/event-stream");
  }
  // JSON escapes line breaks in the message, so it stays on the single data line that the event
  // format needs.
  std::string data = json::Marshal(json::Value{{"error", message}}).value_or("{}");
  w.Write("event: error\ndata: " + data + "\n\n").IgnoreError();
}

// The five elements of a task stream path, or none.
std::optional<std::string> taskStreamID(std::string_view path) {
  constexpr std::string_view prefix = "/api/background/tasks/";
  constexpr std::string_view suffix = "/stream";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
  // Prefix and suffix can share a slash: "/api/background/tasks/stream" passes both tests with 28
  // characters, one short of 22 + 7. Without this check the length below would wrap around and
  // "stream" would be taken as the id.
  if (path.size() < prefix.size() + suffix.size()) return std::nullopt;
  std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Also refuses an empty id and one containing a slash, so exactly one path element can stand
  // between prefix and suffix.
  if (!validEventID(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

// --- The writer -------------------------------------------------------------------------------

queuedStreamWriter* findQueuedStreamWriter(net::ResponseWriter& w) {
  // Follows the chain of wrappers inwards, so a handler given a wrapped writer still finds the
  // queued one. The result is borrowed from the chain, and null means that no writer in it has a
  // queue.
  for (net::ResponseWriter* cur = &w; cur; cur = cur->Unwrap()) {
    if (auto* q = dynamic_cast<queuedStreamWriter*>(cur)) return q;
  }
  return nullptr;
}

// queue is neither owned nor required; when given, it must outlive the writer.
eventStreamWriter::eventStreamWriter(Context ctx, Emit emit, std::function<void()> on_headers,
                                     eventSubscription* queue)
    : emit_(std::move(emit)),
      ctx_(std::move(ctx)),
      on_headers_(std::move(on_headers)),
      queue_(queue) {}

void eventStreamWriter::WriteHeader(int status) {
  // A status of zero means that no head was sent, so only the first call has an effect.
  if (status_) return;
  status_ = status;
  if (on_headers_) on_headers_();
  eventFrame f;
  f.Type = "subscribed";
  f.Status = status;
  // Content-Type is the only header passed on, and it is read now; a route that sets it later
  // changes nothing.
  f.Headers["Content-Type"] = header_.Get("Content-Type");
  // The result is dropped here, so a refusal only shows when a later chunk is refused.
  emit_(std::move(f));
}

Error eventStreamWriter::Flush() {
  // Chunks are emitted as they are written, so only the head can still be due. Held bytes of an
  // unfinished character stay held.
  if (!status_) WriteHeader(200);
  return Error();
}

// Does not wait: if the queue refuses a chunk, the write fails with Canceled.
Error eventStreamWriter::Write(std::string_view data) { return write(data, false); }

// Without a queue there is nothing to wait on, and this behaves like Write.
Error eventStreamWriter::writeWaiting(std::string_view data) { return write(data, queue_); }

void eventStreamWriter::fellBehind() {
  if (queue_) queue_->fallBehind();
}

Error eventStreamWriter::write(std::string_view data, bool wait) {
  // Checked before the head, so a cancelled stream that has written nothing stays without one;
  // runEventSource relies on that to recognise a timeout.
  if (ctx_.Done()) return ctx_.Err();
  if (!status_) WriteHeader(200);
  // Bytes held from the last write go in front of the new data. rest is a view into this string,
  // which therefore must not change during the loop.
  std::string bytes = std::move(pending_);
  pending_.clear();
  bytes.append(data);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // Starts at the chunk limit and steps back to the longest prefix that is valid UTF-8. For "a"
    // followed by two bytes of a three-byte character, n goes from 3 to 1; the next round finds no
    // valid prefix and holds the two bytes.
    size_t n = std::min(rest.size(), kEventChunkBytes);
    while (n > 0 && !utf8::Valid(rest.substr(0, n))) --n;
    if (n == 0) {
      // A character has at most four bytes, so a longer rest without a valid start is broken, not
      // cut short. Chunks emitted earlier in this call remain sent.
      if (rest.size() > 4) return NewError("invalid UTF-8 event stream");
      pending_ = std::string(rest);
      break;
    }
    if (wait) {
      // Waits for this chunk's size before emitting it, so a long replay moves at its reader's
      // pace instead of overflowing the queue.
      if (Error err = queue_->waitForRoom(ctx_, n)) return err;
    }
    eventFrame f;
    f.Type = "chunk";
    f.Data = std::string(rest.substr(0, n));
    // The receiver has ended; the remaining data is dropped and the caller is told to stop.
    if (!emit_(std::move(f))) return Canceled;
    rest.remove_prefix(n);
  }
  return Error();
}

// --- Paths and readability --------------------------------------------------------------------

bool allowedEventPath(const url::URL& u) {
  // The checks below read the decoded path, so a URL with a separate raw spelling is refused
  // first.
  if (!u.RawPath.empty() || !u.Fragment.empty() || !u.RawFragment.empty()) return false;
  // Cleaning would alter "..", a double slash or a trailing slash, so any of these makes the two
  // differ.
  if (filepath::Clean(u.Path) != u.Path) return false;
  // Only the keys are limited, and by the same list for each route; the values are left to the
  // route.
  for (const auto& entry : u.Query()) {
    const std::string& key = entry.first;
    if (key != "op_id" && key != "session_id" && key != "after_sequence") return false;
  }
  const std::string& p = u.Path;
  if (p == "/api/chat/events" || p == "/api/background/events" || p == "/api/ssh/state/events") {
    return true;
  }
  return taskStreamID(p).has_value();
}

bool Server::queuedEventReadable(std::string_view identity, const net::Request* r,
                                 const eventSource& source) {
  if (WebMode()) {
    // The empty check keeps a frame without an identity from matching a request that has none
    // either.
    return r && !identity.empty() && eventRequestIdentity(r) == identity && source.Kind == "local";
  }
  // Compared with the identity at this moment, so frames queued under an earlier login stop being
  // readable once it changes.
  if (eventIdentity() != identity) return false;
  if (source.Kind == "remote") {
    if (eventDeviceRevoked(source.DeviceID, identity)) return false;
    // Frames of an SSH device are not readable without its verified connection, which this
    // build has none of; relay devices are.
    return !source.DeviceID.starts_with("ssh:");
  }
  // No remote submission exists in this build.
  if (source.Kind == "submission") return false;
  return true;
}

// --- The guard --------------------------------------------------------------------------------

void eventSubscription::recoverSourcePanic() {
  eventFrame f;
  try {
    // Rethrows the exception being handled, so this may only be called from a catch block;
    // elsewhere a bare throw ends the process.
    throw;
  } catch (const handlerAbort&) {
    f = errorFrame(502, "source_interrupted", std::string(kSourceInterrupted));
  } catch (const std::exception& e) {
    // Logs the exception's type but not its message, and the client gets neither.
    log::Error("event source panicked", "source_kind", source_.Kind, "panic_type",
               std::string(typeid(e).name()));
    f = errorFrame(500, "source_failed", std::string(kSourceInterrupted));
  } catch (...) {
    log::Error("event source panicked", "source_kind", source_.Kind, "panic_type", "unknown");
    f = errorFrame(500, "source_failed", std::string(kSourceInterrupted));
  }
  // Frames already queued stay ahead of this one. Finishing does not cancel the source, hence the
  // separate call.
  finish(std::move(f));
  cancelSource();
}

// --- The runner -------------------------------------------------------------------------------

void Server::runEventSource(const Context& ctx, const std::shared_ptr<eventSubscription>& sub,
                            const std::string& identity, const net::Request& parent,
                            const eventSource& source) {
  // Covers the route as well, so an exception thrown anywhere in the run becomes the
  // subscription's last frame instead of leaving this function. Ending a subscription twice is
  // harmless: the first end stands.
  try {
    if (WebMode() &&
        (source.Kind != "local" || identity.empty() || eventRequestIdentity(&parent) != identity)) {
      return sub->finish(errorFrame(403, "source_not_allowed"));
    }
    // Comes before the path is parsed, since a submission source may have none and should get 404,
    // not 400.
    if (source.Kind == "submission") {
      // No remote submission exists in this build.
      return sub->finish(errorFrame(404, "submission_unknown"));
    }
    Result<url::URL> u = url::Parse(source.Path);
    if (!u.ok() || !u->Scheme.empty() || !u->Host.empty() || !u->Path.starts_with("/") ||
        !allowedEventPath(*u)) {
      return sub->finish(errorFrame(400, "source_not_allowed"));
    }
    const bool remote = source.Kind == "remote";
    // Holds source and identity by reference, so the callback must not be used after this call
    // returns.
    eventStreamWriter::Emit emit = [this, sub, remote, &source, &identity](eventFrame f) {
      // Repeated for each frame, so a device revoked in mid-stream delivers nothing more; reject
      // also drops what was still queued.
      if (remote && eventDeviceRevoked(source.DeviceID, identity)) {
        sub->reject(errorFrame(403, "device_revoked"));
        sub->cancelSource();
        return false;
      }
      return sub->enqueue(std::move(f));
    };
    // Gets the subscription both through emit and as its queue, which is what lets writeWaiting
    // wait for room.
    eventStreamWriter w(ctx, emit, nullptr, sub.get());

    if (source.Kind == "local") {
      net::Request req;
      // Ties the route to the subscription: cancelling its context reaches the handler too.
      req.SetContext(ctx);
      req.SetMethod("GET");
      if (req.SetTarget(u->RequestURI())) return sub->finish(errorFrame(400, "source_not_allowed"));
      req.SetHost(parent.Host());
      req.SetRemoteAddr(parent.RemoteAddr());
      req.SetProto(parent.ProtoMajor(), parent.ProtoMinor());
      req.Header() = parent.Header();
      // These two describe the parent's own connection, not this in-process GET; the other headers
      // are kept, with any credentials among them.
      req.Header().Del("Upgrade");
      req.Header().Del("Connection");
      // A local conversation is never mirrored nor run in the cloud, and this server is no
      // rollout gateway: the route itself answers.
      net::Handler route;
      const std::string& p = u->Path;
      if (p == "/api/chat/events") {
        route = chatRunHandler("handleChatEvents");
      } else if (p == "/api/background/events") {
        route = backgroundHandler("handleBackgroundTasksEvents");
      } else if (std::optional<std::string> id = taskStreamID(p)) {
        // No router has matched this request, so the path value is filled in by hand.
        req.SetPathValue("id", *id);
        route = backgroundHandler("handleBackgroundTaskStream");
      } else if (p == "/api/ssh/state/events") {
        route = [](net::ResponseWriter& rw, net::Request&) {
          writeNotAvailable(rw, "GET /api/ssh/state/events");
        };
      }
      if (!route) return sub->finish(errorFrame(400, "source_not_allowed"));
      // Runs on this thread and returns only when the route is done.
      route(w, req);
    } else if (remote) {
      if (source.DeviceID.empty()) return sub->finish(errorFrame(400, "device_required"));
      if (eventDeviceRevoked(source.DeviceID, identity)) {
        return sub->reject(errorFrame(403, "device_revoked"));
      }
      std::shared_ptr<eventDeliveryManager> m = deliveryManager();
      const std::string key = eventObserverKey(identity, source.DeviceID);
      {
        std::lock_guard<std::mutex> lock(m->mu);
        m->remoteObservers[key].insert(sub.get());
      }
      // Runs on each way out, exceptions included, so no raw pointer to an ended subscription
      // stays registered. The entry may be gone already, and an emptied set is erased so that the
      // map does not keep dead keys.
      ScopeExit unobserve([m, key, raw = sub.get()] {
        std::lock_guard<std::mutex> lock(m->mu);
        auto it = m->remoteObservers.find(key);
        if (it == m->remoteObservers.end()) return;
        it->second.erase(raw);
        if (it->second.empty()) m->remoteObservers.erase(it);
      });
      // A revocation between the first check and the registration would not have found this
      // subscription among the observers, so look again now that it is listed.
      if (eventDeviceRevoked(source.DeviceID, identity)) {
        return sub->reject(errorFrame(403, "device_revoked"));
      }
      Result<Context> bound = bindEventRelay(ctx, source.DeviceID, identity);
      if (!bound.ok()) {
        // The failure travels as stream content: a 200 head, one error event, then a normal end.
        writeRemoteSSEError(w, bound.err().Message());
        return sub->finish(endFrame());
      }
      // No device can be reached in this build: the forwarding fails at once, before any head,
      // so the header timer has nothing to wait for.
      if (!ctx.Done()) writeRemoteSSEError(w, kNoRemoteDevices);
    } else {
      return sub->finish(errorFrame(400, "source_not_allowed"));
    }

    // A route that returned without writing still gets a head if its context is alive. Only a
    // context that ended before any head counts as a timeout.
    if (w.status() || !ctx.Done()) {
      if (!w.status()) w.WriteHeader(200);
      return sub->finish(endFrame());
    }
    sub->finish(errorFrame(504, "source_header_timeout",
                           "Event source did not respond before its deadline"));
  } catch (...) {
    sub->recoverSourcePanic();
  }
}

}  // namespace quelt::appserver
