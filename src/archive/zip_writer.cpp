/*
 * Builds a zip archive front to back and hands it to a callback. Create finishes the entry before
 * it, notes the archive offset and emits a local header; Write updates the checksum and plain size
 * and feeds one shared deflate stream; FinishEntry flushes that stream and emits the totals. Close
 * then turns the remembered entries into the central directory and end records. Output goes
 * through Emit, which advances offset_ even while bytes wait in buf_, so recorded offsets hold
 * before the sink has seen them. Failures land in err_ through Fail and block later calls.
 */
#include "archive/zip_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "archive/zip.h"
#include "base/utf8.h"

namespace quelt::archive {
namespace {

// The Put helpers write the low byte first, so 0x04034b50 goes out as 50 4b 03 04, which is "PK"
// followed by 3 and 4.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraID = 0x0001;
constexpr uint16_t kTimestampExtraID = 0x5455;

constexpr uint16_t kVersion20 = 20;  // deflate, data descriptor
constexpr uint16_t kVersion45 = 45;  // zip64
constexpr uint16_t kCreatorFAT = 0;
constexpr uint16_t kCreatorUnix = 3;

constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;

// Each is both a limit and a marker: a field of all ones sends the reader to a Zip64 record. Hence
// the comparisons with >=, since a true value of 0xFFFFFFFF would read as the marker.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint16_t kMax16 = std::numeric_limits<uint16_t>::max();

constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kChunk = 64 * 1024;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Whether the name needs the UTF-8 flag: it holds non-ASCII bytes that are valid UTF-8.
bool NeedsUTF8Flag(std::string_view name) {
  const bool wide = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
  return wide && utf8::Valid(name);
}

// MS-DOS date and time of t in its own zone, clamped to the range the format holds.
void DosTime(const Time& t, uint16_t* dos_date, uint16_t* dos_time) {
  // 2024-03-05 14:30:22 packs to (44 << 9) | (3 << 5) | 5 = 22629 and (14 << 11) | (30 << 5) | 11
  // = 29643; seconds are halved, so an odd second drops to the even one below.
  int year = t.Year();
  if (year < 1980) {
    *dos_date = (1 << 5) | 1;  // 1980-01-01
    *dos_time = 0;
    return;
  }
  if (year > 2107) {
    *dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    *dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *dos_date =
      static_cast<uint16_t>(((year - 1980) << 9) | (static_cast<int>(t.Month()) << 5) | t.Day());
  *dos_time = static_cast<uint16_t>((t.Hour() << 11) | (t.Minute() << 5) | (t.Second() / 2));
}

// The extended timestamp field: the modification time in Unix seconds.
void PutTimestampExtra(std::string& out, int64_t unix_time) {
  Put16(out, kTimestampExtraID);
  // One flag byte and four bytes of time.
  Put16(out, 5);
  out.push_back(1);  // modification time present
  Put32(out, static_cast<uint32_t>(std::clamp<int64_t>(unix_time, 0, kMax32)));
}

}  // namespace

struct ZipWriter::Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() {
    // Negative window bits make zlib produce raw deflate without its own header and trailer, as a
    // zip entry needs.
    ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) ==
         Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
};

ZipWriter::ZipWriter(ZipSink sink) : sink_(std::move(sink)), deflater_(new Deflater()) {
  buf_.reserve(kBufferSize);
}

// Defined here because unique_ptr needs the complete Deflater to delete it. It does not call
// Close, so a writer dropped early leaves out the directory and whatever is still in buf_.
ZipWriter::~ZipWriter() = default;

Error ZipWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

Error ZipWriter::Drain() {
  if (buf_.empty()) return Error();
  Error err = sink_(buf_);
  // Counted and cleared before the error is looked at, so a piece the sink refused still counts in
  // written_ and is not sent again.
  written_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  if (err) return Fail(err);
  return Error();
}

Error ZipWriter::Emit(std::string_view data) {
  offset_ += data.size();
  // Buffered bytes must leave before a piece that does not fit, or a large piece sent directly
  // would overtake them. With 60,000 bytes waiting, a piece of 10,000 drains them and is then
  // buffered itself, while one of 65,536 goes to the sink without being copied.
  if (buf_.size() + data.size() > kBufferSize) {
    if (Error err = Drain()) return err;
  }
  if (data.size() >= kBufferSize) {
    Error err = sink_(data);
    written_ += static_cast<int64_t>(data.size());
    if (err) return Fail(err);
    return Error();
  }
  buf_.append(data);
  return Error();
}

Error ZipWriter::Create(const ZipFileHeader& header) {
  if (err_) return err_;
  if (closed_) return Fail(NewError("zip: write to closed writer"));
  if (!deflater_->ok) return Fail(NewError("zip: deflate unavailable"));
  if (header.name.size() > kMax16) return Fail(NewError("zip: file name too long"));
  if (open_) {
    if (Error err = FinishEntry()) return err;
  }
  Entry e;
  e.name = header.name;
  e.flags = kFlagDataDescriptor | (NeedsUTF8Flag(header.name) ? kFlagUTF8 : 0);
  if (header.modified) {
    DosTime(*header.modified, &e.dosDate, &e.dosTime);
    e.unixTime = header.modified->Unix();
  }
  e.mode = header.mode;
  // Read after FinishEntry and before the header is emitted, so that it points at this entry's
  // local header; the directory repeats it.
  e.offset = offset_;

  std::string extra;
  if (e.unixTime) PutTimestampExtra(extra, *e.unixTime);
  std::string head;
  Put32(head, kLocalHeaderSig);
  Put16(head, kVersion20);
  Put16(head, e.flags);
  Put16(head, kZipDeflate);
  Put16(head, e.dosTime);
  Put16(head, e.dosDate);
  Put32(head, 0);  // checksum and sizes follow the data
  Put32(head, 0);
  Put32(head, 0);
  Put16(head, static_cast<uint16_t>(e.name.size()));
  Put16(head, static_cast<uint16_t>(extra.size()));
  head += e.name;
  head += extra;
  entries_.push_back(std::move(e));
  open_ = true;
  // The stream is reused from entry to entry; the reset drops the earlier history so that this
  // entry can be decompressed on its own.
  if (deflateReset(&deflater_->z) != Z_OK) return Fail(NewError("zip: deflate reset failed"));
  return Emit(head);
}

// Feeds data in steps of up to 64 KiB: 70,001 bytes go in as 65,536 and 4,465. The loop body runs
// once even for empty data, which is how FinishEntry gets the tail out with finish set.
Error ZipWriter::Deflate(std::string_view data, bool finish) {
  z_stream& z = deflater_->z;
  Entry& e = entries_.back();
  std::array<char, kChunk> out;
  size_t pos = 0;
  while (true) {
    const size_t take = std::min(data.size() - pos, kChunk);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    z.avail_in = static_cast<uInt>(take);
    const bool last = finish && pos + take == data.size();
    const int mode = last ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output array means deflate may hold more, so it is called again; if nothing was left,
    // that call yields zero bytes and Z_BUF_ERROR, which is not a failure. The last step repeats
    // until Z_STREAM_END, without which the entry would lack its final block.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, mode);
      if (rc == Z_STREAM_ERROR) return Fail(NewError("zip: deflate failed"));
      const size_t have = out.size() - z.avail_out;
      e.compressed += have;
      if (have > 0) {
        if (Error err = Emit(std::string_view(out.data(), have))) return err;
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    pos += take;
    if (pos >= data.size()) break;
  }
  return Error();
}

Error ZipWriter::Write(std::string_view data) {
  if (err_) return err_;
  if (!open_) return Fail(NewError("zip: write outside an entry"));
  if (data.empty()) return Error();
  Entry& e = entries_.back();
  // crc32 takes at most 4 GiB at a time.
  for (size_t pos = 0; pos < data.size();) {
    const size_t n = std::min<size_t>(data.size() - pos, 1u << 30);
    e.crc = static_cast<uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(data.data() + pos), static_cast<uInt>(n)));
    pos += n;
  }
  e.uncompressed += data.size();
  return Deflate(data, false);
}

