// tar archives: POSIX ustar headers, with PAX extended headers and GNU long names and link names
// applied to the entry that follows them.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "archive/source.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::archive {

// Entry type bytes.
inline constexpr char kTarRegular = '0';
inline constexpr char kTarRegularOld = '\0';
inline constexpr char kTarHardLink = '1';
inline constexpr char kTarSymlink = '2';
inline constexpr char kTarCharDevice = '3';
inline constexpr char kTarBlockDevice = '4';
inline constexpr char kTarDirectory = '5';
inline constexpr char kTarFIFO = '6';
inline constexpr char kTarContiguous = '7';
inline constexpr char kTarPAXGlobal = 'g';

// A malformed archive: a bad checksum, a number that does not parse, a broken extended header.
inline const Error& ErrTarHeader = *new Error(NewError("archive/tar: invalid tar header"));

struct TarEntry {
  char type = kTarRegular;  // the header's type byte
  std::string name;         // long names applied
  std::string linkname;
  int64_t mode = 0;  // the header's mode field, all bits
  int64_t size = 0;  // bytes of data
  int64_t mtime = 0;
  // The records of a PAX global header (type 'g'), which is returned as an entry of its own.
  std::map<std::string, std::string> pax;
};

class TarReader final : public ByteSource {
 public:
  explicit TarReader(ByteSource* src) : src_(src) {}

  // The next entry, skipping what is left of the current one; ErrEOF at the end of the archive
  // (a zero block or the end of the input between entries).
  Result<TarEntry> Next();
  // The current entry's data; ErrEOF at its end, ErrUnexpectedEOF when the input ends first.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Error readFull(char* buf, size_t n, bool eof_ok);
  Error skip(int64_t n);
  Result<std::string> readSpecial(int64_t size);

  ByteSource* src_;
  int64_t remaining_ = 0;  // data bytes of the current entry not read yet
  int64_t padding_ = 0;    // bytes after them to the next block
  Error failed_;
};

}  // namespace quelt::archive
