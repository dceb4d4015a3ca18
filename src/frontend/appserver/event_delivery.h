// Event delivery: the tickets that open an event channel, the identities they are bound to, the
// channel's wire vocabulary and subscription queues, and the writer that turns an in-process
// stream route into channel frames.
//
// A client obtains a single-use ticket with an authenticated POST /api/events/ticket, then opens
// GET /api/events/channel (a WebSocket), presents the ticket and subscribes to stream routes.
// Every subscription runs its source in a task of its own; the channel's handler is the only
// writer to the socket and sends the queued frames of all subscriptions in turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "config/provider_config.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::appserver {

// --- Wire vocabulary ------------------------------------------------------------------------

struct eventSource {
  std::string Kind;
  std::string Path;
  std::string DeviceID;
  std::string SSHConnectionID;
  std::string DataHomeID;
  std::string SubmissionID;
  uint64_t AfterOffset = 0;
};
QUELT_JSON_RECORD(eventSource, (Kind, "kind"), (Path, "path", kOmitEmpty),
                  (DeviceID, "device_id", kOmitEmpty),
                  (SSHConnectionID, "ssh_connection_id", kOmitEmpty),
                  (DataHomeID, "data_home_id", kOmitEmpty),
                  (SubmissionID, "submission_id", kOmitEmpty),
                  (AfterOffset, "after_offset", kOmitEmpty));

struct eventCommand {
  std::string Type;
  std::string Ticket;
  std::string SubscriptionID;
  eventSource Source;
};
QUELT_JSON_RECORD(eventCommand, (Type, "type"), (Ticket, "ticket", kOmitEmpty),
                  (SubscriptionID, "subscription_id", kOmitEmpty), (Source, "source"));

struct eventFrame {
  std::string Type;
  std::string SubscriptionID;
  std::string Data;
  uint64_t DeliveryOffset = 0;
  int Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Code;
  std::string Message;
  std::string SidecarInstanceID;
  int Protocol = 0;
};
QUELT_JSON_RECORD(eventFrame, (Type, "type"), (SubscriptionID, "subscription_id", kOmitEmpty),
                  (Data, "data", kOmitEmpty), (DeliveryOffset, "delivery_offset", kOmitEmpty),
                  (Status, "status", kOmitEmpty), (Headers, "headers", kOmitEmpty),
                  (Code, "code", kOmitEmpty), (Message, "message", kOmitEmpty),
                  (SidecarInstanceID, "sidecar_instance_id", kOmitEmpty),
                  (Protocol, "protocol", kOmitEmpty));

// An "error" (or other) frame with a status and a code.
eventFrame errorFrame(int status, std::string code, std::string message = "");
// The back-pressure gap, the terminal frame of a subscription whose queue overflowed.
eventFrame backpressureGapFrame();

// --- Limits ---------------------------------------------------------------------------------

inline constexpr int kMaxEventChannels = 8;
inline constexpr size_t kMaxSubscriptionsPerChannel = 32;
inline constexpr size_t kEventCommandReadLimit = 65536;
inline constexpr size_t kMaxQueuedFrames = 128;
inline constexpr int64_t kMaxQueuedBytesPerSubscription = 1 << 20;
inline constexpr int64_t kMaxQueuedBytesGlobal = 8 << 20;
inline constexpr size_t kMaxLiveTicketsPerIdentity = 64;
inline constexpr size_t kMaxLiveTickets = 4096;
inline constexpr size_t kEventChunkBytes = 32768;

// 1 to 160 bytes of A-Z, a-z, 0-9, "_", "-", ":", ".".
bool validEventID(std::string_view id);

// --- Delivery state -------------------------------------------------------------------------

struct eventTicket {
  std::string origin;
  std::string identity;
  Time expires;
};

class eventSubscription;

// The state of event delivery of one server, made on first use.
struct eventDeliveryManager {
  // Channel subscriptions of kind "remote" by observer key (identity, NUL, device id).
  std::map<std::string, std::set<eventSubscription*>> remoteObservers;
  std::mutex mu;
  Context ctx;
  CancelFunc cancel;
  std::string instance;
  std::string epoch;
  std::string epochIdentity;
  Time epochExpires;
  std::map<std::string, eventTicket> tickets;
  int connections = 0;
  int activeSubmissions = 0;
  std::atomic<int64_t> queuedBytes{0};
  std::set<std::string> revoked;
};

// 24 random bytes as 48 lower-case hex digits; a failing random source aborts the process.
std::string randomDeliveryID();
// The key of a device's observers and revocations for an identity.
std::string eventObserverKey(std::string_view identity, std::string_view device_id);
// A new submission epoch when the current one expired or belongs to another identity; the
// identity becomes the epoch's. Caller holds m.mu.
void rotateEpochLocked(eventDeliveryManager& m, std::string_view identity, Time now);
// Lower-case hex SHA-256 of the API token, or of the token, NUL, the login's token, NUL, its user
// name when there is an account login.
std::string eventIdentityFromAuth(std::string_view api_token,
                                  const std::optional<config::HalvikAIAuthConfig>& login);

// --- Web-mode identity ----------------------------------------------------------------------

