// gzip streams (RFC 1952), members concatenated one after another read as one stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/source.h"
#include "base/error.h"

namespace quelt::archive {

// Wrapped by every error about a gzip header that is missing or malformed, so that callers can
// tell data that is not gzip at all from a damaged stream.
inline const Error& ErrGzipHeader = *new Error(NewError("gzip: invalid header"));

struct GzipState;

// Inflates gzip data pushed to it piece by piece (a response body as it arrives).
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Appends what in inflates to out, stopping once out holds more than limit bytes.
  Error Feed(std::string_view in, std::string* out, int64_t limit);
  // Checks the end of the input: at least one member, the last one complete.
  Error Finish() const;

 private:
  std::unique_ptr<GzipState> z_;
};

// Inflates the gzip stream read from src.
class GzipReader final : public ByteSource {
 public:
  explicit GzipReader(ByteSource* src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads the first member's header; an error wrapping ErrGzipHeader when it is not gzip.
  // Read starts the stream by itself when this was not called.
  Error Start();
  // The inflated bytes; ErrEOF after the last complete member, ErrUnexpectedEOF when the input
  // ends inside a member, an error wrapping ErrGzipHeader for a bad header, another error for
  // damaged data.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Error fill();
  ByteSource* src_;
  std::unique_ptr<GzipState> z_;
  std::string in_;
  std::string out_;
  size_t out_pos_ = 0;
  bool src_eof_ = false;
  Error failed_;
};

}  // namespace quelt::archive
