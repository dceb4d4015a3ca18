/*
 * Turns a byte stream into one page of numbered lines and formats that page as text. readFileLines
 * opens a regular file and hands it to readFileStream, which reads chunk by chunk, fixes the
 * encoding from the first chunk and feeds the bytes to a pageBuilder. The builder collects lines
 * until the window is full and afterwards only counts them. The same loop hashes the raw bytes of
 * small inputs, so page and snapshot describe the same read.
 */
#include "tools/read_file_page.h"

#include <cstring>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/utf8.h"
#include "fileops/regular_file.h"
#include "net/response_writer.h"

namespace quelt::tools {
namespace {

// The line being split and the page being filled, across chunks.
class pageBuilder {
 public:
  pageBuilder(readFilePage& page, int64_t offset, int64_t limit, std::string newline)
      : page_(page), offset_(offset), limit_(limit), newline_(std::move(newline)) {}

  bool collecting() const { return collecting_; }

  // Splits unit-aligned data into lines while the window is collected, then only counts.
  void Feed(std::string_view data) {
    // Complete can end the collecting in the middle of a chunk; the rest of data then falls
    // through to the counting below.
    while (collecting_) {
      const int64_t at = indexNewline(data, newline_);
      if (at < 0) {
        Append(data);
        return;
      }
      Append(data.substr(0, at));
      Complete();
      data.remove_prefix(at + newline_.size());
    }
    auto [count, after] = countNewlines(data, newline_);
    // With a newline in data, the open line restarts after the last one; without one, data only
    // lengthens the line left open by the previous chunk.
    if (count > 0) {
      lines_ += count;
      line_len_ = after;
    } else {
      line_len_ += after;
    }
  }

  // At the end of input the unfinished last line counts when it has a byte.
  void Finish() {
    if (line_len_ == 0) return;
    if (collecting_) {
      Complete();
    } else {
      ++lines_;
    }
  }

  int64_t lines() const { return lines_; }

 private:
  void Append(std::string_view bytes) {
    // Only the start of a line is stored, but line_len_ counts every byte, which is how
    // renderReadFileLine learns that something was left out. 8004 bytes hold 2001 four-byte
    // characters, one more than a line may show.
    if (kept_.size() < readFileKeptLineBytes) {
      kept_.append(bytes.substr(0, readFileKeptLineBytes - kept_.size()));
    }
    line_len_ += static_cast<int64_t>(bytes.size());
  }

  void Complete() {
    ++lines_;
    if (lines_ >= offset_) {
      std::string line =
          std::to_string(lines_) + "\t" + renderReadFileLine(kept_, line_len_, page_.encoding);
      const bool full = static_cast<int64_t>(page_.lines.size()) >= limit_ ||
                        (!page_.lines.empty() && budget_ + line.size() + 1 > readFilePageBudget);
      if (full) {
        page_.next = lines_;
        collecting_ = false;
      } else {
        budget_ += line.size() + 1;
        page_.lines.push_back(std::move(line));
      }
    }
    kept_.clear();
    line_len_ = 0;
  }

