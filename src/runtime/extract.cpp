/*
 * Reads a gzip-compressed tar entry by entry and writes regular files, folders, hard links and
 * symbolic links below a target folder. safeJoin turns an entry's name into a path before its type
 * is looked at, and normalizeSymlinkTarget does the like for the value of a symbolic link. With
 * the fallback on, links that could not be made wait in a list until the archive has been read and
 * are then replaced by copies through copyResolvedLinkTarget. Extraction and the copy functions
 * move file data through the same copyStream loop.
 */
#include "runtime/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "runtime/service_env.h"

namespace quelt::runtime {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Expects a cleaned relative path, in which steps upward can stand only at the front. A name such
// as ..a merely starts with two dots and stays inside.
bool climbsOut(const std::string& rel) { return rel == ".." || rel.rfind("../", 0) == 0; }

Error entryEscapes(std::string_view name) {
  return Errorf("runtime archive entry escapes target dir: %s", name);
}

Error systemSymlink(const std::string& value, const std::string& path) {
  return Symlink(value, path);
}

// Copies everything src gives into the open file.
Error copyStream(archive::ByteSource& src, File& dst, std::string& buf, Error* read_err) {
  for (;;) {
    Result<size_t> n = src.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      // End of data is the normal way out. A compressed stream cut short reports a different
      // error, so a truncated file fails instead of passing as complete.
      if (Is(n.err(), ErrEOF)) return {};
      *read_err = n.err();
      return n.err();
    }
    if (Error err = dst.Write(std::string_view(buf.data(), *n))) return err;
  }
}

Error writeTarFile(archive::TarReader& tar, const std::string& dest, mode_t perm,
                   std::string& buf) {
  // Permission bits of 0 become 0644. The mode given to Open is narrowed by the process's umask
  // and ignored for an existing file, so Chmod sets it again at the end: 0750 under umask 077 is
  // created as 0700 and ends as 0750.
  const mode_t mode = perm == 0 ? 0644 : perm;
  Result<File> f = File::Open(dest, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f.ok()) return Errorf("create %s: %w", dest, f.err());
  Error read_err;
  if (Error err = copyStream(tar, *f, buf, &read_err)) {
    f->Close().IgnoreError();
    return Errorf("write %s: %w", dest, err);
  }
  if (Error err = f->Close()) return Errorf("close %s: %w", dest, err);
  return Chmod(dest, mode);
}

// link() fails when dst exists, so the caller removes that name first; a call interrupted by a
// signal is tried again.
Error hardLink(const std::string& src, const std::string& dst) {
  for (;;) {
    if (::link(src.c_str(), dst.c_str()) == 0) return {};
    if (errno != EINTR) return MakeError<LinkError>("link", src, dst, ErrnoErr(errno));
  }
}

// A link that could not be created, kept until the archive has been read; symlinkErr is reported
// if the copy fails too.
struct pendingSymlinkCopy {
  std::string archiveName;
  std::string target;
  std::string resolvedTarget;
  Error symlinkErr;
};

// Repeats passes because a target may itself be a pending link. With A to B and B to F, A fails in
// the first pass while B is copied; one of two is left, so a second pass copies A. A pass that
// leaves the count unchanged, as with A to B to A, returns its last error, which bounds the loop.
Error materializePendingSymlinkCopies(std::vector<pendingSymlinkCopy> pending) {
  while (!pending.empty()) {
    std::vector<pendingSymlinkCopy> left;
    Error last;
    for (pendingSymlinkCopy& p : pending) {
      // Clears what a failed copy in an earlier pass may have left.
      RemoveAll(p.target).IgnoreError();
      if (Error err = copyResolvedLinkTarget(p.resolvedTarget, p.target)) {
        last = Errorf("create symlink %s: %w; fallback copy from %s failed: %v", p.archiveName,
                      p.symlinkErr, p.resolvedTarget, err);
        left.push_back(std::move(p));
      }
    }
    if (left.size() == pending.size()) return last;
    pending = std::move(left);
  }
  return {};
}

}  // namespace

