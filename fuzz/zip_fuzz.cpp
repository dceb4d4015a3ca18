// zip input: the central directory reader and the bounded entry readers never read out of
// bounds, and no entry yields more than its limit plus one byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/zip.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  archive::BytesRandomAccess src(data);
  Result<std::unique_ptr<archive::ZipReader>> z = archive::ZipReader::Open(&src, 64);
  if (!z.ok()) return 0;
  for (const archive::ZipEntry& e : (*z)->Entries()) {
    Result<std::string> body = (*z)->ReadEntry(e, 1 << 16);
    if (body.ok()) QUELT_FUZZ_CHECK(body->size() <= (1u << 16) + 1, e.name);
  }
  return 0;
}