  readFilePage& page_;
  const int64_t offset_;
  const int64_t limit_;
  const std::string newline_;
  bool collecting_ = true;
  int64_t lines_ = 0;
  std::string kept_;      // the first bytes of the current line
  int64_t line_len_ = 0;  // all bytes of the current line
  size_t budget_ = 0;
};

// Reads into buf until it is full or the input ends; the bytes read and whether it ended.
quelt::Result<std::pair<size_t, bool>> fill(const Context& ctx, textutil::Reader& stream,
                                            std::span<char> buf) {
  size_t filled = 0;
  while (filled < buf.size()) {
    quelt::Result<size_t> n = stream.Read(ctx, buf.subspan(filled));
    if (!n.ok()) {
      // The end of input is not an error here: the bytes gathered so far are returned with the
      // flag set, possibly none.
      if (Is(n.err(), ErrEOF)) return std::pair{filled, true};
      return n.err();
    }
    filled += *n;
  }
  return std::pair{filled, false};
}

}  // namespace

std::string readFileBinaryError::Message() const {
  return Sprintf("binary file (%s, %d bytes)", contentType, size);
}

std::string readFileOffsetError::Message() const {
  return Sprintf("offset %d is past the end of the file (%s lines)", offset, std::to_string(lines));
}

quelt::Result<size_t> bytesReader::Read(const Context&, std::span<char> buf) {
  if (data_.empty()) return ErrEOF;
  // A buffer smaller than the data takes a part; the view then shrinks, so the next call goes on
  // from there.
  const size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

quelt::Result<readFilePage> readFileLines(const Context& ctx, std::string_view path, int64_t offset,
                                          int64_t limit) {
  // A pipe nobody writes would hold the open or the read for good, and a device such as
  // /dev/zero never ends: only a regular file is read.
  quelt::Result<File> opened = fileops::OpenRegularFile(path);
  if (!opened.ok()) {
    const auto* other = As<fileops::NotRegularFileError>(opened.err());
    if (other && other->IsDir()) return errReadFileDirectory;
    return opened.err();
  }
  File f = std::move(*opened);
  QUELT_ASSIGN_OR_RETURN(FileInfo info, f.Stat());
  textutil::FileReader reader(f);
  return readFileStream(ctx, reader, info.size, Time::Unix(info.mtime_sec, info.mtime_nsec), offset,
                        limit);
}

quelt::Result<readFilePage> readFileStream(const Context& ctx, textutil::Reader& stream,
                                           int64_t size, Time modTime, int64_t offset,
                                           int64_t limit) {
  readFilePage page;
  page.first = offset;
  page.size = size;
  // The known size decides before reading whether to hash. A hashed input is read to its end even
  // after the page is full, since a partial sum would describe nothing.
  const bool hashing = size <= readGuardHashBytes;
  Hasher hasher;
  std::string buf(readFileChunkBytes, '\0');

  QUELT_ASSIGN_OR_RETURN(auto first, fill(ctx, stream, buf));
  auto [n, ended] = first;
  int64_t read = static_cast<int64_t>(n);
  std::string_view chunk(buf.data(), n);
  if (hashing) hasher.Write(chunk);
  if (n == 0) {
    page.totalExact = true;
    page.snapshot = snapshotBytes("", modTime);
    return page;
  }

  // A full buffer may stop in the middle of a character, so the detector is told that more input
  // can follow.
  const bool more = n == buf.size();
  if (std::optional<textutil::Encoding> enc = textutil::DetectText(chunk, more)) {
    page.encoding = *enc;
  } else if (chunk.find('\0') != std::string_view::npos) {
    return MakeError<readFileBinaryError>(size, net::DetectContentType(chunk));
  } else {
    page.lossy = true;
  }
  // Code pages 1200 and 1201 are UTF-16 little and big endian, whose code units take two bytes.
  const size_t unit = page.encoding.CodePage == 1200 || page.encoding.CodePage == 1201 ? 2 : 1;
  pageBuilder builder(page, offset, limit, page.encoding.Newline());
  chunk.remove_prefix(std::min<size_t>(page.encoding.BOMLen(), chunk.size()));

  for (;;) {
    // An odd byte of UTF-16 waits for its partner at the front of the buffer.
    const size_t carry = ended ? 0 : chunk.size() % unit;
    builder.Feed(chunk.substr(0, chunk.size() - carry));
    if (ended) break;
    // All three conditions are needed to stop early: the page is full, no hash is wanted and the
    // counting limit is reached. The total is then a lower bound.
    if (!builder.collecting() && !hashing && read >= readFileCountBytes) break;
    // chunk points into buf, so the byte must move to the front before fill overwrites the rest.
    if (carry) buf[0] = chunk.back();
    QUELT_ASSIGN_OR_RETURN(auto next, fill(ctx, stream, std::span(buf).subspan(carry)));
    std::tie(n, ended) = next;
    read += static_cast<int64_t>(n);
    // The carried byte was hashed with the previous chunk and is left out here.
    if (hashing) hasher.Write(std::string_view(buf.data() + carry, n));
    chunk = std::string_view(buf.data(), carry + n);
  }
  if (ended) builder.Finish();

  page.total = builder.lines();
  page.totalExact = ended;
  // Without a stored line the builder is still collecting, so the loop ran to the end and the
  // count in the error is exact. A file with only a byte order mark has a total of 0 and passes as
  // an empty page.
  if (page.lines.empty() && page.total > 0) {
    return MakeError<readFileOffsetError>(offset, page.total);
  }
  page.snapshot = fileSnapshot{.size = size, .modTime = modTime};
  if (hashing && ended) {
    // The sum belongs to the bytes actually read, so their number replaces the size given by the
    // caller.
    page.snapshot.size = read;
    page.snapshot.sum = hasher.Sum();
    page.snapshot.hashed = true;
  }
  return page;
}

std::string renderReadFileLine(std::string_view kept, int64_t full, const textutil::Encoding& enc) {
  bool cut = static_cast<int64_t>(kept.size()) < full;
  std::string text = textutil::DecodeAs(kept, enc, cut);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes are skipped, so chars counts characters and the cut falls on the
    // first byte of one. For 10000 two-byte characters, 8004 bytes are kept and the 2001st
    // character starts at index 4000, where the text ends.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++chars > readFileLineChars) {
      text.resize(i);
      cut = true;
      break;
    }
  }
  if (cut) text += Sprintf("\u2026 [line truncated: %d bytes]", full);
  return text;
}

