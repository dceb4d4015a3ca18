// What the DOCX and PPTX readers share: a package opened from a local file by random access or
// from a sandbox's bytes, and a source that fails once more than a limit has been read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/source.h"
#include "archive/zip.h"
#include "base/error.h"
#include "base/file.h"

namespace quelt::tools {

// An opened package and what backs it.
struct OfficePackage {
  File file;          // local: the open file
  std::string bytes;  // sandbox: the bytes
  int64_t size = 0;   // the archive's bytes
  std::unique_ptr<archive::RandomAccess> access;
  std::unique_ptr<archive::ZipReader> zip;
};

// Passes src's bytes on; once more than limit have come, fails with error.
class LimitedSource final : public archive::ByteSource {
 public:
  LimitedSource(archive::ByteSource* src, int64_t limit, Error error)
      : src_(src), left_(limit), error_(std::move(error)) {}
  quelt::Result<size_t> Read(std::span<char> buf) override {
    quelt::Result<size_t> n = src_->Read(buf);
    if (!n.ok()) return n;
    left_ -= static_cast<int64_t>(*n);
    if (left_ < 0) return error_;
    return n;
  }

 private:
  archive::ByteSource* src_;
  int64_t left_;
  Error error_;
};

}  // namespace quelt::tools

namespace quelt::tools {

// Puts the DOCX and PPTX readers into read_file's reader slots, keeping the image reader.
void installOfficeFileReaders();

}  // namespace quelt::tools