Result<std::string> safeJoin(const std::string& base, std::string_view name) {
  if (!name.empty() && name.front() == '/') return entryEscapes(name);
  const std::string cleaned = filepath::Clean(name);
  // Handled before the parent check below: the parent of base lies outside base, so that check
  // would refuse names such as ./ that mean the folder itself.
  if (cleaned == ".") return base;
  if (climbsOut(cleaned)) return entryEscapes(cleaned);
  const std::string dest = filepath::Join(base, cleaned);
  QUELT_ASSIGN_OR_RETURN(std::string rel, filepath::Rel(base, dest));
  if (climbsOut(rel)) return entryEscapes(cleaned);
  // The checks on the text cannot see symbolic links, so the real parent folder is compared with
  // the real base. If base/out leads elsewhere, out/x passes the text checks and is refused here.
  Result<std::string> real_rel =
      filepath::Rel(resolveRuntimePath(base), resolveRuntimePath(filepath::Dir(dest)));
  if (!real_rel.ok() || climbsOut(*real_rel)) return entryEscapes(cleaned);
  return dest;
}

Result<normalizedSymlink> normalizeSymlinkTarget(const std::string& base,
                                                 const std::string& link_path,
                                                 std::string_view raw) {
  std::string value(TrimSpace(raw));
  if (value.empty()) return NewError("runtime archive symlink has empty target");
  // An absolute target is reduced to its last component, looked up beside the link:
  // /usr/lib/libz.1.dylib becomes libz.1.dylib.
  if (filepath::IsAbs(value)) value = filepath::Base(filepath::Clean(value));
  const std::string cleaned = filepath::Clean(value);
  auto escapes = [&cleaned] {
    return Errorf("runtime archive symlink escapes target dir: %s", cleaned);
  };
  if (cleaned == "." || cleaned.rfind('/', 0) == 0) return escapes();
  // Relative values start from the link's real folder. With a/up pointing to .., a link a/up/out
  // holding ../x looks like a/x in text, but a/up is base itself, so the result lies outside and
  // is refused.
  const std::string resolved =
      filepath::Join(resolveRuntimePath(filepath::Dir(link_path)), cleaned);
  QUELT_ASSIGN_OR_RETURN(std::string rel, filepath::Rel(resolveRuntimePath(base), resolved));
  if (climbsOut(rel)) return escapes();
  return normalizedSymlink{cleaned, resolved};
}

