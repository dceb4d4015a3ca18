// Text detection and decoding: decides whether bytes are text that can be shown to a model or a
// user, in which of UTF-8, UTF-16LE and UTF-16BE, and decodes them into UTF-8. Anything that is
// neither UTF-8 nor UTF-16 with a byte order mark, or that holds a NUL, is not text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/file.h"
#include "base/result.h"

namespace quelt::textutil {

// A recognised encoding. The empty value (code page 0) stands for none.
struct Encoding {
  std::string Name;       // "UTF-8", "UTF-16LE" or "UTF-16BE"
  uint32_t CodePage = 0;  // 65001, 1200 or 1201
  bool BOM = false;       // the bytes began with a byte order mark

  bool IsUTF8() const { return CodePage == 65001; }
  // The length of the byte order mark the data began with: 0, 2 (UTF-16) or 3 (UTF-8).
  int BOMLen() const;
  // The encoded line feed.
  std::string Newline() const;

  bool operator==(const Encoding&) const = default;
};

inline const Encoding UTF8{"UTF-8", 65001, false};

// Classifies a block that starts at the beginning of a file or stream; partial says that more
// bytes follow, so an unfinished last character is no reason to refuse it. nullopt: not text.
std::optional<Encoding> DetectText(std::string_view data, bool partial);

// Where DetectReader reads from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes (at least one for a non-empty buf); ErrEOF at the end.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
};

// Reads an open file from its current offset. The file must outlive the reader.
class FileReader final : public Reader {
 public:
  explicit FileReader(File& file) : file_(file) {}
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override;

 private:
  File& file_;
};

// Classifies a whole stream in chunks of 64 KiB, holding one buffer however long the stream is,
// and stops at the first chunk that is not text (or after the first for UTF-16). An empty stream
// is UTF-8; a read failure (ctx ending among them) makes it not text.
std::optional<Encoding> DetectReader(const Context& ctx, Reader& stream);

struct DecodedText {
  std::string text;   // UTF-8; the input bytes unchanged when they are not text
  Encoding encoding;  // empty when not text
  bool ok = false;
};

// Classifies a block that starts at the beginning, as DetectText does, and decodes it without
// its byte order mark (and, when partial, without an unfinished last character).
DecodedText DecodeText(std::string_view data, bool partial);

// Decodes bytes in a known encoding, such as a later block of a file whose encoding was detected
// earlier. Never fails: what cannot be decoded becomes U+FFFD (one per run of bad UTF-8 bytes).
std::string DecodeAs(std::string_view data, const Encoding& encoding, bool partial);

}  // namespace quelt::textutil
