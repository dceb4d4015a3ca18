/*
 * Turns the change between two conversation checkpoints into a delta and rebuilds the newer
 * checkpoint from it. The archive travels as a count of leading messages kept from the base plus
 * the ones after them; the current list travels as segments that either carry messages or name a
 * range of the archive. Those ranges index the resulting archive, not the base's, so the archive
 * must be rebuilt first.
 */
#include <span>
#include <string_view>
#include <unordered_map>

#include "conversation/replica.h"
#include "conversation/transfer_size.h"

namespace quelt::conversation {
namespace {

constexpr int64_t kDeltaFormat = 1;

Error InvalidDelta() { return NewError("invalid conversation delta"); }

// An absent list reads as empty here; the delta's null flags carry the difference.
std::span<const Message> ListOf(const std::optional<std::vector<Message>>& list) {
  return list ? std::span<const Message>(*list) : std::span<const Message>();
}

bool IsReference(const Segment& s) { return s.Messages.empty(); }

// Checks the delta against base and measures the checkpoint it builds, all before anything is
// copied: a small delta whose segments repeat a long archive must not grow a huge checkpoint.
Error CheckApply(const Delta& d, const Snapshot* base) {
  if (d.DeltaFormat != kDeltaFormat) return ErrProtocol;
  // A delta made without a base applies only without one, and otherwise the heads must match,
  // since ArchiveKeep counts messages of that exact base.
  if (base == nullptr ? !d.Base.empty() : (d.Base.empty() || d.Base != base->Head)) {
    return ErrConflict;
  }
  const int64_t base_archive = base && base->Archive ? std::ssize(*base->Archive) : 0;
  // With no base archive the limit is 0, so the loop below never dereferences a missing one.
  if (d.ArchiveKeep < 0 || d.ArchiveKeep > base_archive) return InvalidDelta();

  QUELT_ASSIGN_OR_RETURN(TransferSize size, TransferSize::ForHeader(HeaderOf(d)));
  if (!d.NullArchive) size.archive().MarkPresent();
  if (!d.NullCurrent) size.current().MarkPresent();
  // prefix[i]: bytes of the result's first i archive messages.
  std::vector<int64_t> prefix = {0};
  auto add_archive = [&](const Message& m) -> Error {
    QUELT_ASSIGN_OR_RETURN(int64_t n, MessageBytes(m));
    prefix.push_back(prefix.back() + n);
    size.archive().Add(n, 1);
    return size.Exceeds() ? ErrTooLarge : Error{};
  };
  for (int64_t i = 0; i < d.ArchiveKeep; ++i) {
    QUELT_RETURN_IF_ERROR(add_archive((*base->Archive)[i]));
  }
  for (const Message& m : d.Archive) QUELT_RETURN_IF_ERROR(add_archive(m));

  // prefix holds one entry more than there are messages: sizes 10, 20, 30 give {0, 10, 30, 60}.
  const int64_t archive_len = std::ssize(prefix) - 1;
  for (const Segment& seg : d.Current) {
    if (!IsReference(seg)) {
      if (seg.Start != 0 || seg.Count != 0) return InvalidDelta();
      for (const Message& m : seg.Messages) {
        QUELT_ASSIGN_OR_RETURN(int64_t n, MessageBytes(m));
        size.current().Add(n, 1);
        if (size.Exceeds()) return ErrTooLarge;
      }
      continue;
    }
    // Subtracting Start instead of adding it to Count avoids overflow on huge values; with 5
    // messages and Start 3, Count may be 1 or 2.
    if (seg.Start < 0 || seg.Count <= 0 || seg.Start > archive_len ||
        seg.Count > archive_len - seg.Start) {
      return InvalidDelta();
    }
    // Two lookups price a range of whatever length: with the sizes above, Start 1 and Count 2 cost
    // 60 - 10 = 50.
    size.current().Add(prefix[seg.Start + seg.Count] - prefix[seg.Start], seg.Count);
    if (size.Exceeds()) return ErrTooLarge;
  }
  return {};
}

void Append(std::optional<std::vector<Message>>& list, const Message& m) {
  if (!list) list.emplace();
  list->push_back(m);
}

}  // namespace

Result<Delta> Diff(const Snapshot* base, const Snapshot& next) {
  QUELT_ASSIGN_OR_RETURN(TransferSize size, TransferSize::ForHeader(next));
  if (next.Current) size.current().MarkPresent();
  if (next.Archive) size.archive().MarkPresent();

  Delta d;
  d.DeltaFormat = kDeltaFormat;
  d.SchemaVersion = next.SchemaVersion;
  d.OperationID = next.OperationID;
  d.ConversationID = next.ConversationID;
  d.SourceID = next.SourceID;
  d.Parent = next.Parent;
  d.Head = next.Head;
  d.NullArchive = !next.Archive.has_value();
  d.NullCurrent = !next.Current.has_value();

  const std::span<const Message> archive = ListOf(next.Archive);
  std::vector<std::string> keys;
  keys.reserve(archive.size());
  std::unordered_map<std::string_view, int64_t> first_at;
  for (const Message& m : archive) {
    QUELT_ASSIGN_OR_RETURN(std::string key, json::Canonical(m));
    size.archive().Add(std::ssize(key), 1);
    if (size.Exceeds()) return ErrTooLarge;
    keys.push_back(std::move(key));
  }
  // The views point into keys, so it must stay unchanged from here on. emplace keeps the first
  // index of a repeated message.
  for (size_t i = 0; i < keys.size(); ++i) first_at.emplace(keys[i], static_cast<int64_t>(i));

  if (base != nullptr) {
    d.Base = base->Head;
    const std::span<const Message> base_archive = ListOf(base->Archive);
    // Base A B C against next A B D keeps 2 and sends only D.
    while (d.ArchiveKeep < std::ssize(base_archive) && d.ArchiveKeep < std::ssize(archive)) {
      QUELT_ASSIGN_OR_RETURN(std::string key, json::Canonical(base_archive[d.ArchiveKeep]));
      if (key != keys[d.ArchiveKeep]) break;
      ++d.ArchiveKeep;
    }
  }
  d.Archive.assign(archive.begin() + d.ArchiveKeep, archive.end());

  if (next.Current) {
    for (const Message& m : *next.Current) {
      QUELT_ASSIGN_OR_RETURN(std::string key, json::Canonical(m));
      size.current().Add(std::ssize(key), 1);
      if (size.Exceeds()) return ErrTooLarge;
      Segment* last = d.Current.empty() ? nullptr : &d.Current.back();
      if (last != nullptr && IsReference(*last)) {
        // Extending the open range comes before the lookup, which knows only first positions:
        // archive and current both A B A C give one range of 4, where a lookup would send the
        // second A back to 0 and split it.
        const int64_t after = last->Start + last->Count;
        if (after < std::ssize(keys) && keys[after] == key) {
          ++last->Count;
          continue;
        }
      }
      if (auto it = first_at.find(key); it != first_at.end()) {
        d.Current.push_back(Segment{.Start = it->second, .Count = 1, .Messages = {}});
      } else if (last != nullptr && !IsReference(*last)) {
        last->Messages.push_back(m);
      } else {
        d.Current.push_back(Segment{.Start = 0, .Count = 0, .Messages = {m}});
      }
    }
  }
  return d;
}

Result<Snapshot> Delta::Apply(const Snapshot* base) const {
  // Must come first: the loops below index the base and the archive without checks of their own.
  QUELT_RETURN_IF_ERROR(CheckApply(*this, base));
  Snapshot out = HeaderOf(*this);
  if (!NullArchive) out.Archive.emplace();
  for (int64_t i = 0; i < ArchiveKeep; ++i) Append(out.Archive, (*base->Archive)[i]);
  for (const Message& m : Archive) Append(out.Archive, m);
  if (!NullCurrent) out.Current.emplace();
  for (const Segment& seg : Current) {
    if (!IsReference(seg)) {
      for (const Message& m : seg.Messages) Append(out.Current, m);
      continue;
    }
    for (int64_t i = seg.Start; i < seg.Start + seg.Count; ++i) {
      Append(out.Current, (*out.Archive)[i]);
    }
  }
  QUELT_RETURN_IF_ERROR(out.Validate());
  return out;
}

}  // namespace quelt::conversation
