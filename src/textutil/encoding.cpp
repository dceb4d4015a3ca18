/*
 * Classifies bytes by their byte order mark and validity, and turns them into UTF-8. ScanBlock
 * decides for DetectText, DecodeText and each chunk of DetectReader, returning the encoding
 * together with the payload to decode. The partial flag runs through all of this: a character cut
 * off at the end is trimmed when more bytes follow; otherwise it makes UTF-8 data not text and
 * becomes U+FFFD in UTF-16. DecodeAs skips detection, so it neither looks for nor strips a byte
 * order mark.
 */
#include "textutil/encoding.h"

#include <cstring>
#include <vector>

#include "base/utf8.h"

namespace quelt::textutil {
namespace {

constexpr uint32_t kCodePageUTF8 = 65001;
constexpr uint32_t kCodePageUTF16LE = 1200;
constexpr uint32_t kCodePageUTF16BE = 1201;
constexpr size_t kReaderChunk = 64 << 10;

const Encoding kUTF16LE{"UTF-16LE", kCodePageUTF16LE, true};
const Encoding kUTF16BE{"UTF-16BE", kCodePageUTF16BE, true};

// Where char is signed, 0xE2 would be negative without the cast, and the range checks on it would
// go wrong.
unsigned char Byte(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }
bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }
bool IsHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Needs i + 1 < data.size(). The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in
// big-endian.
uint16_t Unit(std::string_view data, size_t i, bool big_endian) {
  unsigned char a = Byte(data, i), b = Byte(data, i + 1);
  return big_endian ? uint16_t(a << 8 | b) : uint16_t(b << 8 | a);
}

// The length of data without an unfinished last character. Data that is invalid anyway is kept
// whole, so that validation refuses it instead of this quietly dropping bad bytes.
size_t CompleteUTF8Prefix(std::string_view data) {
  const size_t n = data.size();
  // Stays n when the last three bytes hold no lead byte. Looking back three is enough, since an
  // unfinished character has at most three of its four bytes.
  size_t lead = n;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    if (!IsContinuation(Byte(data, n - back))) {
      lead = n - back;
      break;
    }
  }
  if (lead == n) return n;
  const unsigned char b0 = Byte(data, lead);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range the second byte must fall in
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // Some leads narrow the second byte's range: E0 80 would be an overlong form, ED A0 a
    // surrogate, and F4 90 a value above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return n;  // ASCII, or not a lead byte at all
  }
  const size_t present = n - lead;
  if (present >= need) return n;
  if (present == 1) return lead;
  // In "ab" E2 82, two of three bytes are present and 82 is in range, so the cut falls after "ab".
  // In "ab" E0 80, 80 is below A0 and no later byte could complete it, so everything is kept for
  // validation to refuse.
  const unsigned char b1 = Byte(data, lead + 1);
  if (b1 < lo || b1 > hi) return n;
  if (present == 2) return lead;
  return IsContinuation(Byte(data, lead + 2)) ? lead : n;
}

// UTF-16 data after its byte order mark, with a partial block's unfinished unit and dangling
// high surrogate left out.
std::string_view TrimPartialUTF16(std::string_view data, bool big_endian) {
  // Clearing the lowest bit rounds an odd size down to whole units: 5 becomes 4.
  data = data.substr(0, data.size() & ~size_t(1));
  if (data.size() >= 2 && IsHighSurrogate(Unit(data, data.size() - 2, big_endian))) {
    data.remove_suffix(2);
  }
  return data;
}

// The payload is a view into the scanned bytes, which must outlive it.
struct Scanned {
  Encoding encoding;
  std::string_view payload;  // without byte order mark and, when partial, unfinished character
};

std::optional<Scanned> ScanUTF16(std::string_view data, bool partial, bool big_endian) {
  // A zero unit is UTF-16's NUL and means not text. The loop bound leaves out an odd last byte.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    if (Unit(data, i, big_endian) == 0) return std::nullopt;
  }
  if (partial) data = TrimPartialUTF16(data, big_endian);
  return Scanned{big_endian ? kUTF16BE : kUTF16LE, data};
}

