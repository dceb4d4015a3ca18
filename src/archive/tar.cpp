/*
 * Reads a tar archive as a forward-only stream of 512-byte blocks. Next skips what is left of the
 * previous entry, gathers PAX records and GNU long names until the header they belong to arrives,
 * and applies them to it. Read then hands out that entry's data and counts it off remaining_, so a
 * caller may leave an entry partly or wholly unread but cannot go back. Failures are kept in
 * failed_, since the position in the stream is no longer known after one; the archive's end is
 * kept the same way, while the end of one entry's data is not.
 */
#include "archive/tar.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/strconv.h"

namespace quelt::archive {
namespace {

constexpr size_t kBlock = 512;
// Largest PAX header or GNU long name read into memory.
constexpr int64_t kMaxSpecialSize = 1 << 20;

Error headerError(std::string_view what) {
  return WrapWithText("archive/tar: " + std::string(what), {ErrTarHeader});
}

// A NUL-terminated field.
std::string field(const char* p, size_t n) {
  // A text that fills its whole field has no NUL, and then all n bytes belong to it.
  const void* nul = std::memchr(p, 0, n);
  return std::string(p, nul != nullptr ? static_cast<const char*>(nul) - p : n);
}

// An octal number (spaces and NULs around it) or a base-256 number (GNU, high bit of the first
// byte set).
Result<int64_t> number(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (u[0] & 0x80) != 0) {
    if ((u[0] & 0x40) != 0) return headerError("negative base-256 number");
    // Removes the marker bit and the sign bit already tested, leaving six value bits of the first
    // byte.
    uint64_t v = u[0] & 0x3F;
    for (size_t i = 1; i < n; ++i) {
      // Tested before the shift, while the top byte is still there to be seen; afterwards the lost
      // bits could not be noticed.
      if (v > (UINT64_MAX >> 8)) return headerError("base-256 number out of range");
      v = (v << 8) | u[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return headerError("base-256 number out of range");
    return static_cast<int64_t>(v);
  }
  // Trimming both ends lets a field of only blanks or NULs read as 0, while a blank between digits
  // is still an error.
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == 0)) ++b;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == 0)) --e;
  int64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (p[i] < '0' || p[i] > '7') return headerError("invalid octal number");
    // At most INT64_MAX >> 3 may be shifted: with a last digit of 7 that gives exactly INT64_MAX.
    if (v > (INT64_MAX >> 3)) return headerError("octal number out of range");
    v = (v << 3) | (p[i] - '0');
  }
  // For example "0000644" followed by a NUL gives 6*64 + 4*8 + 4 = 420.
  return v;
}

bool checksumOK(const char* block) {
  Result<int64_t> want = number(block + 148, 8);
  if (!want.ok()) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum field itself counts as eight spaces, because its value cannot be part of its
    // own sum.
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  // Some old tar programs summed signed chars, so either sum is accepted. The two differ only when
  // a byte is 0x80 or above.
  return *want == unsigned_sum || *want == signed_sum;
}

// "<length> <key>=<value>\n" records.
Result<std::map<std::string, std::string>> parsePAX(std::string_view data) {
  std::map<std::string, std::string> out;
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return headerError("invalid PAX record");
    int64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || len > (INT64_MAX / 10)) return headerError("invalid PAX record");
      len = len * 10 + (c - '0');
    }
    // The length counts the whole record, its own digits and the newline included: "12 path=a/b\n"
    // has 12 bytes. The range tests come first so that data[len - 1] is within the data and the
    // subtraction below cannot go under zero.
    if (len <= static_cast<int64_t>(sp) + 1 || len > static_cast<int64_t>(data.size()) ||
        data[len - 1] != '\n') {
      return headerError("invalid PAX record");
    }
    // In that example sp is 2, so 12 - 2 - 2 = 8 bytes are taken from offset 3: "path=a/b".
    std::string_view record = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return headerError("invalid PAX record");
    // A later record with the same key replaces the earlier one. Splitting at the first '=' leaves
    // further ones in the value.
    out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
  }
  return out;
}

}  // namespace

Error TarReader::readFull(char* buf, size_t n, bool eof_ok) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = src_->Read(std::span<char>(buf + got, n - got));
    if (!r.ok()) {
      // The end is a clean one only before the first byte and where the caller allows it; after
      // part of the bytes it means a cut archive.
      if (Is(r.err(), ErrEOF)) return got == 0 && eof_ok ? ErrEOF : ErrUnexpectedEOF;
      return r.err();
    }
    got += *r;
  }
  return {};
}

Error TarReader::skip(int64_t n) {
  char buf[16 * 1024];
  while (n > 0) {
    // A ByteSource cannot seek, so skipped bytes are read and dropped, one buffer at a time.
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    if (Error err = readFull(buf, want, false)) return err;
    n -= static_cast<int64_t>(want);
  }
  return {};
}

Result<std::string> TarReader::readSpecial(int64_t size) {
  // Checked before the allocation, so a size field cannot ask for a huge string.
  if (size < 0 || size > kMaxSpecialSize) return headerError("extended header too large");
  std::string data(static_cast<size_t>(size), '\0');
  if (Error err = readFull(data.data(), data.size(), false)) return err;
  // Data is filled up to a whole block: 700 bytes need 324 more, while 512 or 0 need none.
  const int64_t pad = (kBlock - size % kBlock) % kBlock;
  if (Error err = skip(pad)) return err;
  return data;
}

