// The three read-only routes over a local project's files: a folder listing, one file, and the
// download of a file or of a folder as a zip archive.
#include "frontend/appserver/project_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "archive/source.h"
#include "archive/zip_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/request_errors.h"
#include "frontend/appserver/server.h"
#include "net/file_server.h"

namespace quelt::appserver {
namespace {

// Sent with 400 by the listing and, through projectFileTarget, with 404 by the file and download
// routes.
constexpr std::string_view kRemoteProjectFiles =
    "remote project files must be accessed through the remote proxy";

// st holds real values only where stated is true; otherwise its zeros mean nothing and must not be
// shown as a size or a time.
struct DirItem {
  std::string name;
  struct stat st {};
  bool stated = false;
};

// The entries of an open folder in name order, each with its own information (links not
// followed) where it could be read.
Result<std::vector<DirItem>> readDirAt(int dir_fd, const std::string& shown) {
  // closedir also closes the descriptor its stream was made from. The stream gets a duplicate, so
  // dir_fd stays open for fstatat below and for the caller's openat calls.
  const int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return PathErr("readdir", shown, errno);
  DIR* dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    const int e = errno;
    close(dup_fd);
    return PathErr("readdir", shown, e);
  }
  // The duplicate shares its read position with dir_fd, so without this a folder that was read
  // before would seem empty.
  rewinddir(dir);
  std::vector<DirItem> items;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared here and again after each stored entry, whose allocation could have changed it.
  errno = 0;
  while (dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    items.push_back(DirItem{std::move(name)});
    errno = 0;
  }
  // Kept before closedir, which can overwrite errno.
  const int e = errno;
  closedir(dir);
  if (e != 0) return PathErr("readdir", shown, e);
  // readdir promises no order. This one goes by bytes, so "B.txt" comes before "a.txt" and "10"
  // before "9".
  std::sort(items.begin(), items.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  for (DirItem& item : items) {
    // An entry can vanish after it was read from the folder. That leaves stated false instead of
    // failing the call: the listing skips such an entry, the archive stops at it.
    item.stated = fstatat(dir_fd, item.name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  return items;
}

// Parts of a millisecond are cut off: 5 s and 1999999 ns give 5000 + 1 = 5001. The cast comes
// first so that the product is computed in 64 bits.
int64_t modifiedMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// A refusal of the confined open: a link met on the way or a step outside the folder.
bool openRefused(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  return e && (e->code() == ELOOP || e->code() == EXDEV);
}

// Hands an open file to ZipWriter::Copy. It does not own the descriptor, so the UniqueFd in
// zipFolderAt has to outlive it.
class FdSource final : public archive::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override {
    // A short read is passed on as it is, and a read interrupted by a signal is repeated. The
    // buffer must not be empty, since read would then return 0 and look like the end of the file.
    while (true) {
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return ErrEOF;
      if (errno != EINTR) return ErrnoErr(errno);
    }
  }

 private:
  int fd_;
};

}  // namespace

// Adds the files beneath the open folder dir_fd to the archive, depth first in name order.
// Links and special files are skipped by the type read without following links, and never
// opened; folders get no entries of their own.
Error zipFolderAt(archive::ZipWriter& zw, int dir_fd, const std::string& prefix,
                  const std::string& shown) {
  QUELT_ASSIGN_OR_RETURN(std::vector<DirItem> items, readDirAt(dir_fd, shown));
  for (const DirItem& item : items) {
    // The name inside the archive, relative to the zipped folder: "src" and "main.cpp" give
    // "src/main.cpp". The empty prefix at the top keeps names from starting with a slash.
    const std::string name = prefix.empty() ? item.name : prefix + "/" + item.name;
    const std::string item_shown = filepath::Join(shown, item.name);
    // An archive has to be complete, so an entry without information ends it. readDirAt keeps no
    // error code, hence the fixed ENOENT.
    if (!item.stated) return PathErr("lstat", item_shown, ENOENT);
    if (S_ISDIR(item.st.st_mode)) {
      // Opened through the parent's descriptor and not by its full path, so a folder renamed or
      // replaced higher up cannot redirect the walk. O_NOFOLLOW makes the open fail if the entry
      // has become a link since the listing.
      const int fd =
          openat(dir_fd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return PathErr("open", item_shown, errno);
      // Stays open during the recursion, so the walk holds one descriptor for each level of depth.
      UniqueFd sub(fd);
      QUELT_RETURN_IF_ERROR(zipFolderAt(zw, sub.get(), name, item_shown));
      continue;
    }
    if (!S_ISREG(item.st.st_mode)) continue;
    // If the entry has become a FIFO since the listing, O_NONBLOCK keeps the open from hanging.
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = openat(dir_fd, item.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return PathErr("open", item_shown, errno);
    UniqueFd file(fd);
    // The open descriptor stays with one file whatever happens to the name, so the type, time and
    // mode taken here belong to the bytes copied below.
    struct stat st {};
    if (fstat(file.get(), &st) != 0) return PathErr("fstat", item_shown, errno);
    // Replaced by something else since the listing: left out like any special file.
    if (!S_ISREG(st.st_mode)) continue;
    archive::ZipFileHeader header{name, Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                                  st.st_mode};
    QUELT_RETURN_IF_ERROR(zw.Create(header));
    FdSource src(file.get());
    QUELT_RETURN_IF_ERROR(zw.Copy(src));
  }
  return Error();
}

// files starts as an array, so an empty folder gives [] and not null.
json::Value projectFilesResponseJSON(const projectFilesResponse& r) {
  json::Value v = json::Value::object();
  v["files"] = json::Value::array();
  for (const json::Value& f : r.Files) v["files"].push_back(f);
  v["path"] = r.Path;
  v["project_id"] = r.ProjectID;
  v["root"] = r.Root;
  return v;
}

// Ties a status to an error, so that projectFilesStatus can find it again after the error has
// passed through a shared scan.
Error newProjectFilesHTTPError(int status, Error err) {
  return Error(std::make_shared<projectFilesHTTPError>(status, std::move(err)));
}

// Refused links and ENOTDIR are handled by the listing before it comes here, because they ask for
// 400 instead.
Error projectFilesFilesystemError(const Error& err) {
  if (Is(err, ErrNotExist)) return newProjectFilesHTTPError(404, err);
  if (Is(err, ErrPermission)) return newProjectFilesHTTPError(403, err);
  return newProjectFilesHTTPError(500, err);
}

// A status carried by the error wins over the context errors. A scan stopped by its time limit
// returns the bare context error and so gets 504.
int projectFilesStatus(const Error& err) {
  if (const remoteProxyError* p = As<remoteProxyError>(err)) return p->Status;
  if (const projectFilesHTTPError* h = As<projectFilesHTTPError>(err)) return h->status();
  if (Is(err, DeadlineExceeded)) return 504;
  if (Is(err, Canceled)) return 503;
  return 500;
}

// ---- coalescing ----

Result<projectFilesResponse> ProjectFilesScans::coalescedProjectFiles(const Context& ctx,
                                                                      const std::string& key,
                                                                      const ScanFn& scan) {
  // Requests with the same key share one scan. Lookup and insertion happen under one lock, so
  // among simultaneous callers one becomes the starter and the others join its call: three equal
  // requests at once cost one scan.
  std::shared_ptr<projectFilesCall> call;
  bool starter = false;
  {
    std::lock_guard lock(projectFilesMu);
    auto it = projectFilesInFlight.find(key);
    if (it != projectFilesInFlight.end()) {
      call = it->second;
    } else {
      call = std::make_shared<projectFilesCall>();
      projectFilesInFlight[key] = call;
      starter = true;
    }
  }
  // A joiner waits on its own context, so its timeout ends its own wait and not the scan.
  if (!starter) return waitForProjectFilesCall(ctx, call);
  // This caller started the call: it waits for a slot and runs the scan on its own context.
  if (Error err = projectFilesScanLimit.Send(ctx, 0)) {
    // No slot was taken, but the call still has to be finished. Otherwise joiners would wait until
    // their contexts end, and later requests would join a call that nobody runs.
    finishProjectFilesCall(key, call, err, {});
    return waitForProjectFilesCall(ctx, call);
  }
  Result<projectFilesResponse> result = scan(ctx);
  // Gives back the slot that Send took, whether the scan succeeded or not.
  projectFilesScanLimit.TryRecv();
  if (result.ok()) {
    finishProjectFilesCall(key, call, Error(), std::move(*result));
  } else {
    finishProjectFilesCall(key, call, result.err(), {});
  }
  // The call is finished by now, so this does not block and only picks the response or the error.
  return waitForProjectFilesCall(ctx, call);
}

void ProjectFilesScans::finishProjectFilesCall(const std::string& key,
                                               const std::shared_ptr<projectFilesCall>& call,
                                               Error err, projectFilesResponse response) {
  // The result, the finished flag, the removal of the key and the wake-up happen under one lock,
  // so a woken waiter sees a whole result. With the key gone, the next request starts a new scan:
  // finished listings are not cached.
  std::lock_guard lock(projectFilesMu);
  call->response = std::move(response);
  call->err = std::move(err);
  call->finished = true;
  // The key is removed only while it still belongs to this call, so that another call under the
  // same key is not dropped.
  auto it = projectFilesInFlight.find(key);
  if (it != projectFilesInFlight.end() && it->second == call) projectFilesInFlight.erase(it);
  call->done.Close();
}

Result<projectFilesResponse> ProjectFilesScans::waitForProjectFilesCall(
    const Context& ctx, const std::shared_ptr<projectFilesCall>& call) {
  // Returns when the call finishes or ctx ends. The finished flag, read under the lock, tells
  // which, and a finished result wins if both happened.
  call->done.Recv(ctx);
  std::lock_guard lock(projectFilesMu);
  if (!call->finished) return ctx.Err();
  if (call->err) return call->err;
  // Copied and not moved, because other waiters read the same response.
  return call->response;
}

// ---- project lookups ----

bool Server::projectMirrorVisible(const std::optional<desktop::RemoteProjectRef>& remote) const {
  if (!remote) return true;
  // No SSH server space is verified in this build: only its mirrors are out of scope.
  return !sshAliasFromDeviceID(remote->DeviceID).second;
}

// Reads the projects from the store on each call, hidden ones included. Without a store the list
// is empty and the answer is "project not found". A matching project can still be refused, for its
// mirror or for a blank folder.
Result<desktop::Project> Server::projectByID(std::string_view project_id) {
  std::vector<desktop::Project> projects;
  if (desktopStore_) {
    QUELT_ASSIGN_OR_RETURN(projects, desktop::ListProjectsIncludingHidden(*desktopStore_));
  }
  for (desktop::Project& p : projects) {
    if (p.ID != project_id) continue;
    if (!projectMirrorVisible(p.Remote)) return mirrorScopeChangedError();
    if (TrimSpace(p.FolderPath).empty()) return NewError("project has no folder");
    return std::move(p);
  }
  return Errorf("project not found: %s", project_id);
}

// Resolves a project and a client path for the file and download routes. A remote project is
// refused before any local path is built for it. The listing goes through the same steps itself,
// to give each failure its own status.
Result<ProjectFileTarget> Server::projectFileTarget(std::string_view project_id,
                                                    std::string_view rel) {
  QUELT_ASSIGN_OR_RETURN(desktop::Project project, projectByID(project_id));
  if (projectIsRemote(project)) return NewError(std::string(kRemoteProjectFiles));
  QUELT_ASSIGN_OR_RETURN(ProjectPathRoot root, projectPathRoot(rel, project));
  QUELT_ASSIGN_OR_RETURN(SafeProjectPath path, safeProjectPath(root.Root, root.Rel));
  return ProjectFileTarget{std::move(path), std::move(project)};
}

// ---- the listing ----

Result<projectFilesResponse> Server::scanProjectFiles(const Context& ctx,
                                                      std::string_view project_id,
                                                      std::string_view client_path) {
  // The context can end while a scan waits or runs, so it is checked before the store is read,
  // again before the folder is opened, and for each entry.
  if (Error err = ctx.Err()) return err;
  Result<desktop::Project> project = projectByID(project_id);
  if (!project.ok()) return newProjectFilesHTTPError(404, project.err());
  if (projectIsRemote(*project))
    return newProjectFilesHTTPError(400, NewError(std::string(kRemoteProjectFiles)));
  Result<ProjectPathRoot> root = projectPathRoot(client_path, *project);
  if (!root.ok()) return newProjectFilesHTTPError(400, root.err());
  Result<SafeProjectPath> path = safeProjectPath(root->Root, root->Rel);
  if (!path.ok()) return newProjectFilesHTTPError(400, path.err());
  if (Error err = ctx.Err()) return err;
  // O_DIRECTORY makes the open itself fail with ENOTDIR on a plain file, which becomes a 400
  // below.
  Result<UniqueFd> dir = openProjectTarget(*path, O_DIRECTORY);
  if (!dir.ok()) {
    if (openRefused(dir.err())) return newProjectFilesHTTPError(400, NewError("invalid path"));
    const ErrnoError* e = As<ErrnoError>(dir.err());
    if (e && e->code() == ENOTDIR)
      return newProjectFilesHTTPError(400, errProjectFilesNotDirectory);
    return projectFilesFilesystemError(dir.err());
  }
  Result<std::vector<DirItem>> items = readDirAt(dir->get(), path->Target);
  if (!items.ok()) return projectFilesFilesystemError(items.err());

  projectFilesResponse out;
  // Built so that a client can send it back as path: prefix P and rel "docs" give "P/docs", prefix
  // P alone gives "P", and no prefix gives "docs".
  out.Path = root->Prefix.empty()
                 ? path->Rel
                 : (path->Rel.empty() ? root->Prefix : root->Prefix + "/" + path->Rel);
  out.ProjectID = project->ID;
  out.Root = project->FolderPath;
  // Only a request with an empty path lists the additional directories, ahead of the folder's own
  // entries. They are not read here, hence the zeros for size and time.
  if (client_path.empty()) {
    for (const std::string& folder :
         project->AdditionalDirectories.value_or(std::vector<std::string>{})) {
      json::Value e = json::Value::object();
      e["name"] = filepath::Base(folder);
      e["path"] = additionalProjectPath(folder);
      e["absolute_path"] = folder;
      e["copy_path"] = folder;
      e["is_dir"] = true;
      e["size"] = 0;
      e["modified"] = 0;
      out.Files.push_back(std::move(e));
    }
  }
  for (const DirItem& item : *items) {
    if (Error err = ctx.Err()) return err;
    if (!item.stated) continue;
    const std::string client = out.Path.empty() ? item.name : out.Path + "/" + item.name;
    // The information is that of the entry itself, so a link to a folder has is_dir false and the
    // size of the link.
    const bool is_dir = S_ISDIR(item.st.st_mode);
    json::Value e = json::Value::object();
    e["name"] = item.name;
    e["path"] = client;
    e["absolute_path"] = filepath::Join(path->Target, item.name);
    if (!root->Prefix.empty()) e["copy_path"] = e["absolute_path"];
    e["is_dir"] = is_dir;
    e["size"] = static_cast<int64_t>(item.st.st_size);
    e["modified"] = modifiedMillis(item.st);
    e["download_url"] = projectDownloadURL(project->ID, client);
    if (!is_dir) {
      e["url"] = projectFileURL(project->ID, client);
      e["preview_url"] = projectPreviewURL(project->ID, client);
    }
    out.Files.push_back(std::move(e));
  }
  return out;
}

void Server::handleProjectFiles(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string project_id(r.PathValue("projectId"));
  const std::string path = r.Query().Get("path");
  auto [ctx, cancel] = WithTimeout(r.Context(), std::chrono::seconds(10));
  // The zero byte keeps the two parts apart. Without it, project "a" with path "bc" and project
  // "ab" with path "c" would both have the key "abc" and share one listing.
  std::string key = project_id;
  key.push_back('\0');
  key += path;
  // The lambda can refer to locals of this handler, because a scan is run only by the caller that
  // passed it, before the call returns.
  Result<projectFilesResponse> result = projectFiles_->coalescedProjectFiles(
      ctx, key, [this, &project_id, &path](const Context& scan_ctx) {
        return scanProjectFiles(scan_ctx, project_id, path);
      });
  cancel();
  if (!result.ok()) {
    // The request itself has ended, so there is nobody to answer. The ten-second limit ends only
    // ctx and still gets its 504.
    if (r.Context().Done()) return;
    return writeRequestError(w, projectFilesStatus(result.err()), result.err());
  }
  writeJSON(w, 200, projectFilesResponseJSON(*result));
}

// ---- one file, and downloads ----

void Server::handleProjectFile(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<ProjectFileTarget> target =
      projectFileTarget(r.PathValue("projectId"), r.Query().Get("path"));
  if (!target.ok()) return writeRequestError(w, 404, target.err());
  Result<UniqueFd> fd = openProjectTarget(target->Path);
  if (!fd.ok()) {
    if (openRefused(fd.err())) return writeRequestError(w, 404, NewError("invalid path"));
    return writeJSON(w, 404, json::Value{{"error", "file not found"}});
  }
  // Stat and the serving below use the descriptor already opened, so a path replaced in the
  // meantime cannot swap the file between check and reply.
  File file = File::FromFd(fd->release(), target->Path.Target);
  Result<FileInfo> info = file.Stat();
  if (!info.ok() || info->IsDir())
    return writeJSON(w, 404, json::Value{{"error", "file not found"}});
  net::ServeOpenFile(w, r, file, target->Path.Target);
}

void Server::handleProjectDownload(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string project_id(r.PathValue("projectId"));
  Result<ProjectFileTarget> target = projectFileTarget(project_id, r.Query().Get("path"));
  if (!target.ok()) return writeRequestError(w, 404, target.err());
  Result<UniqueFd> fd = openProjectTarget(target->Path);
  if (!fd.ok()) {
    if (openRefused(fd.err())) return writeRequestError(w, 404, NewError("invalid path"));
    return writeJSON(w, 404, json::Value{{"error", "not found"}});
  }
  const std::string& abs = target->Path.Target;
  File file = File::FromFd(fd->release(), abs);
  Result<FileInfo> info = file.Stat();
  if (!info.ok()) return writeJSON(w, 404, json::Value{{"error", "not found"}});
  if (!info->IsDir()) {
    w.Header().Set("Content-Disposition", net::AttachmentDisposition(filepath::Base(abs)));
    return net::ServeOpenFile(w, r, file, abs);
  }
  // The archive is named after its folder, but the project's own folder takes the project's title:
  // folder "p1" with title "My Data" gives "My Data.zip".
  std::string name = filepath::Base(abs);
  if (name == "." || name == filepath::Base(target->Project.FolderPath)) {
    name = target->Project.Title;
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", net::AttachmentDisposition(name + ".zip"));
  // The status goes out before the walk starts, so a later failure can no longer become an error
  // reply and has to end in AbortResponse.
  w.WriteHeader(200);
  archive::ZipWriter zw([&w](std::string_view piece) { return w.Write(piece); });
  // A download path that is itself a link to a folder is not walked into.
  Result<FileInfo> own = Lstat(abs);
  // For a link err stays empty, so Close below finishes an archive without entries.
  Error err = own.ok() && own->IsSymlink() ? Error() : zipFolderAt(zw, file.Fd(), "", abs);
  // Close writes the end of the archive, so it runs only after a complete walk.
  if (!err) err = zw.Close();
  if (err) {
    // Cut short rather than closed: the client must not take a partial archive for a whole one.
    log::Warn("project zip failed", "project", project_id, "path", abs, "error", err);
    net::AbortResponse(w);
  }
}

net::Handler Server::projectHandler(std::string_view handler) {
  // In web mode these routes belong to the cloud project service.
  if (WebMode()) return nullptr;
  using Method = void (Server::*)(net::ResponseWriter&, net::Request&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleProjectFiles", &Server::handleProjectFiles},
      {"handleProjectFile", &Server::handleProjectFile},
      {"handleProjectDownload", &Server::handleProjectDownload},
  };
  Method m = nullptr;
  for (const auto& [name, method] : kHandlers) {
    if (name == handler) m = method;
  }
  // A name outside the table gives no handler, the same answer as in web mode.
  if (!m) return nullptr;
  // Held weakly, so a registered route does not keep the server alive. The lock keeps it alive for
  // the length of one request, and once the server is gone the handler writes nothing.
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak, m](net::ResponseWriter& w, net::Request& r) {
    if (auto self = weak.lock()) ((*self).*m)(w, r);
  };
}

}  // namespace quelt::appserver
