/*
 * Inflates gzip data in two ways over the same kind of zlib state: GzipInflater takes pieces
 * pushed by its caller, and GzipReader pulls them from a ByteSource. Both point the state at some
 * input and call step, which moves on to the next member when bytes follow a finished one. Whether
 * the input ended properly is decided in Finish and in fill, where no more bytes are to come.
 * GzipReader keeps its first failure and returns it from then on.
 */
#include "archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quelt::archive {

Result<size_t> BytesSource::Read(std::span<char> buf) {
  if (data_.empty()) return ErrEOF;
  const size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// One zlib inflation state for gzip members, reset at the start of each member.
struct GzipState {
  z_stream z;
  gz_header head;
  bool ok = false;
  bool any_member = false;
  bool ended = false;  // the last member seen has ended

  GzipState() {
    std::memset(&z, 0, sizeof z);
    std::memset(&head, 0, sizeof head);
    // Adding 16 to the window bits makes zlib accept the gzip format only. zlib keeps the pointer
    // to head and fills it while inflating, so this struct must stay at one address.
    ok = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK && inflateGetHeader(&z, &head) == Z_OK;
  }
  ~GzipState() { inflateEnd(&z); }

  // Starts the next member (the bytes after a member's end).
  bool nextMember() {
    // The reset keeps next_in and avail_in, so the leftover bytes become the start of the next
    // member. It also drops the header request, which is why inflateGetHeader is called again.
    if (inflateReset(&z) != Z_OK) return false;
    std::memset(&head, 0, sizeof head);
    if (inflateGetHeader(&z, &head) != Z_OK) return false;
    ended = false;
    return true;
  }

  Error dataError() const {
    std::string msg = z.msg != nullptr ? z.msg : "corrupt data";
    // zlib sets done to 1 once a header is complete; 0 means unfinished and -1 not gzip, so both
    // of those count as header errors.
    if (head.done != 1) return WrapWithText("gzip: invalid header", {ErrGzipHeader});
    return NewError("gzip: " + msg);
  }

  // Inflates from z's input into out (at most avail bytes); the number written.
  Result<size_t> step(char* out, size_t avail) {
    if (!ok) return NewError("gzip: cannot start decompression");
    // The reset waits until more bytes are there. Done right at a member's end, it would clear
    // `ended`, and a complete stream would look cut off.
    if (ended && z.avail_in > 0) {
      if (!nextMember()) return NewError("gzip: cannot start decompression");
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(avail);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = avail - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
      any_member = true;
      return n;
    }
    // No progress was possible with the present input; this is not fatal, and the caller can go on
    // with more bytes.
    if (rc == Z_BUF_ERROR) return n;
    if (rc != Z_OK) return dataError();
    return n;
  }
};

GzipInflater::GzipInflater() : z_(std::make_unique<GzipState>()) {}
GzipInflater::~GzipInflater() = default;

Error GzipInflater::Feed(std::string_view in, std::string* out, int64_t limit) {
  z_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_->z.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  // The limit is tested between steps, so out can end up to 65,536 bytes above it. Input left over
  // then is not kept for a later call.
  while (z_->z.avail_in > 0 && static_cast<int64_t>(out->size()) <= limit) {
    QUELT_ASSIGN_OR_RETURN(size_t n, z_->step(buf, sizeof buf));
    out->append(buf, n);
    if (n == 0 && !z_->ended && z_->z.avail_in == 0) break;
  }
  return {};
}

Error GzipInflater::Finish() const {
  if (!z_->any_member && z_->z.total_in == 0 && z_->head.done != 1) {
    return WrapWithText("gzip: invalid header", {ErrGzipHeader});
  }
  if (!z_->ended) {
    // Input that stops inside a header counts as not gzip; past the header it counts as cut off.
    if (z_->head.done != 1) return WrapWithText("gzip: invalid header", {ErrGzipHeader});
    return ErrUnexpectedEOF;
  }
  return {};
}

GzipReader::GzipReader(ByteSource* src) : src_(src), z_(std::make_unique<GzipState>()) {
  in_.resize(64 * 1024);
  out_.reserve(64 * 1024);
}
GzipReader::~GzipReader() = default;

// Inflates the next piece into out_; ErrEOF at the end of the last member.
Error GzipReader::fill() {
  out_.resize(64 * 1024);
  out_pos_ = 0;
  for (;;) {
    if (z_->z.avail_in == 0) {
      if (!src_eof_) {
        Result<size_t> n = src_->Read(std::span<char>(in_.data(), in_.size()));
        if (!n.ok()) {
          if (!Is(n.err(), ErrEOF)) return n.err();
          src_eof_ = true;
        } else {
          z_->z.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_->z.avail_in = static_cast<uInt>(*n);
        }
      }
      if (src_eof_ && z_->z.avail_in == 0) {
        out_.clear();
        if (z_->ended) return ErrEOF;
        if (z_->head.done != 1) {
          // This applies to the first member only: once one has ended, input stopping inside the
          // next header gives ErrUnexpectedEOF.
          if (!z_->any_member) return WrapWithText("gzip: invalid header", {ErrGzipHeader});
        }
        return ErrUnexpectedEOF;
      }
    }
    Result<size_t> n = z_->step(out_.data(), out_.size());
    if (!n.ok()) {
      out_.clear();
      return n.err();
    }
    // A step may write nothing, as for an empty member or while a header is read. Looping on keeps
    // Read from returning 0 bytes for a non-empty buffer.
    if (*n > 0) {
      out_.resize(*n);
      return {};
    }
  }
}

Error GzipReader::Start() {
  if (failed_) return failed_;
  if (z_->head.done == 1 || z_->any_member || out_pos_ < out_.size()) return {};
  Error err = fill();
  // The first piece stays in out_ for Read. ErrEOF here means a valid stream without content,
  // which the next Read reports.
  if (!err || Is(err, ErrEOF)) return {};
  if (Is(err, ErrUnexpectedEOF) && z_->head.done != 1) {
    err = WrapWithText("gzip: invalid header", {ErrGzipHeader});
  }
  failed_ = err;
  return err;
}

Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (out_pos_ >= out_.size()) {
    if (failed_) return failed_;
    if (Error err = fill()) {
      failed_ = err;
      return err;
    }
  }
  const size_t n = std::min(buf.size(), out_.size() - out_pos_);
  std::memcpy(buf.data(), out_.data() + out_pos_, n);
  out_pos_ += n;
  return n;
}

}  // namespace quelt::archive
