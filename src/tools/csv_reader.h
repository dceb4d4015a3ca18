// A strict reader of CSV/TSV records after RFC 4180, for checking declared table artifacts.
//
// Fields may be enclosed in double quotes, with a doubled quote standing for one quote inside; a
// quoted field may span lines. Strict: a quote inside an unquoted field, or anything but a
// delimiter or line end after a closing quote, is an error. There are no comment lines, leading
// spaces are kept, empty lines are skipped, a CR LF line end counts as LF (also inside quotes),
// and every record must have as many fields as the first. The input is pulled through a buffer of
// 4096 bytes; one reader is used by one task.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quelt::tools {

class CSVReader {
 public:
  // Fills the buffer with up to its size bytes; ErrEOF (through Is) at the end of the input.
  using Source = std::function<quelt::Result<size_t>(std::span<char> buf)>;

  CSVReader(Source source, char delimiter);

  // Reads the next record into `fields` (its strings are reused). ErrEOF at the end of the
  // input; a malformed record gives an error naming its line, and reading should stop there.
  Error Read(std::vector<std::string>& fields);

 private:
  // Reads the next physical line into line_, ending it with one LF (CR LF and a missing last line
  // end become LF). False at the end of the input or on a source error (kept in err_).
  bool ReadLine();

  Source source_;
  char delimiter_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  Error err_;
  std::string line_;
  int64_t line_number_ = 0;
  // Fields per record, taken from the first record; 0 until then.
  size_t fields_per_record_ = 0;
};

}  // namespace quelt::tools