// Byte order marks are looked for only when at_start is set; later in a stream, FF FE is simply
// invalid UTF-8.
std::optional<Scanned> ScanBlock(std::string_view data, bool partial, bool at_start) {
  if (at_start) {
    // FF FE 00 00 is the UTF-32LE mark. It falls through to the UTF-8 checks, where its NULs get
    // it refused.
    if (data.starts_with("\xFF\xFE") && !data.starts_with(std::string_view("\xFF\xFE\0\0", 4))) {
      return ScanUTF16(data.substr(2), partial, false);
    }
    if (data.starts_with("\xFE\xFF")) return ScanUTF16(data.substr(2), partial, true);
  }
  Encoding encoding = UTF8;
  if (at_start && data.starts_with("\xEF\xBB\xBF")) {
    data.remove_prefix(3);
    encoding.BOM = true;
  }
  // NUL is valid UTF-8, so utf8::Valid would let it pass.
  if (data.find('\0') != std::string_view::npos) return std::nullopt;
  if (partial) data = data.substr(0, CompleteUTF8Prefix(data));
  if (!utf8::Valid(data)) return std::nullopt;
  return Scanned{encoding, data};
}

std::string DecodeUTF16(std::string_view data, bool big_endian) {
  const size_t units = data.size() / 2;
  // One walk serves two passes: the first adds up the UTF-8 length so that memory is reserved
  // once, the second writes. Sharing it keeps both in step.
  auto for_each_char = [&](auto&& emit) {
    for (size_t i = 0; i < units; ++i) {
      uint16_t u = Unit(data, 2 * i, big_endian);
      if (u < 0xD800 || u > 0xDFFF) {
        emit(char32_t(u));
      } else if (IsHighSurrogate(u) && i + 1 < units &&
                 IsLowSurrogate(Unit(data, 2 * i + 2, big_endian))) {
        uint16_t low = Unit(data, 2 * i + 2, big_endian);
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        emit(char32_t(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
        ++i;
      } else {
        // A lone surrogate uses up only its own unit, so an ordinary character right after it is
        // still decoded.
        emit(utf8::kRuneError);
      }
    }
    if (data.size() % 2 != 0) emit(utf8::kRuneError);
  };
  size_t length = 0;
  for_each_char([&](char32_t r) { length += r < 0x80 ? 1 : r < 0x800 ? 2 : r < 0x10000 ? 3 : 4; });
  std::string out;
  out.reserve(length);
  for_each_char([&](char32_t r) { utf8::AppendRune(out, r); });
  return out;
}

// data with each run of consecutive invalid bytes replaced by one U+FFFD.
std::string ToValidRuns(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool in_bad_run = false;
  for (size_t i = 0; i < data.size();) {
    utf8::Decoded d = utf8::DecodeRune(data, i);
    // Size 1 marks a bad byte. A U+FFFD that is really in the input is three bytes long, so it is
    // copied and ends the run.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      if (!in_bad_run) utf8::AppendRune(out, utf8::kRuneError);
      in_bad_run = true;
    } else {
      out.append(data.substr(i, d.size));
      in_bad_run = false;
    }
    i += d.size;
  }
  return out;
}

// Fills buf from its start until it is full or the stream ends: the count read and whether the
// stream ended.
Result<std::pair<size_t, bool>> Fill(const Context& ctx, Reader& stream, std::span<char> buf) {
  size_t got = 0;
  // Relies on Read giving at least one byte or an error, since a count of zero would never end the
  // loop. ErrEOF keeps what was already read; other errors discard it.
  while (got < buf.size()) {
    Result<size_t> n = stream.Read(ctx, buf.subspan(got));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) return std::pair{got, true};
      return n.err();
    }
    got += *n;
  }
  return std::pair{got, false};
}

