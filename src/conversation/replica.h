// What travels when a conversation is replicated between the desktop's store, the hosted
// service and the user's cloud computer: checkpoints (`Snapshot`) of the messages in a reduced,
// provider-neutral form, identified by a content digest and chained to their parent; `Delta`s
// that turn one checkpoint into the next; and the small acknowledgement and presence records.
//
// Every record's JSON is a wire and storage format: keys in declaration order, omission rules as
// declared. Digests, the transfer-size test and message comparison all use json::Canonical.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "conversation/errors.h"
#include "conversation/reference.h"
#include "provider/message.h"

namespace quelt::conversation {

// The largest checkpoint, in bytes of canonical JSON, one transfer may carry.
inline constexpr int64_t kMaxTransferBytes = 16 * 1024 * 1024;

// One synced message of a conversation.
struct Message {
  std::vector<Reference> References;  // schema version 2 only
  std::string ExecutorID;
  std::string ExecutionTarget;  // "local" or "cloud"
  std::string Role;
  std::string Content;
  std::string RenderedMarkdown;  // user messages only
  std::vector<provider::ToolCall> ToolCalls;
  std::string ToolCallID;
  std::string Name;
  int64_t Timestamp = 0;
  bool ToolResultError = false;
  std::string RunID;

  friend bool operator==(const Message&, const Message&) = default;
};
QUELT_JSON_RECORD(Message, (References, "references", kOmitEmpty),
                  (ExecutorID, "executor_id", kOmitEmpty),
                  (ExecutionTarget, "execution_target", kOmitEmpty), (Role, "role"),
                  (Content, "content", kOmitEmpty),
                  (RenderedMarkdown, "rendered_markdown", kOmitEmpty),
                  (ToolCalls, "tool_calls", kOmitEmpty), (ToolCallID, "tool_call_id", kOmitEmpty),
                  (Name, "name", kOmitEmpty), (Timestamp, "timestamp", kOmitEmpty),
                  (ToolResultError, "tool_result_error", kOmitEmpty),
                  (RunID, "run_id", kOmitEmpty));
QUELT_JSON_EXTERN(Message);

// A checkpoint of a conversation. The producer fills every other member, then sets
// Head = Digest(). An absent list (nullopt) and an empty one differ, also for the digest.
struct Snapshot {
  int64_t SchemaVersion = 0;  // 1, or 2 when messages may carry references
  std::string OperationID;
  std::string ConversationID;
  std::string SourceID;
  std::string Parent;  // head of the checkpoint this one follows; may be empty
  std::string Head;
  std::optional<std::vector<Message>> Current;
  std::optional<std::vector<Message>> Archive;  // oldest first

  // SHA-256 (lower-case hex) of the canonical JSON of this checkpoint with an empty head.
  Result<std::string> Digest() const;
  // Checks the schema version, the identity lengths, every message (current window first, then
  // the archive) and that Head is the digest; the first failure is returned.
  Error Validate() const;
  // True when the canonical JSON of the whole checkpoint is at most kMaxTransferBytes. Encoding
  // stops as soon as the limit is passed, so an oversize checkpoint is never encoded whole.
  Result<bool> FitsTransfer() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
QUELT_JSON_RECORD(Snapshot, (SchemaVersion, "schema_version"), (OperationID, "operation_id"),
                  (ConversationID, "conversation_id"), (SourceID, "source_id"), (Parent, "parent"),
                  (Head, "head"), (Current, "current"), (Archive, "archive"));
QUELT_JSON_EXTERN(Snapshot);

// One run of a delta's current window: either a reference to Count consecutive messages of the
// resulting archive from Start, or literal Messages (with Start and Count 0).
struct Segment {
  int64_t Start = 0;
  int64_t Count = 0;
  std::vector<Message> Messages;

