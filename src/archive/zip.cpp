/*
 * Reads zip archives through their central directory. ZipReader::Open() finds the end record near
 * the end of the input, follows it to the directory and copies the entries into memory.
 * OpenEntry() goes from an entry to its local header to locate the data, then hands out an
 * EntryReader, which copies or inflates it piece by piece while keeping a byte budget, a running
 * checksum and a byte count. Size and checksum are compared with the directory only when the data
 * is read to its end, and ReadEntry() is a loop over such a reader.
 */
#include "archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quelt::archive {
namespace {

// Goes through unsigned char so that bytes of 0x80 and above are not sign-extended. The bytes 34
// 12 give 0x1234, whatever the byte order or alignment of the machine.
uint16_t le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened before the shift, because a top byte of 0x80 or more would otherwise be
  // shifted into the sign bit of an int. The bytes 50 4b 05 06 give 0x06054b50, which is kEndSig.
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
         (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// Fills the whole buffer, repeating short reads. Running out of input is a format error here,
// since the caller asks for bytes the archive claims to have. A length of 0 succeeds without
// reading.
Error readFullAt(const RandomAccess* src, char* buf, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = src->ReadAt(std::span<char>(buf + got, n - got), offset + got);
    if (!r.ok()) return Is(r.err(), ErrEOF) ? ErrZipFormat : r.err();
    // A read of nothing would otherwise repeat forever.
    if (*r == 0) return ErrZipFormat;
    got += *r;
  }
  return {};
}

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDirSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;

// Inflates (or copies) one entry's data, bounded by limit + 1 bytes of output.
class EntryReader final : public ByteSource {
 public:
  // The budget is one byte more than the limit, so an entry of exactly limit bytes still has
  // budget left for the read that finds its end and runs the checks, while a longer one yields
  // limit + 1 bytes. A negative limit means no bound.
  EntryReader(const RandomAccess* src, const ZipEntry& entry, int64_t data_offset, int64_t limit)
      : src_(src),
        entry_(entry),
        in_pos_(data_offset),
        in_end_(data_offset + entry.compressedSize),
        budget_(limit < 0 ? INT64_MAX : limit + 1) {
    // Zeroed fields make zlib use its own allocator and start with no input, so the first read
    // loads some.
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits select raw deflate, without the zlib header and trailer, which is how
    // zip stores its data.
    if (entry.method == kZipDeflate) inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    in_.resize(64 * 1024);
  }
  ~EntryReader() override {
    if (inflating_) inflateEnd(&z_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    // A failure is permanent: it is returned again on each later call. Once the budget is used up
    // the result is ErrEOF without any check, because the entry's end was not reached.
    if (failed_) return failed_;
    if (done_ || budget_ == 0) return ErrEOF;
    const size_t want = static_cast<size_t>(std::min<int64_t>(budget_, buf.size()));
    Result<size_t> n =
        entry_.method == kZipStore ? readStored(buf.first(want)) : readDeflated(buf.first(want));
    if (!n.ok()) {
      // The normal end is not a failure, so ErrEOF is not stored.
      if (!Is(n.err(), ErrEOF)) failed_ = n.err();
      return n.err();
    }
    budget_ -= static_cast<int64_t>(*n);
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    produced_ += static_cast<int64_t>(*n);
    return n;
  }

 private:
  // Called once the data ended: the entry must be what the directory says.
  Error finish() {
    done_ = true;
    if (produced_ != entry_.uncompressedSize) return failed_ = ErrZipFormat;
    if (crc_ != entry_.crc32) return failed_ = ErrZipChecksum;
    return ErrEOF;
  }

  Result<size_t> readStored(std::span<char> buf) {
    if (in_pos_ >= in_end_) return finish();
    const size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), in_end_ - in_pos_));
    if (Error err = readFullAt(src_, buf.data(), n, in_pos_)) return err;
    in_pos_ += static_cast<int64_t>(n);
    return n;
  }

  Result<size_t> readDeflated(std::span<char> buf) {
    if (!inflating_) return NewError("zip: cannot start decompression");
    for (;;) {
      // New input is loaded only once zlib has used up the last chunk, since loading overwrites
      // in_. Reads stop at in_end_, so the data of the next entry is never fed in.
      if (z_.avail_in == 0 && in_pos_ < in_end_) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(in_.size(), in_end_ - in_pos_));
        if (Error err = readFullAt(src_, in_.data(), n, in_pos_)) return err;
        in_pos_ += static_cast<int64_t>(n);
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = static_cast<uInt>(buf.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t n = buf.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
        // The last bytes go out first. The next call gets Z_STREAM_END again with no output and
        // then runs the final checks.
        if (n > 0) return n;
        return finish();
      }
      // Z_BUF_ERROR only says that no progress was possible with the present buffers, so the loop
      // goes on to load more input or to find that none is left.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return NewError(std::string("flate: ") + (z_.msg != nullptr ? z_.msg : "corrupt input"));
      }
      if (n > 0) return n;
      // All the compressed bytes are used up, yet the deflate stream has not ended.
      if (z_.avail_in == 0 && in_pos_ >= in_end_) return ErrUnexpectedEOF;
    }
  }

  const RandomAccess* src_;
  ZipEntry entry_;
  int64_t in_pos_, in_end_;
  int64_t budget_;
  z_stream z_;
  bool inflating_ = false;
  bool stream_end_ = false;
  bool done_ = false;
  std::string in_;
  uLong crc_ = 0;
  int64_t produced_ = 0;
  Error failed_;
};

}  // namespace

