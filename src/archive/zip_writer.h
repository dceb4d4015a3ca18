// Writing zip archives as a stream: every entry is deflated straight into the sink, its checksum
// and sizes follow its data in a data descriptor, and the central directory comes last. Nothing
// is seeked back to, so the archive can go into an HTTP response as it is made; the memory used
// is one deflate state and a small buffer, whatever the size of the entries.
//
// Zip64 records are written where the classic fields cannot hold a value: an entry or an offset
// past 4 GiB, or 65,535 entries and more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/source.h"
#include "base/error.h"
#include "base/time.h"

namespace quelt::archive {

// Where the archive goes: called with each piece in order. An error ends the archive.
using ZipSink = std::function<Error(std::string_view)>;

// The header of one entry.
struct ZipFileHeader {
  std::string name;
  // None: the entry carries no modification time (its DOS time and date are zero).
  std::optional<Time> modified;
  // The file's st_mode (type and permission bits); 0 records no Unix attributes, so that an
  // extracting tool applies its own defaults.
  uint32_t mode = 0;
};

class ZipWriter {
 public:
  explicit ZipWriter(ZipSink sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Begins a Deflate entry; the entry before it (if any) ends here.
  Error Create(const ZipFileHeader& header);
  // Adds bytes to the current entry.
  Error Write(std::string_view data);
  // Adds everything src yields to the current entry, through a buffer.
  Error Copy(ByteSource& src);
  // Ends the last entry and writes the central directory. Nothing can be added afterwards.
  Error Close();

  // Bytes handed to the sink so far.
  int64_t Written() const { return written_; }

  // The first error stays: every later call returns it, and the archive stays unfinished.
 private:
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    std::optional<int64_t> unixTime;
    uint32_t mode = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint64_t offset = 0;
  };
  struct Deflater;

  Error Emit(std::string_view data);
  Error Drain();
  Error Deflate(std::string_view data, bool finish);
  Error FinishEntry();
  Error Fail(Error err);

  ZipSink sink_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<Entry> entries_;
  bool open_ = false;  // an entry is being written
  bool closed_ = false;
  Error err_;
  std::string buf_;
  int64_t written_ = 0;
  uint64_t offset_ = 0;  // bytes of the archive so far, buffered ones included
};

}  // namespace quelt::archive