  friend bool operator==(const Segment&, const Segment&) = default;
};
QUELT_JSON_RECORD(Segment, (Start, "start", kOmitEmpty), (Count, "count", kOmitEmpty),
                  (Messages, "messages", kOmitEmpty));
QUELT_JSON_EXTERN(Segment);

// Turns the checkpoint whose head is Base (none when Base is empty) into the next checkpoint.
// "delta_format" stays the first key: IsDelta tells stored deltas from snapshots by it.
struct Delta {
  int64_t DeltaFormat = 1;
  int64_t SchemaVersion = 0;
  std::string OperationID;
  std::string ConversationID;
  std::string SourceID;
  std::string Parent;
  std::string Head;
  std::string Base;
  int64_t ArchiveKeep = 0;       // leading base archive messages taken over
  std::vector<Message> Archive;  // archive messages after the kept ones
  std::vector<Segment> Current;
  bool NullArchive = false;  // the next checkpoint's archive is absent
  bool NullCurrent = false;  // the next checkpoint's current window is absent

  // The next checkpoint rebuilt on base (nullptr for none), validated. Fails with ErrProtocol
  // for an unknown format, ErrConflict when the delta was not made on base, "invalid
  // conversation delta" for a malformed delta, ErrTooLarge before building a checkpoint over
  // the transfer limit, and otherwise with the result's validation error. Nothing partial is
  // returned.
  Result<Snapshot> Apply(const Snapshot* base) const;

  friend bool operator==(const Delta&, const Delta&) = default;
};
QUELT_JSON_RECORD(Delta, (DeltaFormat, "delta_format"), (SchemaVersion, "schema_version"),
                  (OperationID, "operation_id"), (ConversationID, "conversation_id"),
                  (SourceID, "source_id"), (Parent, "parent"), (Head, "head"), (Base, "base"),
                  (ArchiveKeep, "archive_keep"), (Archive, "archive", kOmitEmpty),
                  (Current, "current", kOmitEmpty), (NullArchive, "null_archive", kOmitEmpty),
                  (NullCurrent, "null_current", kOmitEmpty));
QUELT_JSON_EXTERN(Delta);

// The delta that turns base (nullptr for none) into next. Messages are compared by their
// canonical JSON; current-window messages that repeat archive messages become references.
Result<Delta> Diff(const Snapshot* base, const Snapshot& next);

// True when a stored payload is a delta (it begins with {"delta_format":), false for a snapshot.
bool IsDelta(std::string_view payload);

// Acknowledgement of a sync operation.
struct Receipt {
  std::string OperationID;
  std::string ConversationID;
  std::string Head;
  bool Conflict = false;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};
QUELT_JSON_RECORD(Receipt, (OperationID, "operation_id"), (ConversationID, "conversation_id"),
                  (Head, "head"), (Conflict, "conflict", kOmitEmpty));
QUELT_JSON_EXTERN(Receipt);

// What of a conversation may be synced.
struct Policy {
  bool Enabled = false;      // the conversation is synced at all
  bool ToolResults = false;  // tool results and tool calls may leave the device

  friend bool operator==(const Policy&, const Policy&) = default;
};
QUELT_JSON_RECORD(Policy, (Enabled, "enabled"), (ToolResults, "tool_results"));
QUELT_JSON_EXTERN(Policy);

// One run seen on an executor.
struct RunPresence {
  std::string HistoryHead;
  std::string ConversationID;
  std::string ExecutorID;
  std::string RunID;
  uint64_t Revision = 0;
  std::string State;
  int64_t ObservedAt = 0;
  bool Online = false;

  friend bool operator==(const RunPresence&, const RunPresence&) = default;
};
QUELT_JSON_RECORD(RunPresence, (HistoryHead, "history_head", kOmitEmpty),
                  (ConversationID, "conversation_id"), (ExecutorID, "executor_id"),
                  (RunID, "run_id"), (Revision, "revision"), (State, "state"),
                  (ObservedAt, "observed_at", kOmitEmpty), (Online, "online"));
QUELT_JSON_EXTERN(RunPresence);

// An executor's presence report.
struct Heartbeat {
  int64_t SchemaVersion = 0;
  std::string ExecutorID;
  std::optional<std::vector<RunPresence>> Runs;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
QUELT_JSON_RECORD(Heartbeat, (SchemaVersion, "schema_version"), (ExecutorID, "executor_id"),
                  (Runs, "runs"));
QUELT_JSON_EXTERN(Heartbeat);

// True for the roles a replicated message may have: system, user, assistant, tool, bio_action,
// bio_observation.
bool IsConversationRole(std::string_view role);

}  // namespace quelt::conversation
