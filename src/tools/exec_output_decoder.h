// Decoding of command output into valid UTF-8 text, chunk by chunk.
//
// Output arrives in chunks of any size, so a multi-byte character is often split between two of
// them, and some programs do not write UTF-8 at all. A decoder decides once per stream: a stream
// that shows a valid multi-byte character is UTF-8, and an incomplete character at the end of a
// chunk waits for the next one; a stream that shows invalid UTF-8 first is a legacy stream, whose
// chunks are passed on at once with every run of invalid bytes replaced by one U+FFFD. ASCII
// passes unchanged in every state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelt::tools {

enum execOutputEncoding : uint8_t {
  execOutputEncodingUnknown = 0,  // nothing but ASCII emitted so far
  execOutputEncodingUTF8 = 1,     // a valid multi-byte character was emitted
  execOutputEncodingLegacy = 2,   // invalid UTF-8 was met while the state was unknown
};

// One stream's decoder; used by one task at a time.
class execOutputStreamDecoder {
 public:
  // The text that can be emitted now (possibly empty). With final set nothing stays pending:
  // what is left is emitted with replacement.
  std::string Decode(std::string_view bytes, bool final);
  execOutputEncoding encoding() const { return encoding_; }

 private:
  std::string decodeUTF8(bool final);
  std::string decodeLegacy(bool final);

  execOutputEncoding encoding_ = execOutputEncodingUnknown;
  // Bytes received but not emitted: between calls at most an incomplete character.
  std::string pending_;
};

struct utf8PrefixResult {
  size_t n = 0;
  // False: the first n bytes are complete valid UTF-8 and the rest could still be completed by
  // more bytes. True: an invalid sequence starts at byte n.
  bool invalid = false;
};
utf8PrefixResult completeUTF8Prefix(std::string_view bytes);

// The text of at most the first maximum bytes: empty for a maximum of 0 or less; a character cut
// at the limit is dropped whole, unless the kept bytes also hold invalid UTF-8.
std::string decodeExecOutputPrefix(std::string_view bytes, int64_t maximum);

}  // namespace quelt::tools
