// tar.gz input: the gzip reader and the tar reader over it never read out of bounds, never loop,
// and an entry never yields more data than its header announces.
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "fuzz_check.h"

namespace quelt::fuzz {
namespace {

// The first byte chooses whether the rest is read as gzip (then tar) or as a bare tar.
void CheckArchive(std::string_view data, bool gzip) {
  archive::BytesSource bytes(data);
  archive::GzipReader gz(&bytes);
  archive::ByteSource* src = &bytes;
  if (gzip) {
    if (gz.Start()) return;
    src = &gz;
  }
  archive::TarReader tar(src);
  for (int entries = 0; entries < 10000; ++entries) {
    Result<archive::TarEntry> e = tar.Next();
    if (!e.ok()) return;
    QUELT_FUZZ_CHECK(e->size >= 0, e->name);
    int64_t got = 0;
    char buf[4096];
    for (;;) {
      Result<size_t> n = tar.Read(buf);
      if (!n.ok()) break;
      got += static_cast<int64_t>(*n);
    }
    QUELT_FUZZ_CHECK(got <= e->size, e->name);
  }
}

}  // namespace
}  // namespace quelt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  quelt::fuzz::CheckArchive(data, (bytes[0] & 1) != 0);
  return 0;
}
