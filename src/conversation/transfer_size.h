// The canonical size of a checkpoint gathered piece by piece, so that work on an oversize one
// stops as soon as it passes the transfer limit instead of after encoding it whole.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/result.h"
#include "conversation/replica.h"

namespace quelt::conversation {

// A checkpoint with only the header members of s (a Snapshot or a Delta): the lists stay absent.
template <class T>
Snapshot HeaderOf(const T& s) {
  Snapshot header;
  header.SchemaVersion = s.SchemaVersion;
  header.OperationID = s.OperationID;
  header.ConversationID = s.ConversationID;
  header.SourceID = s.SourceID;
  header.Parent = s.Parent;
  header.Head = s.Head;
  return header;
}

// Bytes of one message list: null when absent, else brackets, elements and the commas between.
class ListSize {
 public:
  void MarkPresent() { present_ = true; }
  // Adds `count` elements holding `bytes` bytes between them; the list becomes present.
  void Add(int64_t bytes, int64_t count) {
    present_ = true;
    bytes_ += bytes;
    count_ += count;
  }
  int64_t Bytes() const {
    if (!present_) return 4;  // null
    return 2 + bytes_ + std::max<int64_t>(count_ - 1, 0);
  }

 private:
  bool present_ = false;
  int64_t bytes_ = 0;
  int64_t count_ = 0;
};

class TransferSize {
 public:
  // Starts from every member of the checkpoint but its two lists, which begin absent.
  static Result<TransferSize> ForHeader(const Snapshot& header);

  ListSize& current() { return current_; }
  ListSize& archive() { return archive_; }
  int64_t Bytes() const { return header_ + current_.Bytes() + archive_.Bytes(); }
  bool Exceeds() const { return Bytes() > kMaxTransferBytes; }

 private:
  explicit TransferSize(int64_t header) : header_(header) {}

  int64_t header_;  // the checkpoint's bytes without its two lists
  ListSize current_;
  ListSize archive_;
};

// The length of a message's canonical JSON.
Result<int64_t> MessageBytes(const Message& m);

}  // namespace quelt::conversation
