// Reading zip archives by their central directory, over a file or bytes held in memory: the
// directory is read by random access and each entry is inflated on its own through a reader
// bounded by a byte limit, so a lying or hostile archive costs at most that limit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/source.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"

namespace quelt::archive {

inline const Error& ErrZipFormat = *new Error(NewError("zip: not a valid zip file"));
inline const Error& ErrZipAlgorithm =
    *new Error(NewError("zip: unsupported compression algorithm"));
inline const Error& ErrZipChecksum = *new Error(NewError("zip: checksum error"));

// Bytes that can be read at any offset.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  // Reads up to buf.size() bytes at offset; fewer only at the end; ErrEOF at or past the end.
  virtual Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const = 0;
  virtual int64_t Size() const = 0;
};

// An open file of known size; the file must outlive it.
class FileRandomAccess final : public RandomAccess {
 public:
  FileRandomAccess(File* file, int64_t size) : file_(file), size_(size) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  int64_t Size() const override { return size_; }

 private:
  File* file_;
  int64_t size_;
};

// Bytes that outlive it.
class BytesRandomAccess final : public RandomAccess {
 public:
  explicit BytesRandomAccess(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset) const override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string_view data_;
};

inline constexpr uint16_t kZipStore = 0;
inline constexpr uint16_t kZipDeflate = 8;

// One entry of the central directory, sizes as declared there.
struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t modTime = 0;  // DOS time and date
  uint16_t modDate = 0;
  uint32_t crc32 = 0;
  int64_t compressedSize = 0;
  int64_t uncompressedSize = 0;
  int64_t localHeaderOffset = 0;
  uint32_t externalAttrs = 0;
};

class ZipReader {
 public:
  // Reads the central directory of src (which must outlive the reader), keeping at most
  // max_entries + 1 entries: more than max_entries in Entries() means the archive has too many.
  static Result<std::unique_ptr<ZipReader>> Open(const RandomAccess* src,
                                                 size_t max_entries = 1 << 20);

  // In directory order, duplicates included.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  // The entry's uncompressed bytes, stopping after limit + 1 bytes, so that a caller sees that
  // an entry holds more than limit whatever it declares. At its real end the size and checksum
  // are checked against the directory.
  Result<std::unique_ptr<ByteSource>> OpenEntry(const ZipEntry& entry, int64_t limit) const;

  // At most limit + 1 bytes of the entry.
  Result<std::string> ReadEntry(const ZipEntry& entry, int64_t limit) const;

 private:
  explicit ZipReader(const RandomAccess* src) : src_(src) {}
  const RandomAccess* src_;
  std::vector<ZipEntry> entries_;
};

}  // namespace quelt::archive
