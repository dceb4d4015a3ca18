/*
 * Turns a byte source into records in two layers. ReadLine pulls buffers from the source and
 * assembles one physical line that ends in exactly one LF; Read splits such lines into fields and
 * asks for further lines while a quoted field stays open. Both share line_ and line_number_, so a
 * view into line_ is valid only until the next ReadLine.
 */
#include "tools/csv_reader.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace quelt::tools {

CSVReader::CSVReader(Source source, char delimiter)
    : source_(std::move(source)), delimiter_(delimiter) {}

bool CSVReader::ReadLine() {
  line_.clear();
  for (;;) {
    if (pos_ == len_) {
      // Reaching the end or an error is remembered, so the source is not called again after
      // either.
      if (eof_ || err_) break;
      Result<size_t> got = source_(std::span<char>(buf_, sizeof(buf_)));
      if (!got.ok()) {
        if (Is(got.err(), ErrEOF)) {
          eof_ = true;
        } else {
          err_ = got.err();
        }
        break;
      }
      pos_ = 0;
      len_ = *got;
      continue;
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl == nullptr) {
      line_.append(start, len_ - pos_);
      pos_ = len_;
      continue;
    }
    size_t n = static_cast<const char*>(nl) - start + 1;
    line_.append(start, n);
    pos_ += n;
    break;
  }
  // A source error discards a partly read line, whereas at the end of the input a partial line is
  // still delivered.
  if (err_ || line_.empty()) return false;
  ++line_number_;
  if (line_.back() != '\n') {
    // The last line of the input without a line end; a lone CR there ends it too.
    if (line_.back() == '\r') line_.pop_back();
    line_.push_back('\n');
  } else if (line_.size() >= 2 && line_[line_.size() - 2] == '\r') {
    line_.erase(line_.size() - 2, 1);
  }
  return true;
}

Error CSVReader::Read(std::vector<std::string>& fields) {
  do {
    if (!ReadLine()) return err_ ? err_ : ErrEOF;
  } while (line_ == "\n");

  // Kept apart from line_number_, which moves on while a quoted field spans lines, so later errors
  // can name the line where the record began.
  const int64_t record_line = line_number_;
  size_t count = 0;
  // Existing strings are cleared and reused, so their storage carries over from record to record.
  auto next_field = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& field = fields[count++];
    field.clear();
    return field;
  };

  size_t pos = 0;
  for (;;) {
    std::string_view rest = std::string_view(line_).substr(pos);
    if (rest.empty() || rest.front() != '"') {
      // An unquoted field runs to the next delimiter or the line end.
      size_t end = rest.find(delimiter_);
      bool last = end == std::string_view::npos;
      // On the last field the final character is the LF that ReadLine guarantees, and it is left
      // out of the text.
      std::string_view text = rest.substr(0, last ? rest.size() - 1 : end);
      if (size_t quote = text.find('"'); quote != std::string_view::npos) {
        // Columns are byte positions counted from 1: in a,b"c the field starts at pos 2 and the
        // quote is at 1 within it, giving column 4.
        return Errorf("parse error on line %d, column %d: bare \" in non-quoted field",
                      line_number_, static_cast<int64_t>(pos + quote + 1));
      }
      next_field().assign(text);
      if (last) break;
      pos += end + 1;
      continue;
    }
    // A quoted field, possibly over several lines.
    std::string& field = next_field();
    ++pos;
    bool record_done = false;
    for (;;) {
      std::string_view tail = std::string_view(line_).substr(pos);
      size_t quote = tail.find('"');
      if (quote == std::string_view::npos) {
        // The tail includes the LF, which thereby becomes part of the field.
        field.append(tail);
        if (!ReadLine()) {
          if (err_) return err_;
          return Errorf("parse error on line %d: extraneous or missing \" in quoted-field",
                        record_line);
        }
        pos = 0;
        continue;
      }
      field.append(tail.substr(0, quote));
      pos += quote + 1;
      char after = line_[pos];  // a line always ends with LF, so this is in range
      // A doubled quote stands for one: "x,""y""",z gives x,"y" and then z.
      if (after == '"') {
        field.push_back('"');
        ++pos;
      } else if (after == delimiter_) {
        ++pos;
        break;
      } else if (after == '\n') {
        record_done = true;
        break;
      } else {
        return Errorf("parse error on line %d, column %d: extraneous or missing \" in quoted-field",
                      line_number_, static_cast<int64_t>(pos + 1));
      }
    }
    if (record_done) break;
  }
  // Drops strings left from a longer earlier record; after an earlier error return, fields may
  // still hold such leftovers.
  fields.resize(count);

  // Every record has at least one field, so 0 can safely mean that no record has been seen.
  if (fields_per_record_ == 0) {
    fields_per_record_ = count;
  } else if (count != fields_per_record_) {
    return Errorf("record on line %d: wrong number of fields", record_line);
  }
  return Error();
}

}  // namespace quelt::tools
