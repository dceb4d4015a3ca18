// The read-only routes over a conversation's workspace (a file by URL, a folder listing, the
// download of a file or of a folder as a zip archive) and the folder picker over any absolute
// folder of this computer.
//
// Every client-named file is opened as it was checked: beneath the resolved base folder, no link
// followed, never blocking. A link swapped in since the check is refused like any path outside.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "archive/zip_writer.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontend/appserver/local_runtime_adapter.h"
#include "frontend/appserver/project_files.h"
#include "frontend/appserver/project_paths.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "net/file_server.h"
#include "session/ids.h"

namespace quelt::appserver {
namespace {

// Headers are set before WriteHeader because they go out with the status. A failed write is
// ignored, since the status is already sent and no other answer can follow.
void writePlainText(net::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n").IgnoreError();
}

// Whole milliseconds since the epoch; the rest of the nanoseconds is cut off, so 5 s and 250999999
// ns give 5250.
int64_t millisOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// The names of an open folder in byte order.
Result<std::vector<std::string>> folderNames(int dir_fd, const std::string& shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it. Working on a duplicate
  // leaves dir_fd open for the caller, which still needs it for fstatat.
  const int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return PathErr("readdir", shown, errno);
  DIR* dir = fdopendir(dup_fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    close(dup_fd);
    return PathErr("readdir", shown, e);
  }
  // The duplicate shares its read position with dir_fd, so an earlier read through either one
  // would otherwise make this listing start partway.
  rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call, since the work on a name may leave a value behind.
  errno = 0;
  while (dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Read before closedir, which may change errno. A failure partway returns an error and drops the
  // names gathered so far.
  const int e = errno;
  closedir(dir);
  if (e != 0) return PathErr("readdir", shown, e);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- the local adapter's workspace and artifact operations ----

void localHTTPRuntimeAdapter::ListFiles(net::ResponseWriter& w, net::Request& r,
                                        const std::string& session_id) {
  server->listLocalWorkspaceFiles(w, r, session_id);
}

// The two branches differ in more than the download header: the artifact route answers failures in
// plain text and serves regular files only, while the download route answers them in JSON and also
// packs folders.
void localHTTPRuntimeAdapter::ServeWorkspaceArtifact(net::ResponseWriter& w, net::Request& r,
                                                     const std::string& session_id,
                                                     const std::string& path, bool download) {
  if (download) return server->serveLocalWorkspaceDownload(w, r, session_id, path);
  server->serveLocalWorkspaceArtifact(w, r, session_id, path);
}

// A handler is looked up by its name as text, so renaming one means changing both this table and
// the name the caller passes in.
net::Handler Server::workspaceHandler(std::string_view handler) {
  using Method = RouteMethod;
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleServeWorkspaceFile", &Server::handleServeWorkspaceFile},
      {"handleWorkspaceFiles", &Server::handleWorkspaceFiles},
      {"handleWorkspaceDownload", &Server::handleWorkspaceDownload},
      {"handleDirectoryList", &Server::handleDirectoryList},
  };
  return boundHandler(kHandlers, handler);
}

// The agent's own choice of folder wins; without an agent, or when it names none, the folder is
// "workspace" inside the session's directory. Nothing here checks that the folder exists.
std::string Server::sessionWorkspaceRoot(std::string_view session_id,
                                         std::string_view session_dir) {
  std::string root = agent_ ? agent_->SessionWorkspaceRoot(session_id) : std::string();
  if (root.empty()) root = filepath::Join({session_dir, "workspace"});
  return root;
}

// Picks one base for a listing or a download: the session's root if it can be read, otherwise the
// folder named after the session under workspace_, for example /ws/conv-z. That second folder is
// not checked, so callers must cope with a missing one. The id becomes part of a path and has to
// be validated before the call.
std::string Server::workspaceBaseFolder(std::string_view session_id, std::string_view session_dir) {
  std::string root = sessionWorkspaceRoot(session_id, session_dir);
  if (Stat(root).ok()) return root;
  return filepath::Join({workspace_, session_id});
}

// The id is passed on as it came from the URL; on the local path serveLocalWorkspaceArtifact
// validates it.
void Server::handleServeWorkspaceFile(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string id(r.PathValue("sessionId")), path(r.PathValue("path"));
  if (!artifactHTTPRuntime_) {
    return writeJSON(w, 503, json::Value{{"error", "artifact runtime is unavailable"}});
  }
  artifactHTTPRuntime_->ServeWorkspaceArtifact(w, r, id, path, false);
}

// Looks for the file in both possible bases in turn, so one that exists only under workspace_ is
// found even when the session's root exists too. A refused path, a failed open and a folder all
// just move on to the next base, and the client sees the same 404 for each.
void Server::serveLocalWorkspaceArtifact(net::ResponseWriter& w, net::Request& r,
                                         const std::string& session_id, const std::string& path) {
  Result<std::string> id = session::ValidateSessionID(session_id);
  // A failed validation is carried into dir, so the single check below covers both steps and *id
  // is read only when it holds a value.
  Result<std::string> dir =
      id.ok() ? session::SessionDir(sessionsDir_, *id) : Result<std::string>(id.err());
  if (!dir.ok()) return writePlainText(w, 403, "forbidden");
  for (const std::string& base :
       {sessionWorkspaceRoot(*id, *dir), filepath::Join({workspace_, *id})}) {
    Result<SafeProjectPath> target = safeProjectPath(base, path);
    if (!target.ok()) continue;
    Result<UniqueFd> fd = openProjectTarget(*target);
    if (!fd.ok()) continue;
    // release hands the descriptor over to File, so that fd no longer closes it.
    File file = File::FromFd(fd->release(), target->Target);
    Result<FileInfo> info = file.Stat();
    if (!info.ok() || !info->IsRegular()) continue;
    return net::ServeOpenFile(w, r, file, target->Target);
  }
  writePlainText(w, 404, "404 page not found");
}

void Server::handleWorkspaceFiles(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string raw = r.Query().Get("session_id");
  if (raw.empty()) return writeJSON(w, 400, json::Value{{"error", "session_id is required"}});
  Result<std::string> id = session::ValidateSessionID(raw);
  if (!id.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  if (!workspaceHTTPRuntime_) {
    return writeJSON(w, 503, json::Value{{"error", "workspace runtime is unavailable"}});
  }
  workspaceHTTPRuntime_->ListFiles(w, r, *id);
}

void Server::listLocalWorkspaceFiles(net::ResponseWriter& w, net::Request& r,
                                     const std::string& session_id) {
  Result<std::string> dir = session::SessionDir(sessionsDir_, session_id);
  if (!dir.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  const std::string base = workspaceBaseFolder(session_id, *dir);
  const std::string rel = r.Query().Get("path");
  // Built before the checks so that the early 200 answers have the same shape as a full one, with
  // an empty files array.
  json::Value reply{
      {"files", json::Value::array()}, {"path", rel}, {"session_id", session_id}, {"root", base}};
  // A conversation without a workspace folder is not an error: the client gets an empty list.
  if (!Stat(base).ok()) return writeJSON(w, 200, reply);
  Result<SafeProjectPath> target = safeProjectPath(base, rel);
  if (!target.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid path"}});
  // O_DIRECTORY makes the open fail on a plain file. That failure, like a folder that is missing,
  // ends in the empty list rather than in an error status.
  Result<UniqueFd> fd = openProjectTarget(*target, O_DIRECTORY);
  if (!fd.ok()) {
    const ErrnoError* e = As<ErrnoError>(fd.err());
    // A link met on the way, or a step outside: the path is refused as it would be at the check.
    if (e && (e->code() == ELOOP || e->code() == EXDEV)) {
      return writeJSON(w, 400, json::Value{{"error", "invalid path"}});
    }
    return writeJSON(w, 200, reply);
  }
  Result<std::vector<std::string>> names = folderNames(fd->get(), target->Target);
  if (!names.ok()) return writeJSON(w, 200, reply);
  for (const std::string& name : *names) {
    struct stat st {};
    // Read relative to the open folder, so the entry comes from the folder that was checked even
    // if its path has been swapped since. Links are described themselves, not their targets, and
    // an entry deleted since the listing is skipped.
    if (fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Relative to the base, so a client can send it back as path: "a.txt" inside "docs" becomes
    // "docs/a.txt".
    const std::string entry_path = rel.empty() ? name : filepath::Join({rel, name});
    json::Value entry{{"name", name},
                      {"path", entry_path},
                      {"absolute_path", filepath::Join({base, entry_path})},
                      {"is_dir", S_ISDIR(st.st_mode)},
                      {"is_symlink", S_ISLNK(st.st_mode)},
                      {"is_regular", S_ISREG(st.st_mode)},
                      {"size", static_cast<int64_t>(st.st_size)},
                      {"modified", millisOf(st)}};
    // Only regular files get a url, because the route behind it serves nothing else.
    if (S_ISREG(st.st_mode)) entry["url"] = "/workspace/" + session_id + "/" + entry_path;
    reply["files"].push_back(std::move(entry));
  }
  writeJSON(w, 200, reply);
}

// Unlike session_id, path may be empty: it then stands for the whole workspace, which is sent as a
// zip.
void Server::handleWorkspaceDownload(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  const std::string raw = r.Query().Get("session_id"), path = r.Query().Get("path");
  if (raw.empty()) return writeJSON(w, 400, json::Value{{"error", "session_id is required"}});
  Result<std::string> id = session::ValidateSessionID(raw);
  if (!id.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  if (!artifactHTTPRuntime_) {
    return writeJSON(w, 503, json::Value{{"error", "artifact runtime is unavailable"}});
  }
  artifactHTTPRuntime_->ServeWorkspaceArtifact(w, r, *id, path, true);
}

// Every refusal with a status of its own has to come before WriteHeader(200) in the folder branch;
// after that, a failure can only abort the transfer.
void Server::serveLocalWorkspaceDownload(net::ResponseWriter& w, net::Request& r,
                                         const std::string& session_id, const std::string& path) {
  Result<std::string> dir = session::SessionDir(sessionsDir_, session_id);
  if (!dir.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid session_id"}});
  const std::string base = workspaceBaseFolder(session_id, *dir);
  Result<SafeProjectPath> target = safeProjectPath(base, path);
  if (!target.ok()) return writeJSON(w, 400, json::Value{{"error", "invalid path"}});
  Result<UniqueFd> fd = openProjectTarget(*target);
  if (!fd.ok()) {
    const ErrnoError* e = As<ErrnoError>(fd.err());
    // Links and steps outside the base answer 400, as safeProjectPath's refusal does; other open
    // failures answer 404.
    if (e && (e->code() == ELOOP || e->code() == EXDEV)) {
      return writeJSON(w, 400, json::Value{{"error", "invalid path"}});
    }
    return writeJSON(w, 404, json::Value{{"error", "not found"}});
  }
  const std::string& abs = target->Target;
  File file = File::FromFd(fd->release(), abs);
  struct stat st {};
  // The type is taken from the open descriptor, so it describes the very file that is sent and not
  // whatever the path names by now.
  if (fstat(file.Fd(), &st) != 0) return writeJSON(w, 404, json::Value{{"error", "not found"}});
  if (S_ISREG(st.st_mode)) {
    w.Header().Set("Content-Disposition", net::AttachmentDisposition(filepath::Base(abs)));
    return net::ServeOpenFile(w, r, file, abs);
  }
  // A named pipe, a socket or a device would block the reply or feed it without end.
  if (!S_ISDIR(st.st_mode)) return writeJSON(w, 404, json::Value{{"error", "not found"}});
  std::string name = filepath::Base(abs);
  // The default root is called "workspace" for every conversation, so the session id makes a more
  // telling name: conv-z.zip, whereas a folder docs gives docs.zip.
  if (name == "workspace" || name == ".") name = session_id;
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", net::AttachmentDisposition(name + ".zip"));
  w.WriteHeader(200);
  // Pieces go to the client as the archive is produced, so a broken connection shows up as an
  // error from the walk or from Close.
  archive::ZipWriter zw([&w](std::string_view piece) { return w.Write(piece); });
  // A download path that is itself a link to a folder is not walked into.
  Result<FileInfo> own = Lstat(abs);
  // For a link the walk is skipped without an error, and the client gets a complete archive with
  // no entries.
  Error err = own.ok() && own->IsSymlink() ? Error() : zipFolderAt(zw, file.Fd(), "", abs);
  // Close writes the record that marks the archive as whole, so it must not run after a failed
  // walk.
  if (!err) err = zw.Close();
  if (err) {
    // Cut short rather than closed: the client must not take a partial archive for a whole one.
    log::Warn("workspace zip failed", "session", session_id, "path", abs, "error", err);
    net::AbortResponse(w);
  }
}

// A blank path means the home folder, then the fallback, then "/", so it never fails. "~" and
// "~/docs" need a known home and fail without one. Anything else must start with "/", which also
// refuses "~name".
Result<std::string> resolveDirectoryListPath(std::string_view raw, std::string_view fallback) {
  const std::string path(TrimSpace(raw));
  if (path.empty()) {
    Result<std::string> home = UserHomeDir();
    if (home.ok() && !home->empty()) return filepath::Clean(*home);
    if (!fallback.empty()) return filepath::Clean(fallback);
    return std::string("/");
  }
  if (path == "~" || path.starts_with("~/")) {
    QUELT_ASSIGN_OR_RETURN(std::string home, UserHomeDir());
    if (path == "~") return filepath::Clean(home);
    return filepath::Join({home, path.substr(2)});
  }
  if (path.starts_with("/")) return filepath::Clean(path);
  return Errorf("directory path must be absolute: %s", path);
}

void Server::handleDirectoryList(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  Result<std::string> folder = resolveDirectoryListPath(r.Query().Get("path"), workspace_);
  if (!folder.ok()) return writeRequestError(w, 400, folder.err());
  // Stat follows links, so the requested folder may itself be a link; linked folders among its
  // entries are left out below.
  Result<FileInfo> info = Stat(*folder);
  if (!info.ok()) return writeDirectoryError(w, info.err());
  if (!info->IsDir()) {
    return writeJSON(w, 400,
                     json::Value{{"code", "invalid_directory_path"}, {"error", "路径不是文件夹"}});
  }
  Result<std::vector<DirEntry>> entries = ReadDir(*folder);
  if (!entries.ok()) return writeDirectoryError(w, entries.err());
  struct item {
    // The sort key, lowered once per entry instead of in every comparison; it is not sent.
    std::string lower;
    json::Value v;
  };
  std::vector<item> items;
  for (const DirEntry& e : *entries) {
    if (!e.IsDir()) continue;
    const std::string path = filepath::Join({*folder, e.name});
    struct stat st {};
    // Checked again without following links, which also drops an entry that has vanished since
    // ReadDir.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    items.push_back({ToLower(e.name), json::Value{{"name", e.name},
                                                  {"path", path},
                                                  {"is_dir", true},
                                                  {"size", static_cast<int64_t>(st.st_size)},
                                                  {"modified", millisOf(st)}}});
  }
  // Ignores case, so "apple" comes before "Zed", unlike the byte order of the workspace listing.
  std::sort(items.begin(), items.end(),
            [](const item& a, const item& b) { return a.lower < b.lower; });
  json::Value list = json::Value::array();
  for (item& i : items) list.push_back(std::move(i.v));
  // The parent of "/" is "/" itself; it is sent as an empty string, which tells the client that it
  // cannot go further up.
  const std::string parent = filepath::Dir(*folder);
  writeJSON(w, 200,
            json::Value{{"supports_create", true},
                        {"path", *folder},
                        {"parent", parent == *folder ? std::string() : parent},
                        {"entries", std::move(list)}});
}

}  // namespace quelt::appserver