struct webSessionRecord {
  std::string UserID;
};
// The web store's session lookup, as the identity uses it.
class eventWebSessionStore {
 public:
  virtual ~eventWebSessionStore() = default;
  virtual Result<webSessionRecord> GetWebSessionByTokenHash(std::string_view hash) = 0;
};
// The stored form of a web session token: its lower-case hex SHA-256.
std::string hashCloudSessionToken(std::string_view token);
// The web-mode identity of a request: "web:" and the hex SHA-256 of the user id, NUL and the
// session cookie's hash; "" without a valid session. cookie_name falls back to "quelt_session"
// when it is not a valid cookie name.
std::string webEventRequestIdentity(const net::Request* r, eventWebSessionStore* store,
                                    std::string_view cookie_name);

// --- Subscriptions --------------------------------------------------------------------------

// One subscription of a channel: a bounded queue of frames its source fills and the channel's
// handler empties. Every operation is safe from any thread.
class eventSubscription {
 public:
  eventSubscription(eventSource source, std::string id, CancelFunc cancel, Chan<bool> notify,
                    std::shared_ptr<eventDeliveryManager> manager);
  ~eventSubscription();

  const eventSource& source() const { return source_; }
  const std::string& id() const { return id_; }

  // Queues a frame; false when the subscription no longer accepts frames. An overflow of the
  // subscription's or the process's limits ends it with the back-pressure gap.
  bool enqueue(eventFrame frame);
  // Ends the subscription after its queued frames with this terminal frame.
  void finish(eventFrame frame);
  // Ends the subscription at once with this terminal frame, dropping the queue.
  void reject(eventFrame frame);
  // Ends the subscription silently.
  void discard();
  // Waits until a frame of size data bytes fits the subscription's own limits, for a source that
  // writes what it already holds (a replay) at the channel's pace rather than overflowing. Fails
  // when ctx ends first; succeeds at once when the subscription no longer accepts frames (the
  // enqueue that follows then refuses).
  Error waitForRoom(const Context& ctx, size_t size);
  // Ends the subscription with the back-pressure gap after its source lost output on its own
  // side (its feed fell behind); nothing when it already ended.
  void fallBehind();
  // Whether a source waits in waitForRoom now (for tests).
  bool sourceWaiting();
  struct Popped {
    eventFrame frame;
    bool present = false;
    bool terminal = false;
  };
  Popped pop();
  // Whether a frame or a terminal frame is waiting.
  bool pending();
  // Cancels the source's context.
  void cancelSource();
  // The guard of a source task that left by an exception: finishes the subscription with 502
  // "source_interrupted" for the handler-abort signal, else 500 "source_failed" (logged), then
  // cancels it. Call from the catch handler with the exception in flight.
  void recoverSourcePanic();

 private:
  void discardLocked();
  void gapLocked(bool global);
  void signal();

  const eventSource source_;
  std::mutex mu_;
  const std::string id_;
  CancelFunc cancel_;
  std::deque<eventFrame> queue_;
  int64_t bytes_ = 0;
  std::optional<eventFrame> terminal_;
  bool done_ = false;
  int waiting_ = 0;
  Chan<bool> notify_;
  // Signalled whenever a frame leaves the queue or the subscription ends.
  Chan<bool> room_{1};
  std::shared_ptr<eventDeliveryManager> manager_;
};

// --- Sources --------------------------------------------------------------------------------

// Whether a stream path may be a source: no raw path or fragment, a clean path, only the query
// keys op_id, session_id and after_sequence, and one of the stream routes.
bool allowedEventPath(const url::URL& u);

// A response writer whose reader empties a bounded queue instead of a socket: a plain Write that
// finds the queue full ends the stream as fallen behind. A route writes what it already holds (a
// journal's replay) with writeWaiting, which waits for room as a socket write waits for its peer,
// and ends a stream whose own feed fell behind with fellBehind, so that the reader resynchronises
// instead of taking the shortened stream for a whole one.
class queuedStreamWriter {
 public:
  virtual ~queuedStreamWriter() = default;
  virtual Error writeWaiting(std::string_view data) = 0;
  virtual void fellBehind() = 0;
};
// The first writer of w's Unwrap() chain that feeds a queue, or nullptr.
queuedStreamWriter* findQueuedStreamWriter(net::ResponseWriter& w);

// The response writer of an in-process source: the head becomes a "subscribed" frame, the body
// "chunk" frames of at most 32,768 bytes cut on UTF-8 character boundaries. With a subscription,
// writeWaiting waits for room in its queue before each chunk.
class eventStreamWriter final : public net::ResponseWriter,
                                public net::Flusher,
                                public queuedStreamWriter {
 public:
  using Emit = std::function<bool(eventFrame)>;
  eventStreamWriter(Context ctx, Emit emit, std::function<void()> on_headers = nullptr,
                    eventSubscription* queue = nullptr);

  net::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;
  Error Flush() override;
  Error writeWaiting(std::string_view data) override;
  void fellBehind() override;
  int status() const { return status_; }

 private:
  Error write(std::string_view data, bool wait);

  net::Header header_;
  int status_ = 0;
  Emit emit_;
  Context ctx_;
  std::string pending_;
  std::function<void()> on_headers_;
  eventSubscription* queue_;
};

// The HTTP layer's handler-abort signal: thrown by a handler to stop its response midway.
class handlerAbort final : public std::exception {
 public:
  const char* what() const noexcept override { return "handler aborted"; }
};

}  // namespace quelt::appserver