Error extractTarGzipWithOptions(const std::string& archive_path, const std::string& dest,
                                const extractOptions& options) {
  Result<File> file = File::Open(archive_path);
  if (!file.ok()) return Errorf("open runtime archive: %w", file.err());
  // The readers point at one another, so they are declared in the order of the chain and stay
  // alive until the function returns.
  archive::FileSource src(&*file);
  archive::GzipReader gz(&src);
  if (Error err = gz.Start()) return Errorf("open runtime gzip: %w", err);
  archive::TarReader tar(&gz);
  // Choosing between a std::function and a plain function yields a temporary, whose life the
  // reference extends to the end of this function.
  const auto& make_symlink = options.makeSymlink ? options.makeSymlink : systemSymlink;
  std::vector<pendingSymlinkCopy> pending;
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    Result<archive::TarEntry> entry = tar.Next();
    if (!entry.ok()) {
      if (Is(entry.err(), ErrEOF)) break;
      return Errorf("read runtime tar: %w", entry.err());
    }
    const archive::TarEntry& e = *entry;
    QUELT_ASSIGN_OR_RETURN(std::string target, safeJoin(dest, e.name));
    // Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    const mode_t perm = static_cast<mode_t>(e.mode) & 0777;
    switch (e.type) {
      case archive::kTarRegular:
      case archive::kTarRegularOld: {
        if (Error err = MkdirAll(filepath::Dir(target), 0755)) return err;
        if (Error err = writeTarFile(tar, target, perm, buf)) return err;
        break;
      }
      case archive::kTarHardLink: {
        // A hard link's value is an entry name counted from dest, not from the link's folder, and
        // that file must already be there.
        QUELT_ASSIGN_OR_RETURN(std::string source, safeJoin(dest, e.linkname));
        if (Error err = MkdirAll(filepath::Dir(target), 0755)) return err;
        Remove(target).IgnoreError();
        if (Error err = hardLink(source, target)) {
          return Errorf("create hardlink %s: %w", e.name, err);
        }
        break;
      }
      case archive::kTarSymlink: {
        QUELT_ASSIGN_OR_RETURN(normalizedSymlink link,
                               normalizeSymlinkTarget(dest, target, e.linkname));
        if (Error err = MkdirAll(filepath::Dir(target), 0755)) return err;
        Remove(target).IgnoreError();
        if (Error err = make_symlink(link.value, target)) {
          if (!options.fallbackToCopy) return Errorf("create symlink %s: %w", e.name, err);
          // The target may come later in the archive, so copying waits for the last entry.
          pending.push_back({e.name, target, link.resolved, err});
        }
        break;
      }
      case archive::kTarDirectory:
        // The owner needs write and search access to place later entries inside, so 0700 is asked
        // for as 0755.
        if (Error err = MkdirAll(target, perm | 0755)) return err;
        break;
      default:
        break;  // devices, FIFOs, contiguous files, global headers
    }
  }
  return materializePendingSymlinkCopies(std::move(pending));
}

Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  if (Error err = MkdirAll(filepath::Dir(dst), 0755)) return err;
  // The source is opened first, so a missing one leaves an existing dst untouched.
  QUELT_ASSIGN_OR_RETURN(File in, File::Open(src));
  QUELT_ASSIGN_OR_RETURN(File out, File::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, mode));
  archive::FileSource source(&in);
  std::string buf(kCopyBuffer, '\0');
  Error read_err;
  if (Error err = copyStream(source, out, buf, &read_err)) return err;
  if (Error err = in.Close()) return err;
  if (Error err = out.Close()) return err;
  return Chmod(dst, mode);
}

Error copyResolvedLinkTarget(const std::string& src, const std::string& dst) {
  // Stat follows links, so a link to a file yields a copy of that file with the file's own bits.
  QUELT_ASSIGN_OR_RETURN(FileInfo info, Stat(src));
  if (!info.IsDir()) return copyFile(src, dst, info.Perm());
  return copyDir(src, dst);
}

namespace {

// Walks depth first. info must come from Lstat, as it does in copyDir and in the recursion, so
// that links are remade with the same value instead of being followed; a relative value then
// resolves from the copy's folder.
Error copyTree(const std::string& src, const std::string& dst, const FileInfo& info) {
  if (info.IsDir()) {
    if (Error err = MkdirAll(dst, info.Perm() | 0755)) return err;
    QUELT_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, ReadDir(src));
    for (const DirEntry& entry : entries) {
      const std::string from = filepath::Join(src, entry.name);
      QUELT_ASSIGN_OR_RETURN(FileInfo child, Lstat(from));
      if (Error err = copyTree(from, filepath::Join(dst, entry.name), child)) return err;
    }
    return {};
  }
  if (info.IsSymlink()) {
    QUELT_ASSIGN_OR_RETURN(std::string value, Readlink(src));
    if (Error err = MkdirAll(filepath::Dir(dst), 0755)) return err;
    return Symlink(value, dst);
  }
  return copyFile(src, dst, info.Perm());
}

}  // namespace

Error copyDir(const std::string& src, const std::string& dst) {
  QUELT_ASSIGN_OR_RETURN(FileInfo info, Lstat(src));
  return copyTree(src, dst, info);
}

}  // namespace quelt::runtime
