/*
 * Turns a gateway origin into one normal spelling, derives the cache and lock file names from it,
 * and moves catalogue bytes into and out of a small JSON envelope on disk. On the way out,
 * encodeCache wraps the bytes and atomicWrite replaces the file by rename; on the way back,
 * readLimited bounds the read and decodeCacheEnvelope checks that the content belongs to the
 * origin asked for. These functions share no state. AcquireCacheWriter is the one that leaves
 * something held: a file lock that lasts until its release function is called.
 */
#include "modelcatalog/cache.h"

#include <fcntl.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "filelock/filelock.h"
#include "modelcatalog/json_tree.h"
#include "modelcatalog/service.h"
#include "net/loopback.h"

namespace quelt::modelcatalog {

namespace {

// The envelope's own object takes up part of this nesting limit, so the catalogue inside has
// slightly less to use.
constexpr int kCacheDepth = 129;

// The defaults are chosen to fail: a field missing from the file leaves version 0, a zero time or
// an empty catalogue, and decodeCacheEnvelope refuses all of these. Catalog stays raw so its bytes
// come back unchanged.
struct cacheEnvelope {
  int64_t FormatVersion = 0;
  std::string Origin;
  Time FetchedAt;
  json::RawMessage Catalog;
};
QUELT_JSON_RECORD(cacheEnvelope, (FormatVersion, "format_version"), (Origin, "origin"),
                  (FetchedAt, "fetched_at"), (Catalog, "catalog"));

// The envelope without its catalogue, so that encodeCache can append the catalogue bytes itself
// instead of passing them through the JSON encoder.
struct envelopeHead {
  int64_t FormatVersion = 1;
  std::string Origin;
  Time FetchedAt;
};
QUELT_JSON_RECORD(envelopeHead, (FormatVersion, "format_version"), (Origin, "origin"),
                  (FetchedAt, "fetched_at"));

class osTempFile final : public tempFile {
 public:
  explicit osTempFile(File f) : f_(std::move(f)) {}
  Error Write(std::string_view data) override { return f_.Write(data); }
  Error Close() override { return f_.Close(); }
  std::string Name() const override { return f_.Name(); }