Result<TarEntry> TarReader::Next() {
  if (failed_) return failed_;
  // Brings the stream to the next header, however much of the last entry was read; on the first
  // call there is nothing to skip.
  if (Error err = skip(remaining_ + padding_)) {
    failed_ = err;
    return err;
  }
  remaining_ = padding_ = 0;
  std::map<std::string, std::string> pax;
  std::string long_name, long_link;
  bool have_long_name = false, have_long_link = false;
  for (;;) {
    char block[kBlock];
    // An archive may end without a zero block, but not while a long name or PAX records still wait
    // for their entry.
    Error err = readFull(block, kBlock, !have_long_name && !have_long_link && pax.empty());
    // One zero block ends the archive. This must come before the checksum test, which such a block
    // fails: its field reads 0 while the eight counted spaces add up to 256.
    if (!err && std::all_of(block, block + kBlock, [](char c) { return c == 0; })) err = ErrEOF;
    if (!err && !checksumOK(block)) err = headerError("bad checksum");
    if (err) {
      failed_ = err;
      return err;
    }
    TarEntry e;
    e.type = block[156];
    Result<int64_t> size = number(block + 124, 12);
    Result<int64_t> mode = number(block + 100, 8);
    Result<int64_t> mtime = number(block + 136, 12);
    for (const Result<int64_t>* r : {&size, &mode, &mtime}) {
      if (!r->ok()) {
        failed_ = r->err();
        return failed_;
      }
    }
    e.size = *size;
    e.mode = *mode;
    e.mtime = *mtime;
    e.name = field(block, 100);
    e.linkname = field(block + 157, 100);
    const std::string_view magic(block + 257, 6);
    // The NUL is part of the comparison. GNU tar writes a space there and uses the bytes at 345
    // for other things, so they are a name prefix only with this magic.
    if (magic == std::string_view("ustar\0", 6)) {
      const std::string prefix = field(block + 345, 155);
      if (!prefix.empty()) e.name = prefix + "/" + e.name;
    }
    if (e.type == 'x' || e.type == 'X') {
      Result<std::string> data = readSpecial(e.size);
      Result<std::map<std::string, std::string>> records =
          data.ok() ? parsePAX(*data) : Result<std::map<std::string, std::string>>(data.err());
      if (!records.ok()) {
        failed_ = records.err();
        return failed_;
      }
      // Several extended headers before one entry add up, and a later one wins for the same key.
      for (auto& [key, value] : *records) pax[key] = value;
      continue;
    }
    if (e.type == 'L' || e.type == 'K') {
      Result<std::string> data = readSpecial(e.size);
      if (!data.ok()) {
        failed_ = data.err();
        return failed_;
      }
      // GNU tar ends the stored name with a NUL, which field cuts off.
      std::string text = field(data->data(), data->size());
      if (e.type == 'L') {
        long_name = std::move(text);
        have_long_name = true;
      } else {
        long_link = std::move(text);
        have_long_link = true;
      }
      continue;
    }
    if (have_long_name) e.name = long_name;
    if (have_long_link) e.linkname = long_link;
    // Applied after the GNU long names, so a PAX path or linkpath wins over them and over the
    // header's own fields.
    if (auto it = pax.find("path"); it != pax.end()) e.name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) e.linkname = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      Result<int64_t> v = ParseInt(it->second, 10, 64);
      if (!v.ok() || *v < 0) {
        failed_ = headerError("invalid PAX size");
        return failed_;
      }
      // Must be set before remaining_ and padding_ are worked out below, or the next header would
      // be looked for at the wrong place.
      e.size = *v;
    }
    if (e.type == kTarPAXGlobal) {
      Result<std::string> data = readSpecial(e.size);
      Result<std::map<std::string, std::string>> records =
          data.ok() ? parsePAX(*data) : Result<std::map<std::string, std::string>>(data.err());
      if (!records.ok()) {
        failed_ = records.err();
        return failed_;
      }
      // Global records are handed to the caller as an entry of their own; the reader does not
      // apply them to the entries that follow.
      e.pax = std::move(*records);
      // readSpecial has already consumed the data and its padding, so Read finds nothing here and
      // the next call skips nothing.
      e.size = 0;
      return e;
    }
    // Links, devices, folders and FIFOs carry no data whatever their size field says.
    if (e.type == kTarHardLink || e.type == kTarSymlink || e.type == kTarCharDevice ||
        e.type == kTarBlockDevice || e.type == kTarDirectory || e.type == kTarFIFO) {
      // Counting a size here would make the next call skip over the headers that follow as if they
      // were data.
      e.size = 0;
    }
    remaining_ = e.size;
    padding_ = (kBlock - e.size % kBlock) % kBlock;
    return e;
  }
}

Result<size_t> TarReader::Read(std::span<char> buf) {
  if (failed_) return failed_;
  if (remaining_ == 0) return ErrEOF;
  // Capped at the entry's end, so padding and the next header never reach the caller as data.
  const size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, buf.size()));
  Result<size_t> n = src_->Read(buf.first(want));
  if (!n.ok()) {
    // The source ended while the entry still owed bytes, so this end must not look like the normal
    // end of an entry.
    failed_ = Is(n.err(), ErrEOF) ? ErrUnexpectedEOF : n.err();
    return failed_;
  }
  remaining_ -= static_cast<int64_t>(*n);
  return n;
}

}  // namespace quelt::archive