Result<size_t> FileRandomAccess::ReadAt(std::span<char> buf, int64_t offset) const {
  return file_->Pread(buf, offset);
}

Result<size_t> BytesRandomAccess::ReadAt(std::span<char> buf, int64_t offset) const {
  if (offset < 0 || offset >= static_cast<int64_t>(data_.size())) return ErrEOF;
  const size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const RandomAccess* src, size_t max_entries) {
  const int64_t size = src->Size();
  // 22 bytes is the end record without a comment, the smallest an archive can be.
  if (size < 22) return ErrZipFormat;
  // The end record lies in the last 22 bytes plus at most a 65,535-byte comment.
  const int64_t tail_len = std::min<int64_t>(size, 22 + 65535);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (Error err = readFullAt(src, tail.data(), tail.size(), size - tail_len)) return err;
  int64_t at = -1;
  // Searches backwards from the last place a complete record fits, so an archive without a comment
  // matches on the first try, and of several matches the last in the file is taken.
  for (int64_t i = tail_len - 22; i >= 0; --i) {
    if (le32(tail.data() + i) == kEndSig) {
      at = i;
      break;
    }
  }
  if (at < 0) return ErrZipFormat;
  const char* end = tail.data() + at;
  const uint64_t count = le16(end + 10);
  const int64_t dir_size = le32(end + 12);
  const int64_t dir_offset = le32(end + 16);
  // These all-ones values mean that the real numbers are in zip64 records, so they must not be
  // used as they stand.
  if (count == 0xFFFF || dir_offset == 0xFFFFFFFF) {
    return NewError("zip: zip64 archives are not supported");
  }
  // Both operands are 32-bit values held in int64_t, so the sum cannot overflow.
  if (dir_offset + dir_size > size) return ErrZipFormat;
  std::unique_ptr<ZipReader> reader(new ZipReader(src));
  int64_t pos = dir_offset;
  // The test comes before each read, so one entry past the cap is kept: with max_entries 10 and a
  // count of 20 the loop stops at 11 entries.
  for (uint64_t i = 0; i < count && reader->entries_.size() <= max_entries; ++i) {
    char h[46];
    if (Error err = readFullAt(src, h, sizeof h, pos)) return err;
    if (le32(h) != kDirSig) return ErrZipFormat;
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.modTime = le16(h + 12);
    e.modDate = le16(h + 14);
    e.crc32 = le32(h + 16);
    e.compressedSize = le32(h + 20);
    e.uncompressedSize = le32(h + 24);
    const uint16_t name_len = le16(h + 28);
    const uint16_t extra_len = le16(h + 30);
    const uint16_t comment_len = le16(h + 32);
    e.externalAttrs = le32(h + 38);
    e.localHeaderOffset = le32(h + 42);
    e.name.resize(name_len);
    if (Error err = readFullAt(src, e.name.data(), name_len, pos + 46)) return err;
    // Steps over the fixed 46 bytes and the three variable parts; the extra field and the comment
    // are not read. A 5-byte name with neither of them moves pos by 51.
    pos += 46 + name_len + extra_len + comment_len;
    reader->entries_.push_back(std::move(e));
  }
  return reader;
}

Result<std::unique_ptr<ByteSource>> ZipReader::OpenEntry(const ZipEntry& entry,
                                                         int64_t limit) const {
  if (entry.method != kZipStore && entry.method != kZipDeflate) return ErrZipAlgorithm;
  char h[30];
  if (Error err = readFullAt(src_, h, sizeof h, entry.localHeaderOffset)) return err;
  if (le32(h) != kLocalSig) return ErrZipFormat;
  // The lengths come from the local header, as its extra field may differ in length from the one
  // in the directory. At offset 0 with a 5-byte name and no extra field, the data starts at 35.
  const int64_t data = entry.localHeaderOffset + 30 + le16(h + 26) + le16(h + 28);
  if (data + entry.compressedSize > src_->Size()) return ErrZipFormat;
  return std::unique_ptr<ByteSource>(new EntryReader(src_, entry, data, limit));
}

// Output gathered before a failure is dropped, so a caller gets either bytes or an error. Success
// with limit + 1 bytes means the entry was longer than the limit and was not checked.
Result<std::string> ZipReader::ReadEntry(const ZipEntry& entry, int64_t limit) const {
  QUELT_ASSIGN_OR_RETURN(std::unique_ptr<ByteSource> r, OpenEntry(entry, limit));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = r->Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) return out;
      return n.err();
    }
    out.append(buf, *n);
  }
}

}  // namespace quelt::archive