 private:
  File f_;
};

}  // namespace

Result<std::string> normalizeOrigin(std::string_view raw, bool allow_http) {
  static const Error kShape =
      NewError("expected an Origin without credentials, path, query or fragment");
  Result<url::URL> u = url::Parse(raw);
  if (!u.ok() || u->Host.empty() || u->User.has_value() || !u->Opaque.empty() ||
      !u->RawQuery.empty() || u->ForceQuery || raw.find('#') != std::string_view::npos ||
      raw.find('?') != std::string_view::npos || !(u->Path.empty() || u->Path == "/")) {
    return kShape;
  }
  std::string scheme = AsciiLower(u->Scheme);
  std::string host = AsciiLower(u->Hostname());
  std::string port = u->Port();
  if (host.empty() || host.size() > 253 || host.find('%') != std::string::npos) {
    return NewError("invalid host");
  }
  if (!(scheme == "https" || (scheme == "http" && allow_http && net::isLoopbackHost(host)))) {
    return NewError("HTTPS required (HTTP test origins must be loopback)");
  }
  if (!port.empty()) {
    // Length and digits are checked before std::stoi runs, so it sees at most 99999 and can
    // neither throw nor overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return NewError("invalid port");
    }
    // The round trip through a number removes leading zeros, so "0443" becomes "443" and is then
    // dropped as the https default.
    port = std::to_string(std::stoi(port));
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  }
  std::string out = scheme + "://";
  // Hostname() gives an IPv6 address without brackets, so they are put back: "::1" with port 9000
  // becomes "[::1]:9000".
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

// Expects an origin already in normal form; two spellings of one gateway would hash to two
// different files. The hash also keeps ':' and '/' out of the file name.
std::string cachePath(std::string_view cache_dir, std::string_view origin) {
  return filepath::Join(cache_dir, Sha256Hex(origin) + ".json");
}

Result<std::string> encodeCache(std::string_view origin, Time fetched_at,
                                std::string_view catalog) {
  Result<std::string> head = json::Marshal(envelopeHead{1, std::string(origin), fetched_at});
  if (!head.ok()) return head.err();
  std::string out = std::move(*head);
  // Drops the closing brace of the encoded head so that the catalogue can follow as its last
  // member. The catalogue must be one complete JSON value, since nothing here checks it.
  out.pop_back();
  out += ",\"catalog\":";
  out += catalog;
  out += '}';
  return out;
}

Error writeAtomic(const std::string& path, std::string_view data, const CreateTempFunc& create,
                  const RenameFunc& rename, const RemoveFunc& remove) {
  Result<std::unique_ptr<tempFile>> tmp = create();
  if (!tmp.ok()) return tmp.err();
  std::string name = (*tmp)->Name();
  Error err = (*tmp)->Write(data);
  // Close runs even after a failed write, and its error counts only if the write succeeded. The
  // rename needs both to succeed, so after a failure path keeps its previous content.
  Error close_err = (*tmp)->Close();
  if (!err) err = close_err;
  if (!err) err = rename(name, path);
  // After a successful rename this finds nothing; otherwise it takes the temporary file away.
  remove(name).IgnoreError();
  return err;
}

Error atomicWrite(const std::string& path, std::string_view data) {
  // The temporary file goes in the target's own folder, because a rename cannot replace a file
  // across file systems.
  std::string dir = filepath::Dir(path);
  if (Error err = MkdirAll(dir, 0700)) return err;
  return writeAtomic(
      path, data,
      [&]() -> Result<std::unique_ptr<tempFile>> {
        Result<File> f = CreateTemp(dir, ".catalog-*");
        if (!f.ok()) return f.err();
        return std::unique_ptr<tempFile>(std::make_unique<osTempFile>(std::move(*f)));
      },
      [](const std::string& from, const std::string& to) { return Rename(from, to); },
      [](const std::string& p) { return Remove(p); });
}

Result<std::string> readLimited(const std::string& path, int64_t limit) {
  Result<File> f = File::Open(path, O_RDONLY);
  if (!f.ok()) return f.err();
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (static_cast<int64_t>(out.size()) <= limit) {
    // Asks for up to one byte more than the limit, which tells a full file from an oversized one.
    // With a limit of 100, a file of 100 bytes ends at the next read, while a 101st byte ends the
    // loop and gives "cache too large".
    size_t want = std::min<int64_t>(buf.size(), limit + 1 - static_cast<int64_t>(out.size()));
    Result<size_t> n = f->Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    out.append(buf.data(), *n);
  }
  if (static_cast<int64_t>(out.size()) > limit) return NewError("cache too large");
  return out;
}

Result<CachedCatalog> decodeCacheEnvelope(std::string_view data, std::string_view origin,
                                          int64_t max_bytes) {
  // The tree is discarded; this pass only refuses text that the strict decoder rejects, before the
  // fields are read.
  if (Result<Node> strict = decodeJSONDepth(data, kCacheDepth); !strict.ok()) return strict.err();
  cacheEnvelope env;
  if (Error err = json::Unmarshal(data, &env)) return err;
  if (env.FormatVersion != 1 || env.Origin != origin || env.FetchedAt.IsZero() ||
      env.Catalog.empty() || static_cast<int64_t>(env.Catalog.bytes.size()) > max_bytes) {
    return NewError("invalid cache envelope");
  }
  return CachedCatalog{env.FetchedAt, std::move(env.Catalog.bytes)};
}

CacheWriter AcquireCacheWriter(const Options& options) {
  // Refusals carry a release function that does nothing, so callers may call release whatever the
  // outcome. An empty error means that the lock is held elsewhere; a set one means that the
  // attempt itself failed.
  auto refused = [](Error err) { return CacheWriter{[] {}, false, std::move(err)}; };
  Result<std::string> origin = normalizeOrigin(options.Origin, options.AllowHTTPForTesting);
  if (!origin.ok()) return refused(origin.err());
  if (Error err = MkdirAll(options.CacheDir, 0700)) return refused(err);
  // The lock has its own file because atomicWrite replaces the cache file by rename, and a lock on
  // the old file would not cover the new one. Release leaves the lock file in place.
  std::string lock_path = filepath::Clean(cachePath(options.CacheDir, *origin) + ".lock");
  Result<File> f = File::Open(lock_path, O_RDWR | O_CREAT, 0600);
  if (!f.ok()) return refused(f.err());
  auto file = std::make_shared<File>(std::move(*f));
  Result<bool> locked = filelock::TryLock(file.get());
  if (!locked.ok()) return refused(locked.err());
  if (!*locked) return refused({});
  // Copies of the release function share this flag and the open file, so the unlock and close
  // happen once however often release is called.
  auto once = std::make_shared<std::once_flag>();
  return CacheWriter{[file, once] {
                       std::call_once(*once, [&] {
                         filelock::Unlock(file.get()).IgnoreError();
                         file->Close().IgnoreError();
                       });
                     },
                     true,
                     {}};
}

}  // namespace quelt::modelcatalog