int64_t indexNewline(std::string_view data, std::string_view newline) {
  if (newline.size() == 1) {
    const size_t at = data.find(newline[0]);
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
  }
  size_t from = 0;
  for (;;) {
    const size_t at = data.find(newline, from);
    if (at == std::string_view::npos) return -1;
    // A match at an odd offset straddles two units: U+0A41 U+0100 in little endian is 41 0A 00 01,
    // which holds 0A 00 at offset 1. The search resumes one byte later.
    if (at % 2 == 0) return static_cast<int64_t>(at);
    from = at + 1;
  }
}

std::pair<int64_t, int64_t> countNewlines(std::string_view data, std::string_view newline) {
  int64_t count = 0;
  size_t pos = 0;
  for (;;) {
    const int64_t at = indexNewline(data.substr(pos), newline);
    if (at < 0) break;
    ++count;
    // For a two-byte newline pos grows by an even amount, so offsets within the next substring
    // keep their alignment.
    pos += static_cast<size_t>(at) + newline.size();
  }
  return {count, static_cast<int64_t>(data.size() - pos)};
}

std::string formatReadFilePage(std::string_view display, const readFilePage& page) {
  if (page.total == 0 && page.totalExact) {
    return Sprintf("File: %s (empty, %d bytes)", display, page.size);
  }
  const std::string total =
      page.totalExact ? std::to_string(page.total) : "at least " + std::to_string(page.total);
  std::string out =
      Sprintf("File: %s (lines %d-%d of %s; %d bytes", display, page.first,
              page.first + static_cast<int64_t>(page.lines.size()) - 1, total, page.size);
  if (page.lossy) {
    out += "; not valid UTF-8, undecodable bytes shown as U+FFFD";
  } else if (page.encoding.CodePage != 65001) {
    out += Sprintf("; %s text", page.encoding.Name);
  }
  out += ")\n";
  for (size_t i = 0; i < page.lines.size(); ++i) {
    if (i) out += '\n';
    out += page.lines[i];
  }
  if (page.next > 0) out += Sprintf("\n[Truncated. Continue with offset: %d]", page.next);
  return out;
}

std::string readFileBinaryMessage(std::string_view display, const readFileBinaryError& err) {
  const std::string_view hint = err.contentType == "application/pdf"
                                    ? "Use read_pdf_text to extract its text."
                                    : "Inspect it with a script through exec if you need its "
                                      "contents.";
  return Sprintf("%s is a %s; read_file shows only text. %s", display, err.Message(), hint);
}

}  // namespace quelt::tools