// Where a chunk of a stream that goes on may end: just after the last byte below 0x40 (ASCII
// that cannot be inside a multi-byte character), else at the end of the last whole character.
size_t ChunkEnd(std::string_view data) {
  for (size_t i = data.size(); i > 0; --i) {
    if (Byte(data, i - 1) < 0x40) return i;
  }
  return CompleteUTF8Prefix(data);
}

}  // namespace

int Encoding::BOMLen() const {
  if (!BOM) return 0;
  if (CodePage == kCodePageUTF16LE || CodePage == kCodePageUTF16BE) return 2;
  if (CodePage == kCodePageUTF8) return 3;
  return 0;
}

std::string Encoding::Newline() const {
  // The length is passed because a string built from a bare literal would stop at the NUL.
  if (CodePage == kCodePageUTF16LE) return std::string("\n\0", 2);
  if (CodePage == kCodePageUTF16BE) return std::string("\0\n", 2);
  return "\n";
}

std::optional<Encoding> DetectText(std::string_view data, bool partial) {
  std::optional<Scanned> scanned = ScanBlock(data, partial, true);
  if (!scanned) return std::nullopt;
  return scanned->encoding;
}

Result<size_t> FileReader::Read(const Context& ctx, std::span<char> buf) {
  // Checked before each read, so a cancelled context ends a long scan at the next one.
  if (Error err = ctx.Err()) return err;
  return file_.Read(buf);
}

std::optional<Encoding> DetectReader(const Context& ctx, Reader& stream) {
  std::vector<char> buf(kReaderChunk);
  size_t carry = 0;
  bool first = true;
  Encoding remembered;
  for (;;) {
    // Bytes carried over from the last chunk sit at the front of buf, and new ones are read in
    // behind them.
    Result<std::pair<size_t, bool>> filled = Fill(ctx, stream, std::span<char>(buf).subspan(carry));
    if (!filled.ok()) return std::nullopt;
    const auto [got, ended] = *filled;
    const size_t end = carry + got;
    const std::string_view data(buf.data(), end);
    const size_t chunk_end = ended ? end : ChunkEnd(data);
    std::optional<Scanned> scanned = ScanBlock(data.substr(0, chunk_end), !ended, first);
    if (!scanned) return std::nullopt;
    // Only the first chunk can get here: without at_start, ScanBlock yields nothing but UTF-8.
    if (!scanned->encoding.IsUTF8()) return scanned->encoding;
    // Later chunks report BOM as false, so the first chunk's answer is the one to return.
    if (first) remembered = scanned->encoding;
    if (ended) return remembered;
    // The ranges may overlap, hence memmove. For a full buffer chunk_end is above zero, so carry
    // stays below the buffer size and the next Fill has room to make progress.
    std::memmove(buf.data(), buf.data() + chunk_end, end - chunk_end);
    carry = end - chunk_end;
    first = false;
  }
}

DecodedText DecodeText(std::string_view data, bool partial) {
  std::optional<Scanned> scanned = ScanBlock(data, partial, true);
  if (!scanned) return {std::string(data), Encoding{}, false};
  if (scanned->encoding.IsUTF8()) {
    return {std::string(scanned->payload), scanned->encoding, true};
  }
  const bool big_endian = scanned->encoding.CodePage == kCodePageUTF16BE;
  return {DecodeUTF16(scanned->payload, big_endian), scanned->encoding, true};
}

std::string DecodeAs(std::string_view data, const Encoding& encoding, bool partial) {
  switch (encoding.CodePage) {
    case kCodePageUTF8:
      if (partial) data = data.substr(0, CompleteUTF8Prefix(data));
      return ToValidRuns(data);
    case kCodePageUTF16LE:
    case kCodePageUTF16BE: {
      const bool big_endian = encoding.CodePage == kCodePageUTF16BE;
      if (partial) data = TrimPartialUTF16(data, big_endian);
      return DecodeUTF16(data, big_endian);
    }
    default:
      // An unknown code page is read as UTF-8, and partial has no effect: an unfinished character
      // becomes U+FFFD.
      return ToValidRuns(data);
  }
}

}  // namespace quelt::textutil
