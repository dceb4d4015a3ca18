/*
 * Runs CSVReader over in-memory text and compares the records and error text it gives.
 * StringSource plays the input and limits how much each read returns, and ReadAll drains a reader
 * until the end or the first error. Each table case runs with several read sizes, so results must
 * not depend on where the buffer is refilled.
 */
#include "tools/csv_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace quelt::tools {
namespace {

// A source that hands out `text` in pieces of at most `piece` bytes, so records cross buffer
// refills.
CSVReader::Source StringSource(std::string text, size_t piece) {
  // The position lives behind a shared pointer because a std::function may be copied; copies then
  // continue from the same place. The piece size must be above zero, since the reader takes an
  // empty read as a reason to ask again and would loop forever.
  auto offset = std::make_shared<size_t>(0);
  return [text = std::move(text), piece, offset](std::span<char> buf) -> Result<size_t> {
    if (*offset == text.size()) return ErrEOF;
    size_t n = std::min({buf.size(), piece, text.size() - *offset});
    std::memcpy(buf.data(), text.data() + *offset, n);
    *offset += n;
    return n;
  };
}

using Records = std::vector<std::vector<std::string>>;

// Reads every record; the error text is empty at a clean end.
std::pair<Records, std::string> ReadAll(const std::string& text, char delimiter, size_t piece) {
  CSVReader reader(StringSource(text, piece), delimiter);
  Records records;
  std::vector<std::string> fields;
  for (;;) {
    Error err = reader.Read(fields);
    // The end has to be tested first, as it is an error value too and would otherwise be reported
    // as a failure.
    if (Is(err, ErrEOF)) return {records, ""};
    if (err) return {records, err.Message()};
    // Stores a copy, because the reader reuses the strings in fields for the next record.
    records.push_back(fields);
  }
}

TEST(CSVReaderTest, Records) {
  struct Case {
    std::string name;
    std::string text;
    char delimiter;
    Records want;
    std::string error;  // empty: reads to the end
  };
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}, ""},
      {"no final line end", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}, ""},
      {"crlf", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}, ""},
      {"empty lines skipped", "\na,b\n\r\n\n1,2\n\n", ',', {{"a", "b"}, {"1", "2"}}, ""},
      {"empty input", "", ',', {}, ""},
      {"empty fields", "a,,\n,,\n", ',', {{"a", "", ""}, {"", "", ""}}, ""},
      {"quoted with delimiter and quote", "\"x,\"\"y\"\"\",z\n", ',', {{"x,\"y\"", "z"}}, ""},
      {"quoted empty", "\"\",b\n", ',', {{"", "b"}}, ""},
      {"quoted over lines, crlf kept as lf", "\"a\r\nb\",c\r\n", ',', {{"a\nb", "c"}}, ""},
      {"leading spaces kept", " a, b\n", ',', {{" a", " b"}}, ""},
      {"space before a quote makes it bare", "a, \"b\"\n", ',', {}, "bare \" in non-quoted"},
      {"tab delimiter", "a\tb,c\n", '\t', {{"a", "b,c"}}, ""},
      {"comment marker is data", "#a,b\n", ',', {{"#a", "b"}}, ""},
      {"lone cr is data", "a\rb,c\n", ',', {{"a\rb", "c"}}, ""},
      {"bare quote",
       "a,b\"c\n",
       ',',
       {},
       "parse error on line 1, column 4: bare \" in non-quoted field"},
      {"text after closing quote",
       "\"a\"b,c\n",
       ',',
       {},
       "extraneous or missing \" in quoted-field"},
      {"unterminated quote",
       "a,b\n\"c,d\n",
       ',',
       {{"a", "b"}},
       "parse error on line 2: extraneous or missing \" in quoted-field"},
      {"field count", "a,b\n1\n", ',', {{"a", "b"}}, "record on line 2: wrong number of fields"},
      {"field count after empty line",
       "a\n\n1,2\n",
       ',',
       {{"a"}},
       "record on line 3: wrong number of fields"},
  };
  for (const Case& c : cases) {
    // One byte per read puts CR and LF in separate refills, three bytes cut at changing places,
    // and 4096 fills the reader's buffer, which delivers each of these texts whole.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
      auto [records, error] = ReadAll(c.text, c.delimiter, piece);
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      if (c.error.empty()) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(records, c.want);
      } else {
        // Just a part of the message is searched for, so a case may give the wording without its
        // line and column.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(records, c.want);
      }
    }
  }
}

TEST(CSVReaderTest, SourceErrorIsReturnedAsItComes) {
  Error broken = NewError("disk on fire");
  CSVReader reader([&](std::span<char>) -> Result<size_t> { return broken; }, ',');
  std::vector<std::string> fields;
  // Compares the error itself, not its text, so wrapping that Is can see through would pass, but a
  // replacement error would not.
  EXPECT_TRUE(Is(reader.Read(fields), broken));
}

}  // namespace
}  // namespace quelt::tools
