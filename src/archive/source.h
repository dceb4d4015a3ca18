// A pull source of bytes, the interface the archive readers read from and offer.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/file.h"
#include "base/result.h"

namespace quelt::archive {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to buf.size() bytes into buf and returns how many (never 0 for a non-empty buf);
  // ErrEOF at the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// The bytes of an open file from its current offset.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(File* file) : file_(file) {}
  Result<size_t> Read(std::span<char> buf) override { return file_->Read(buf); }

 private:
  File* file_;
};

// The bytes of a string that outlives the source.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

}  // namespace quelt::archive