// ErrEOF ends the copy but not the entry, so more can be written after it. Another read error
// sticks in the writer, because bytes already passed on cannot be taken back.
Error ZipWriter::Copy(ByteSource& src) {
  if (err_) return err_;
  std::string buf(kChunk, '\0');
  while (true) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) return Error();
      return Fail(n.err());
    }
    if (Error err = Write(std::string_view(buf.data(), *n))) return err;
  }
}

Error ZipWriter::FinishEntry() {
  if (Error err = Deflate(std::string_view(), true)) return err;
  open_ = false;
  const Entry& e = entries_.back();
  std::string desc;
  Put32(desc, kDataDescriptorSig);
  Put32(desc, e.crc);
  if (e.compressed >= kMax32 || e.uncompressed >= kMax32) {
    Put64(desc, e.compressed);
    Put64(desc, e.uncompressed);
  } else {
    Put32(desc, static_cast<uint32_t>(e.compressed));
    Put32(desc, static_cast<uint32_t>(e.uncompressed));
  }
  return Emit(desc);
}

Error ZipWriter::Close() {
  if (err_) return err_;
  if (closed_) return Fail(NewError("zip: writer already closed"));
  if (open_) {
    if (Error err = FinishEntry()) return err;
  }
  closed_ = true;
  const uint64_t dir_start = offset_;
  std::string rec;
  for (const Entry& e : entries_) {
    rec.clear();
    const bool zip64 = e.compressed >= kMax32 || e.uncompressed >= kMax32 || e.offset >= kMax32;
    const bool offset64 = e.offset >= kMax32;
    std::string extra;
    if (zip64) {
      // Both sizes always, the offset only where its own field overflows.
      Put16(extra, kZip64ExtraID);
      Put16(extra, offset64 ? 24 : 16);
      Put64(extra, e.uncompressed);
      Put64(extra, e.compressed);
      if (offset64) Put64(extra, e.offset);
    }
    if (e.unixTime) PutTimestampExtra(extra, *e.unixTime);
    const uint16_t version = zip64 ? kVersion45 : kVersion20;
    uint32_t external = 0;
    uint16_t creator = kCreatorFAT;
    if (e.mode != 0) {
      creator = kCreatorUnix;
      // Unix mode goes in the upper half, MS-DOS attributes in the low byte: 0100444 is 0x8124 and
      // ends up as 0x81240001, the read-only bit included.
      external = e.mode << 16;
      if (S_ISDIR(e.mode)) external |= 0x10;
      if ((e.mode & 0200) == 0) external |= 0x01;  // MS-DOS read-only
    }
    Put32(rec, kCentralHeaderSig);
    Put16(rec, static_cast<uint16_t>(creator << 8 | version));
    Put16(rec, version);
    Put16(rec, e.flags);
    Put16(rec, kZipDeflate);
    Put16(rec, e.dosTime);
    Put16(rec, e.dosDate);
    Put32(rec, e.crc);
    // Both size fields carry the marker even if the offset alone is large, to match the two sizes
    // in the extra field. An entry of 10 bytes at 5 GiB has 0xFFFFFFFF here and its real sizes in
    // the extra.
    Put32(rec, zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    Put32(rec, zip64 ? kMax32 : static_cast<uint32_t>(e.uncompressed));
    Put16(rec, static_cast<uint16_t>(e.name.size()));
    Put16(rec, static_cast<uint16_t>(extra.size()));
    Put16(rec, 0);  // comment
    Put16(rec, 0);  // disk number
    Put16(rec, 0);  // internal attributes
    Put32(rec, external);
    Put32(rec, offset64 ? kMax32 : static_cast<uint32_t>(e.offset));
    rec += e.name;
    rec += extra;
    if (Error err = Emit(rec)) return err;
  }
  const uint64_t dir_end = offset_;
  const uint64_t records = entries_.size();
  const uint64_t size = dir_end - dir_start;
  std::string end;
  const bool zip64 = records >= kMax16 || size >= kMax32 || dir_start >= kMax32;
  if (zip64) {
    Put32(end, kZip64EndSig);
    Put64(end, 44);  // size of the rest of this record
    Put16(end, static_cast<uint16_t>(kCreatorUnix << 8 | kVersion45));
    Put16(end, kVersion45);
    Put32(end, 0);  // this disk
    Put32(end, 0);  // disk of the directory
    Put64(end, records);
    Put64(end, records);
    Put64(end, size);
    Put64(end, dir_start);
    Put32(end, kZip64LocatorSig);
    Put32(end, 0);
    // The Zip64 end record comes first in end, so it starts where the directory stopped.
    Put64(end, dir_end);
    Put32(end, 1);  // total disks
  }
  Put32(end, kEndSig);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, zip64 ? kMax16 : static_cast<uint16_t>(records));
  Put16(end, zip64 ? kMax16 : static_cast<uint16_t>(records));
  Put32(end, zip64 ? kMax32 : static_cast<uint32_t>(size));
  Put32(end, zip64 ? kMax32 : static_cast<uint32_t>(dir_start));
  Put16(end, 0);  // comment
  if (Error err = Emit(end)) return err;
  // Without this, an archive smaller than the buffer would not reach the sink at all.
  return Drain();
}

}  // namespace quelt::archive
