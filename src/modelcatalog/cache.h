// The pieces of the catalogue service that hold no service state: the normal form of a gateway
// origin, the cache file (path, envelope, atomic write, bounded read) and the envelope check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace quelt::modelcatalog {

// scheme://host[:port] in lower case, without the scheme's default port; "http" only with
// allow_http and a loopback host.
Result<std::string> normalizeOrigin(std::string_view raw, bool allow_http);

// <cache dir>/<sha256 of the origin>.json
std::string cachePath(std::string_view cache_dir, std::string_view origin);

// The cache envelope around the catalogue bytes, which are embedded exactly as received.
Result<std::string> encodeCache(std::string_view origin, Time fetched_at, std::string_view catalog);

// A temporary file being written by writeAtomic.
class tempFile {
 public:
  virtual ~tempFile() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
};

using CreateTempFunc = std::function<Result<std::unique_ptr<tempFile>>()>;
using RenameFunc = std::function<Error(const std::string& from, const std::string& to)>;
using RemoveFunc = std::function<Error(const std::string& path)>;

// Writes data to a temporary file, renames it over path, and removes the temporary name in every
// case (after a successful rename that finds nothing). No flush: the cache can be fetched again.
Error writeAtomic(const std::string& path, std::string_view data, const CreateTempFunc& create,
                  const RenameFunc& rename, const RemoveFunc& remove);
// The default cache writer: the folder with mode 0700, a ".catalog-*" temporary file of mode 0600
// beside path, the platform's rename and remove.
Error atomicWrite(const std::string& path, std::string_view data);

// At most limit bytes of the file; "cache too large" when it holds more.
Result<std::string> readLimited(const std::string& path, int64_t limit);

// An accepted cache envelope: when the catalogue was fetched and its bytes.
struct CachedCatalog {
  Time fetched_at;
  std::string catalog;
};
// Reads the envelope strictly and accepts it only for this origin, format 1, a set fetch time and
// a catalogue of at most max_bytes ("invalid cache envelope"). The catalogue is not validated here.
Result<CachedCatalog> decodeCacheEnvelope(std::string_view data, std::string_view origin,
                                          int64_t max_bytes);

}  // namespace quelt::modelcatalog
