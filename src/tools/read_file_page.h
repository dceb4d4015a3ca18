// read_file's pages: turns a stream of bytes into a page of numbered lines without holding the
// whole file. The first 64 KiB decide the encoding and whether the content is binary; lines are
// split in the file's own encoding, only the lines of the requested window are kept (long lines
// cut), the rest is counted (exactly up to a size limit), and the same pass fingerprints the file
// for the read-before-write guard. The DOCX and PPTX readers page their extracted text through
// the same operations.
//
// Memory per read is bounded: one 64 KiB buffer, at most 8004 kept bytes of the current line, and
// the page itself (at most 2000 lines within a budget of 50000 bytes plus one line).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "textutil/encoding.h"
#include "tools/file_read_guard.h"

namespace quelt::tools {

inline constexpr size_t readFileChunkBytes = 64 << 10;
inline constexpr size_t readFileKeptLineBytes = 8004;
inline constexpr size_t readFileLineChars = 2000;
inline constexpr size_t readFilePageBudget = 50000;
inline constexpr int64_t readFileMaxLines = 2000;
// When the input is not hashed, counting after the window stops once this many bytes were read.
inline constexpr int64_t readFileCountBytes = 64 << 20;

// One page of a read.
struct readFilePage {
  std::vector<std::string> lines;  // each the line number, a tab and the line's text
  int64_t first = 0;               // the requested first line
  int64_t total = 0;               // lines counted in the file
  bool totalExact = false;         // the whole input was read, so total is exact
  int64_t next = 0;                // first line left out because a limit was reached; 0 if none
  int64_t size = 0;                // the size shown in the header
  textutil::Encoding encoding = textutil::UTF8;
  bool lossy = false;  // neither recognised text nor binary: shown with U+FFFD for bad bytes
  fileSnapshot snapshot;
};

// The content is not text: "binary file (<content type>, <size> bytes)".
class readFileBinaryError final : public ErrorBase {
 public:
  readFileBinaryError(int64_t size, std::string contentType)
      : size(size), contentType(std::move(contentType)) {}
  std::string Message() const override;

  int64_t size;
  std::string contentType;
};

// The offset lies beyond the last line; lines is the exact count.
class readFileOffsetError final : public ErrorBase {
 public:
  readFileOffsetError(int64_t offset, int64_t lines) : offset(offset), lines(lines) {}
  std::string Message() const override;

  int64_t offset;
  int64_t lines;
};

inline const Error errReadFileDirectory = NewError("is a directory");

// Reads bytes held in memory (a sandbox file, extracted document text).
class bytesReader final : public textutil::Reader {
 public:
  explicit bytesReader(std::string_view data) : data_(data) {}
  quelt::Result<size_t> Read(const Context& ctx, std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Pages the file at path: refuses a directory with errReadFileDirectory and anything else that is
// not a regular file with fileops::NotRegularFileError, before reading a byte; open and
// information errors are returned unchanged.
quelt::Result<readFilePage> readFileLines(const Context& ctx, std::string_view path, int64_t offset,
                                          int64_t limit);
// Pages a stream whose size (shown in the header) and modification time the caller knows.
// 1 <= offset and 1 <= limit <= 2000 are the caller's to ensure.
quelt::Result<readFilePage> readFileStream(const Context& ctx, textutil::Reader& stream,
                                           int64_t size, Time modTime, int64_t offset,
                                           int64_t limit);

// One line's text: kept holds the first bytes of a line that has full bytes (newline excluded).
std::string renderReadFileLine(std::string_view kept, int64_t full, const textutil::Encoding& enc);
// The first newline at a unit-aligned offset (for a two-byte sequence, an even one); -1 if none.
int64_t indexNewline(std::string_view data, std::string_view newline);
// The newlines found as indexNewline finds them, and the number of bytes after the last one.
std::pair<int64_t, int64_t> countNewlines(std::string_view data, std::string_view newline);

// The page as read_file answers: a header line, the lines and a continuation note.
std::string formatReadFilePage(std::string_view display, const readFilePage& page);
// read_file's answer for a binary file, with a hint by content type.
std::string readFileBinaryMessage(std::string_view display, const readFileBinaryError& err);

}  // namespace quelt::tools
