/*
 * Finds a usable runtime or downloads and installs one. Ensure asks Discover first and calls
 * Install when nothing usable is there and installing is allowed. Install takes a lock beside the
 * install root, clears leftovers of interrupted runs, picks a package from the configured archive
 * address or the manifest, downloads it while hashing, unpacks it into a staging folder and swaps
 * the result in by renaming. Work files sit in the root's parent folder under names that carry the
 * root's base name and a time stamp, by which a later run recognises them.
 */
#include "runtime/install.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "filelock/filelock.h"
#include "net/http_client.h"
#include "net/loopback.h"
#include "runtime/discover.h"
#include "runtime/extract.h"
#include "runtime/platform.h"

namespace quelt::runtime {

QUELT_JSON_RECORD(Package, (platform, "platform"), (arch, "arch"), (url, "url"), (format, "format"),
                  (sha256, "sha256"), (sizeBytes, "sizeBytes"), (version, "version"));
QUELT_JSON_RECORD(Manifest, (schemaVersion, "schemaVersion"), (name, "name"), (version, "version"),
                  (packages, "packages"));

namespace {

// Covers the whole manifest fetch, redirects and body included, because one context is made for
// the lot.
constexpr std::chrono::seconds kManifestDeadline{15};
// Forty-five minutes for the archive request and its body together.
constexpr std::chrono::seconds kArchiveDeadline{2700};
constexpr size_t kManifestLimit = 4 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

// Runs the clean-ups registered with it when it goes, the last registered first.
class Cleanups {
 public:
  ~Cleanups() {
    // Reverse order lets the install lock, registered first, be released last, after the work
    // files have been dealt with.
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// Made at the first call and shared by manifest and archive downloads; a local static is
// initialised once even when threads arrive together.
net::HTTPClient& sharedClient() {
  static const std::shared_ptr<net::HTTPClient> client = net::NewHTTPClient();
  return *client;
}

// The local time as yyyymmddhhmmss.nnnnnnnnn: no "-", and later stamps sort after earlier ones.
std::string installStamp() {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero padding keeps the width
  // fixed, so text order agrees with numeric order: 42 nanoseconds print as 000000042.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return Sprintf("%04d%02d%02d%02d%02d%02d.%09d", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 static_cast<int>(now.tv_nsec));
}

// substr stops at the end of s, so a text shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
// The size test comes first: without it the subtraction would wrap for a short s and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether the rest of a work file's name belongs to the install root named base.
bool installedBy(std::string_view rest, std::string_view base) {
  // A stamp holds no hyphen, which tells roots with related names apart. For base rt, the rest
  // rt-S with stamp S matches; rt-beta-S leaves beta-S after the prefix, whose hyphen shows that
  // it belongs to another root, rt-beta.
  if (startsWith(rest, std::string(base) + "-")) {
    std::string_view stamp = rest.substr(base.size() + 1);
    return !stamp.empty() && stamp.find('-') == std::string_view::npos;
  }
  // Fourteen digits alone form a name without a base and match whichever root asks.
  return rest.size() == 14 &&
         std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Lstat looks at the path itself, so a symbolic link to a folder does not count as one.
bool isRealDir(const std::string& path) {
  Result<FileInfo> info = Lstat(path);
  return info.ok() && info->IsDir();
}

// A response body of at most limit bytes.
Result<std::string> readLimited(const Context& ctx, net::HTTPResponse& resp, size_t limit) {
  std::string body;
  // Asks for no more than is still allowed, so a longer body is cut at the limit without an error;
  // a manifest left incomplete by the cut then fails in the JSON parser.
  while (body.size() < limit) {
    Result<std::string> chunk =
        resp.ReadSome(ctx, std::min<size_t>(64 * 1024, limit - body.size()));
    if (!chunk.ok()) {
      if (Is(chunk.err(), ErrEOF)) break;
      return chunk.err();
    }
    body += *chunk;
  }
  if (body.size() > limit) body.resize(limit);
  return body;
}

// Locate the runtime inside the staging folder: the folder itself or its first usable child.
Result<std::string> locateExtractedRuntime(const std::string& staging) {
  // The runtime may lie at the top of the archive or one folder down. The top is tried first, and
  // its subfolders are not examined when it qualifies.
  if (runtimeRootLooksUsable(staging)) return staging;
  QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(staging));
  for (const DirEntry& entry : entries) {
    const std::string child = filepath::Join(staging, entry.name);
    Result<FileInfo> info = Stat(child);
    if (info.ok() && info->IsDir() && runtimeRootLooksUsable(child)) return child;
  }
  return NewError("downloaded archive did not contain a usable Quelt runtime");
}

}  // namespace

// A blank setting gives the same default folder that Install uses for an empty root.
std::string installRoot(const config::RuntimeConfig& config) {
  std::string root = cleanPath(config.Root);
  return root.empty() ? DefaultCacheRoot() : root;
}

// Scheme and host are compared in lower case. An address that does not parse, has no host or uses
// another scheme gets the same error as plain http to an ordinary host.
Error checkManifestURL(const std::string& raw) {
  Result<url::URL> u = url::Parse(raw);
  if (u.ok()) {
    const std::string scheme = AsciiLower(u->Scheme);
    if (!u->Host.empty() &&
        (scheme == "https" ||
         (scheme == "http" && net::isLoopbackHost(AsciiLower(u->Hostname()))))) {
      return {};
    }
  }
  return Errorf("runtime manifest URL must use https (plain http only on a loopback host): %s",
                raw);
}

Result<Manifest> downloadManifest(const Context& ctx, const std::string& manifest_url) {
  auto [dctx, cancel] = WithTimeout(ctx, kManifestDeadline);
  // The destructor runs cancel on the early error returns as well, so the timeout does not outlive
  // the call.
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  // Redirects are followed here, one by one, so that each address passes the rule.
  std::string current = manifest_url;
  std::unique_ptr<net::HTTPResponse> resp;
  // hops counts the redirects already followed. Ten are allowed: the eleventh request is still
  // sent, and if its answer redirects again the loop ends with an error. A new address goes
  // through checkManifestURL before it is requested, so a redirect from https to plain http on an
  // ordinary host is refused.
  for (int hops = 0;; ++hops) {
    if (Error err = checkManifestURL(current)) return err;
    net::HTTPRequest req;
    req.url = current;
    req.max_redirects = 0;
    Result<std::unique_ptr<net::HTTPResponse>> r = sharedClient().Do(dctx, std::move(req));
    if (!r.ok()) {
      // A request the client rejects as invalid is reported in the client's own words, without the
      // download prefix.
      if (net::HTTPErrorKindOf(r.err()) == net::HTTPErrorKind::kInvalidRequest) return r.err();
      return Errorf("download runtime manifest: %w", r.err());
    }
    resp = std::move(*r);
    const bool redirect = resp->status == 301 || resp->status == 302 || resp->status == 303 ||
                          resp->status == 307 || resp->status == 308;
    const std::string location = resp->header.Get("Location");
    // A redirect status without a Location cannot be followed, so that response is treated as the
    // final one.
    if (!redirect || location.empty()) break;
    if (hops >= kMaxRedirects) {
      return Errorf("download runtime manifest: stopped after %d redirects", kMaxRedirects);
    }
    Result<url::URL> base = url::Parse(current);
    Result<url::URL> ref = url::Parse(location);
    if (!base.ok() || !ref.ok()) {
      return Errorf("download runtime manifest: bad redirect location %q", location);
    }
    // Location may be relative: b.json received for /a/m.json becomes /a/b.json on the same host.
    current = base->ResolveReference(*ref).String();
    resp->Close();
  }
  if (resp->status >= 400) {
    return Errorf("download runtime manifest: HTTP %d from %s", resp->status, manifest_url);
  }
  Result<std::string> body = readLimited(dctx, *resp, kManifestLimit);
  if (!body.ok()) return Errorf("download runtime manifest: %w", body.err());
  // The first JSON value is parsed and text after it is dropped. If ValueEnd finds no complete
  // value, the document stays whole and Unmarshal reports the problem.
  std::string_view doc = *body;
  size_t start = 0;
  while (start < doc.size() &&
         (doc[start] == ' ' || doc[start] == '\t' || doc[start] == '\n' || doc[start] == '\r')) {
    ++start;
  }
  const size_t end = json::ValueEnd(doc, start);
  if (end != std::string_view::npos) doc = doc.substr(0, end);
  Manifest manifest;
  if (Error err = json::Unmarshal(doc, &manifest)) {
    return Errorf("parse runtime manifest: %w", err);
  }
  if (manifest.packages.empty()) return NewError("runtime manifest has no packages");
  return manifest;
}

Result<Package> resolvePackage(const Context& ctx, const config::RuntimeConfig& config) {
  const std::string platform(buildPlatform());
  const std::string arch(buildArch());
  // A configured archive address takes precedence, and no manifest is fetched. The digest is taken
  // from the configuration too, and Install refuses the package if it is blank.
  if (std::string archive(TrimSpace(config.ArchiveURL)); !archive.empty()) {
    Package pkg;
    pkg.platform = platform;
    pkg.arch = arch;
    pkg.url = archive;
    pkg.format = "tar.gz";
    pkg.sha256 = std::string(TrimSpace(config.ArchiveSHA256));
    return pkg;
  }
  std::string manifest_url(TrimSpace(config.ManifestURL));
  if (manifest_url.empty()) manifest_url = std::string(config::kDefaultRuntimeManifestURL);
  // The manifest's digests authorise the code every later tool command runs: its address must
  // not be open to whoever sits on the path.
  if (Error err = checkManifestURL(manifest_url)) return err;
  QUELT_ASSIGN_OR_RETURN(Manifest manifest, downloadManifest(ctx, manifest_url));
  // The first package that matches wins, letter case aside; an empty format counts as tar.gz.
  for (Package& pkg : manifest.packages) {
    if (AsciiEqualFold(pkg.platform, platform) && AsciiEqualFold(pkg.arch, arch)) {
      if (pkg.format.empty()) pkg.format = "tar.gz";
      return pkg;
    }
  }
  return Errorf("runtime manifest has no package for %s/%s", platform, arch);
}

// Writes and hashes the same pieces in one pass, so the file need not be read again. The digest
// can be judged only once the body has ended, so the bytes at path must not be used unless this
// returns without error. After a failure the file may remain, and the clean-up in Install removes
// it.
Error downloadArchive(const Context& ctx, const Package& pkg, const std::string& path) {
  auto [dctx, cancel] = WithTimeout(ctx, kArchiveDeadline);
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  net::HTTPRequest req;
  req.url = pkg.url;
  // The digest is over the bytes as served.
  req.decompress = false;
  Result<std::unique_ptr<net::HTTPResponse>> r = sharedClient().Do(dctx, std::move(req));
  if (!r.ok()) {
    if (net::HTTPErrorKindOf(r.err()) == net::HTTPErrorKind::kInvalidRequest) return r.err();
    return Errorf("download runtime archive: %w", r.err());
  }
  net::HTTPResponse& resp = **r;
  if (resp.status >= 400) {
    return Errorf("download runtime archive: HTTP %d from %s", resp.status, pkg.url);
  }
  // Compared only when both sizes are above 0, to refuse a wrong length before the body is read.
  if (pkg.sizeBytes > 0 && resp.content_length > 0 && resp.content_length != pkg.sizeBytes) {
    return Errorf("runtime archive size mismatch before download: got %d, want %d",
                  resp.content_length, pkg.sizeBytes);
  }
  Result<File> out = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out.ok()) return Errorf("create runtime archive: %w", out.err());
  Hasher hash(HashAlgorithm::kSha256);
  int64_t written = 0;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    Result<size_t> n = resp.Read(dctx, std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      out->Close().IgnoreError();
      return Errorf("download runtime archive body: %w", n.err());
    }
    const std::string_view piece(buf.data(), *n);
    hash.Write(piece);
    if (Error err = out->Write(piece)) {
      out->Close().IgnoreError();
      return Errorf("download runtime archive body: %w", err);
    }
    written += static_cast<int64_t>(*n);
  }
  if (Error err = out->Close()) return Errorf("download runtime archive body: %w", err);
  // Counts what really arrived, which also covers a response that stated no length.
  if (pkg.sizeBytes > 0 && written != pkg.sizeBytes) {
    return Errorf("runtime archive size mismatch: got %d, want %d", written, pkg.sizeBytes);
  }
  const std::string got = hash.HexSum();
  const std::string want(TrimSpace(pkg.sha256));
  // Hexadecimal digits may come in either case. A blank digest cannot match, since the computed
  // one has 64 digits.
  if (!AsciiEqualFold(got, want)) {
    return Errorf("runtime archive sha256 mismatch: got %s, want %s", got, pkg.sha256);
  }
  return {};
}

// The lock file lies beside the root, not in it: for cache/rt it is cache/.rt.install.lock. The
// root can then be renamed or be absent while the lock is held. The parent folder must exist,
// which Install sees to beforehand.
Result<installLock> lockRuntimeInstall(const Context& ctx, const std::string& install_root) {
  const std::string path = filepath::Join(filepath::Dir(install_root),
                                          "." + filepath::Base(install_root) + ".install.lock");
  Result<File> opened = File::Open(path, O_RDWR | O_CREAT, 0600);
  if (!opened.ok()) return Errorf("open runtime install lock: %w", opened.err());
  // Shared ownership lets the release function be copied, as Install does, while the copies refer
  // to one open file.
  auto file = std::make_shared<File>(std::move(*opened));
  bool waited = false;
  // Tries once a second instead of blocking, so that cancelling ctx ends the wait. waited tells
  // the caller that the lock was held by another, who may have installed the runtime meanwhile.
  for (;;) {
    Result<bool> got = filelock::TryLock(file.get());
    if (!got.ok()) return Errorf("lock runtime install: %w", got.err());
    if (*got) {
      return installLock{[file] {
                           filelock::Unlock(file.get()).IgnoreError();
                           file->Close().IgnoreError();
                         },
                         waited};
    }
    waited = true;
    if (Error err = SleepFor(ctx, std::chrono::seconds(1))) return err;
  }
}

// Must run with the install lock held, since the work files of a running installation look just
// like leftovers. Failures are ignored: what could not be removed is met again by the next run.
void recoverRuntimeLeftovers(const std::string& install_root) {
  const std::string parent = filepath::Dir(install_root);
  const std::string base = filepath::Base(install_root);
  Result<std::vector<DirEntry>> entries = ReadDir(parent);
  if (!entries.ok()) return;
  const std::string aside_prefix = ".quelt-runtime-old-" + base + "-";
  std::vector<std::string> asides;
  for (const DirEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (startsWith(name, aside_prefix)) {
      // The hyphen rule of installedBy again: an aside of root rt-beta also starts with the prefix
      // for rt and must not be taken for one of its own.
      if (name.find('-', aside_prefix.size()) == std::string::npos) {
        asides.push_back(filepath::Join(parent, name));
        continue;
      }
    }
    bool leftover = false;
    for (std::string_view prefix : {".quelt-runtime-next-", ".quelt-runtime-extract-"}) {
      if (startsWith(name, prefix) &&
          installedBy(std::string_view(name).substr(prefix.size()), base)) {
        leftover = true;
      }
    }
    constexpr std::string_view kArchivePrefix = ".quelt-runtime-";
    constexpr std::string_view kArchiveSuffix = ".tar.gz";
    // This prefix also begins the names of the work folders, so the suffix is needed to tell
    // archives. The size test ensures a middle part, which is rt-S in .quelt-runtime-rt-S.tar.gz.
    if (!leftover && name.size() > kArchivePrefix.size() + kArchiveSuffix.size() &&
        startsWith(name, kArchivePrefix) && endsWith(name, kArchiveSuffix)) {
      std::string_view middle = std::string_view(name).substr(
          kArchivePrefix.size(), name.size() - kArchivePrefix.size() - kArchiveSuffix.size());
      leftover = installedBy(middle, base);
    }
    if (leftover) RemoveAll(filepath::Join(parent, name)).IgnoreError();
  }
  // A missing root with an aside present is what activateRuntime leaves when it is interrupted
  // between its two renames, so the aside collected last is moved back.
  if (!Lstat(install_root).ok() && !asides.empty()) {
    if (Rename(asides.back(), install_root).ok()) asides.pop_back();
  }
  // An aside may be the last copy of the runtime, so the asides are deleted only once a real
  // folder stands at the root.
  if (isRealDir(install_root)) {
    for (const std::string& aside : asides) RemoveAll(aside).IgnoreError();
  }
}

// Swaps with two renames, so the root holds the old runtime, the new one or for a moment nothing,
// but no half-copied tree. next must be complete before the call, and the old runtime stays aside
// until the new one is in place.
Error activateRuntime(const std::string& next, const std::string& install_root,
                      const std::string& aside) {
  // Lstat also sees a dangling link, which is then moved aside like a folder. An error other than
  // absence stops here, before anything is moved.
  Result<FileInfo> existing = Lstat(install_root);
  if (!existing.ok() && !Is(existing.err(), ErrNotExist)) {
    return Errorf("inspect installed runtime: %w", existing.err());
  }
  const bool moved = existing.ok();
  if (moved) {
    if (Error err = Rename(install_root, aside)) {
      return Errorf("cannot move the installed runtime aside%s: %w", "", err);
    }
  }
  if (Error err = Rename(next, install_root)) {
    // Puts the old runtime back; if that fails too, the message names the folder where it remains.
    if (moved) {
      if (Error restore = Rename(aside, install_root)) {
        return Errorf("activate installed runtime: %w; the previous runtime is left at %s: %v", err,
                      aside, restore);
      }
    }
    return Errorf("activate installed runtime: %w", err);
  }
  if (moved) RemoveAll(aside).IgnoreError();
  return {};
}

Error Install(const Context& ctx, std::string install_root, const config::RuntimeConfig& config) {
  if (install_root.empty()) install_root = DefaultCacheRoot();
  const std::string parent = filepath::Dir(install_root);
  const std::string base = filepath::Base(install_root);
  if (Error err = MkdirAll(parent, 0755)) return Errorf("create runtime cache parent: %w", err);
  QUELT_ASSIGN_OR_RETURN(installLock lock, lockRuntimeInstall(ctx, install_root));
  Cleanups cleanups;
  cleanups.Add(lock.release);
  recoverRuntimeLeftovers(install_root);
  // Another installer held the lock, so its result is looked for first; if it is available,
  // nothing is downloaded.
  if (lock.waited) {
    config::RuntimeConfig only;
    only.Enabled = true;
    only.Root = install_root;
    std::shared_ptr<Bundle> other = Discover(only);
    if (other && other->Available()) return {};
  }
  QUELT_ASSIGN_OR_RETURN(Package pkg, resolvePackage(ctx, config));
  // The package is checked before the transfer, so one without an address or digest, or in another
  // format, costs no download.
  if (pkg.url.empty()) return NewError("runtime package URL is empty");
  if (!pkg.format.empty() && pkg.format != "tar.gz" && pkg.format != "tgz") {
    return Errorf("unsupported runtime package format: %s", pkg.format);
  }
  if (TrimSpace(pkg.sha256).empty()) {
    return Errorf("runtime package has no sha256 digest: %s", pkg.url);
  }
  const std::string stamp = installStamp();
  const std::string archive =
      filepath::Join(parent, ".quelt-runtime-" + base + "-" + stamp + ".tar.gz");
  // Registered before the download starts, so a partial archive is removed as well.
  cleanups.Add([archive] { Remove(archive).IgnoreError(); });
  if (Error err = downloadArchive(ctx, pkg, archive)) return err;
  const std::string staging =
      filepath::Join(parent, ".quelt-runtime-extract-" + base + "-" + stamp);
  cleanups.Add([staging] { RemoveAll(staging).IgnoreError(); });
  if (Error err = Mkdir(staging, 0755)) return Errorf("create staging dir: %w", err);
  // The default options leave the copy fallback off, so a symbolic link that cannot be created
  // ends the installation.
  extractOptions options;
  if (Error err = extractTarGzipWithOptions(archive, staging, options)) return err;
  QUELT_ASSIGN_OR_RETURN(std::string located, locateExtractedRuntime(staging));
  const std::string next = filepath::Join(parent, ".quelt-runtime-next-" + base + "-" + stamp);
  RemoveAll(next).IgnoreError();
  cleanups.Add([next] { RemoveAll(next).IgnoreError(); });
  // located is the staging folder or a child of it, and the rename takes it out of reach of the
  // staging clean-up. If renaming fails the tree is copied, and an error then reported is that of
  // the copy.
  if (Error err = Rename(located, next)) {
    if (Error copy = copyDir(located, next)) return Errorf("prepare installed runtime: %w", copy);
  }
  // No clean-up is registered for the aside: if the old runtime cannot be put back, it must
  // survive for recoverRuntimeLeftovers.
  const std::string aside = filepath::Join(parent, ".quelt-runtime-old-" + base + "-" + stamp);
  return activateRuntime(next, install_root, aside);
}

// A result without an error can still be null or unavailable, for instance when the runtime is
// disabled or automatic installation is off, so callers must look at the bundle too. If
// installation fails, what Discover found before comes back with the error.
std::pair<std::shared_ptr<Bundle>, Error> Ensure(const Context& ctx,
                                                 const config::RuntimeConfig& config) {
  if (!config.Enabled) return {nullptr, Error()};
  std::shared_ptr<Bundle> found = Discover(config);
  if (found && found->Available()) return {found, Error()};
  if (!config.AutoInstall) return {found, Error()};
  const std::string root = installRoot(config);
  if (Error err = Install(ctx, root, config)) return {found, err};
  // The second search names the root explicitly, because the configured one may have been blank.
  config::RuntimeConfig installed = config;
  installed.Root = root;
  return {Discover(installed), Error()};
}

}  // namespace quelt::runtime
