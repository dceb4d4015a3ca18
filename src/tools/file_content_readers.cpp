/*
 * Holds the installed readers in a function-local static behind a mutex; installing swaps the
 * whole set, and asking returns a copy made under the lock, so the copy is used unlocked.
 */
#include "tools/file_content_readers.h"

#include <mutex>
#include <utility>

namespace quelt::tools {
namespace {

std::mutex& readersMu() {
  static std::mutex mu;
  return mu;
}

FileContentReaders& readersSlot() {
  static FileContentReaders readers;
  return readers;
}

}  // namespace

FileContentReaders SetFileContentReaders(FileContentReaders readers) {
  std::lock_guard lock(readersMu());
  return std::exchange(readersSlot(), std::move(readers));
}

FileContentReaders CurrentFileContentReaders() {
  std::lock_guard lock(readersMu());
  return readersSlot();
}

}  // namespace quelt::tools
