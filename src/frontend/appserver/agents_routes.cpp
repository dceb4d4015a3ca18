// The standing-instruction files (the global AGENTS.md in the program home and a project's own
// at the root of its folder) and the creation of a folder inside a chosen parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "frontend/appserver/interactions.h"
#include "frontend/appserver/project_files.h"
#include "frontend/appserver/project_paths.h"
#include "frontend/appserver/reply.h"
#include "frontend/appserver/server.h"
#include "textutil/encoding.h"

namespace quelt::appserver {
namespace {

constexpr int64_t kMaxAgentsBody = 790528;
constexpr size_t kMaxAgentsContent = 131072;
constexpr int64_t kMaxDirectoryBody = 65536;

// The starting text of a project's AGENTS.md: its name, a "project conventions" heading, and a
// note asking for the build commands, test requirements, the limits of what may change and the
// other working rules of the agent.
constexpr std::string_view kProjectAgentsTemplate =
    "# AGENTS.md\n\n## 项目约定\n\n"
    "<!-- 请在此为 agent 填写项目构建命令、测试要求、可修改范围和其他工作约定。 -->\n";

struct agentsPutRequest {
  std::string Content;
};
QUELT_JSON_RECORD(agentsPutRequest, (Content, "content"));

struct directoryCreateRequest {
  std::string Path;
  std::string Name;
};
QUELT_JSON_RECORD(directoryCreateRequest, (Path, "path"), (Name, "name"));

// The status of a failed file operation: 404 missing, 403 refused, else 500.
int filesystemStatus(const Error& err) {
  return projectFilesStatus(projectFilesFilesystemError(err));
}

std::string decodedText(std::string_view bytes) { return textutil::DecodeText(bytes, false).text; }

}  // namespace

// Moves a finished temporary file over target and makes the change durable. Both must be on one
// file system, or rename fails. A failed rename leaves target as it was and returns a plain error;
// once it succeeds the new content is visible, so later failures come back as
// atomicCommitUnknownError: the change is made, but it may not survive a crash.
Error replaceFileAtomically(const std::string& tmp, const std::string& target) {
  if (rename(tmp.c_str(), target.c_str()) != 0) return PathErr("rename", tmp, errno);
  const std::string dir = filepath::Dir(target);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(std::make_shared<atomicCommitUnknownError>(PathErr("open", dir, errno)));
  // The new name is an entry of the folder, so the folder itself is synced; syncing the file alone
  // does not cover it.
  if (fsync(fd) != 0) {
    // close may overwrite errno, so the fsync error is kept first.
    const int e = errno;
    close(fd);
    return Error(std::make_shared<atomicCommitUnknownError>(PathErr("sync", dir, e)));
  }
  if (close(fd) != 0) {
    return Error(std::make_shared<atomicCommitUnknownError>(PathErr("close", dir, errno)));
  }
  return Error();
}

// The temporary file is made beside path so that the rename stays within one file system. Readers
// see the old text or the new, never a part. A symbolic link at path is replaced, not followed,
// and the bits become 0644 whatever the old file had.
Error writeAgentsFile(const std::string& path, std::string_view content) {
  Result<File> tmp = CreateTemp(filepath::Dir(path), ".agents-*.tmp");
  if (!tmp.ok()) return tmp.err();
  // cleanup keeps a reference to this string, so it must be declared first and outlive it.
  const std::string tmp_path = tmp->Name();
  // Whatever happens the temporary name goes; after the rename there is nothing left there.
  struct remover {
    const std::string& p;
    ~remover() { unlink(p.c_str()); }
  } cleanup{tmp_path};
  if (fchmod(tmp->Fd(), 0644) != 0) return PathErr("chmod", tmp_path, errno);
  QUELT_RETURN_IF_ERROR(tmp->Write(content));
  // Before the rename: otherwise a crash could leave the final name on a file whose data never
  // reached the disk.
  QUELT_RETURN_IF_ERROR(tmp->Sync());
  QUELT_RETURN_IF_ERROR(tmp->Close());
  return replaceFileAtomically(tmp_path, path);
}

void writeDirectoryError(net::ResponseWriter& w, const Error& err) {
  struct row {
    const Error* kind;
    int status;
    std::string_view code, message;
  };
  static const row kRows[] = {
      {&ErrPermission, 403, "directory_permission_denied", "没有权限访问此目录"},
      {&ErrNotExist, 404, "directory_not_found", "目录不存在，请刷新后重试"},
      {&ErrExist, 409, "directory_entry_exists", "同名文件或文件夹已存在"},
  };
  for (const row& r : kRows) {
    if (Is(err, *r.kind)) {
      return writeJSON(w, r.status, json::Value{{"code", r.code}, {"error", r.message}});
    }
  }
  // Other errors get a fixed text; the system's own message is not sent.
  writeJSON(w, 500,
            json::Value{{"code", "directory_operation_failed"}, {"error", "目录操作失败，请重试"}});
}

net::Handler Server::agentsFileHandler(std::string_view handler) {
  // Web mode keeps these files per user in its own store.
  if (WebMode()) return nullptr;
  using Method = RouteMethod;
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleDesktopAgentsGet", &Server::handleDesktopAgentsGet},
      {"handleDesktopAgentsPut", &Server::handleDesktopAgentsPut},
      {"handleProjectAgentsInit", &Server::handleProjectAgentsInit},
      {"handleDirectoryCreate", &Server::handleDirectoryCreate},
  };
  return boundHandler(kHandlers, handler);
}

void Server::handleDesktopAgentsGet(net::ResponseWriter& w, net::Request&) {
  setCORSHeaders(w);
  const std::string path = filepath::Join({home_, "AGENTS.md"});
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    // No file yet is a normal state: the client gets empty content and the path where a save will
    // put it.
    if (Is(data.err(), ErrNotExist)) {
      return writeJSON(w, 200, json::Value{{"exists", false}, {"content", ""}, {"path", path}});
    }
    return writeJSON(w, filesystemStatus(data.err()), json::Value{{"error", data.err().Message()}});
  }
  writeJSON(w, 200, json::Value{{"exists", true}, {"content", decodedText(*data)}, {"path", path}});
}

void Server::handleDesktopAgentsPut(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  // Set before the read, which it bounds. A body that fails to read or parse gives 400; one that
  // parses but whose content passes 131072 bytes gives 413. Bytes count, not characters: at three
  // bytes each, 43690 Chinese characters fit.
  r.SetBodyLimit(kMaxAgentsBody);
  Result<std::string> body = r.ReadAll(r.Context());
  agentsPutRequest req;
  Error err = body.ok() ? json::Unmarshal(*body, &req) : body.err();
  if (err) {
    return writeJSON(w, 400, json::Value{{"error", "invalid AGENTS.md content: " + err.Message()}});
  }
  if (req.Content.size() > kMaxAgentsContent) {
    return writeJSON(w, 413, json::Value{{"error", "AGENTS.md exceeds 128 KiB"}});
  }
  const std::string path = filepath::Join({home_, "AGENTS.md"});
  // An error does not prove that the old text is still there: replaceFileAtomically can fail after
  // the rename.
  if (Error werr = writeAgentsFile(path, req.Content)) {
    return writeJSON(w, filesystemStatus(werr), json::Value{{"error", werr.Message()}});
  }
  // Whether the text changed only matters to the account settings sync, which has no account to
  // push to in this build.
  writeJSON(w, 200, json::Value{{"exists", true}, {"content", req.Content}, {"path", path}});
}

// On nullopt the error reply has already been written, so the caller must return without writing
// another.
std::optional<SafeProjectPath> Server::projectAgentsPath(net::ResponseWriter& w,
                                                         std::string_view project_id) {
  Result<desktop::Project> project = projectByID(project_id);
  if (!project.ok()) {
    writeJSON(w, 404, json::Value{{"error", project.err().Message()}});
    return std::nullopt;
  }
  if (projectIsRemote(*project)) {
    writeJSON(w, 400,
              json::Value{{"error",
                           "remote project AGENTS.md must be accessed through the remote "
                           "proxy"}});
    return std::nullopt;
  }
  Result<SafeProjectPath> path = safeProjectPath(project->FolderPath, "AGENTS.md");
  if (!path.ok()) {
    writeJSON(w, 400, json::Value{{"error", path.err().Message()}});
    return std::nullopt;
  }
  return std::move(*path);
}

void Server::handleProjectAgentsInit(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  std::optional<SafeProjectPath> path = projectAgentsPath(w, r.PathValue("projectId"));
  if (!path) return;
  const std::string target = filepath::Clean(path->Target);
  // Created beneath the checked folder itself: a folder swapped for a link since the check is
  // not followed, and an existing file or link of that name is never written through.
  const int root = open(path->RealRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    Error err = PathErr("open", path->RealRoot, errno);
    return writeJSON(w, filesystemStatus(err), json::Value{{"error", err.Message()}});
  }
  // Closes root on every return from here; unlinkat below still needs it open.
  UniqueFd root_fd(root);
  // O_EXCL makes the check and the creation one step: of two requests at once, one gets 201 and
  // the other EEXIST, answered with 200 and created false, and an existing file keeps its text.
  const int fd =
      openat(root, "AGENTS.md",
             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return writeJSON(w, 200, json::Value{{"created", false}, {"path", target}});
    }
    Error err = PathErr("open", target, errno);
    return writeJSON(w, filesystemStatus(err), json::Value{{"error", err.Message()}});
  }
  File file = File::FromFd(fd, target);
  Error err = file.Write(kProjectAgentsTemplate);
  // The file is closed even after a failed write, and the first error is the one reported.
  if (Error cerr = file.Close(); !err) err = cerr;
  if (err) {
    // A partly written file would make the next attempt end in EEXIST and report the file as
    // present.
    unlinkat(root, "AGENTS.md", 0);
    return writeJSON(w, 500, json::Value{{"error", err.Message()}});
  }
  writeJSON(w, 201, json::Value{{"created", true}, {"path", target}});
}

void Server::handleDirectoryCreate(net::ResponseWriter& w, net::Request& r) {
  setCORSHeaders(w);
  auto refuse = [&](std::string_view code, std::string_view message) {
    writeJSON(w, 400, json::Value{{"code", code}, {"error", message}});
  };
  r.SetBodyLimit(kMaxDirectoryBody);
  Result<std::string> body = r.ReadAll(r.Context());
  directoryCreateRequest req;
  if (!body.ok() || json::Unmarshal(*body, &req)) {
    return refuse("invalid_directory_path", "无效的目录创建请求");
  }
  const std::string name(TrimSpace(req.Name));
  // The name must be one path component: "a/b" would name a deeper folder and ".." the one above.
  // The length 3 is given so that the final NUL counts as a character to search for.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return refuse("invalid_directory_name", "请输入有效名称，不能包含路径分隔符");
  }
  if (req.Path.empty() || req.Path[0] != '/' || req.Path.find('\0') != std::string::npos) {
    return refuse("invalid_directory_path", "请选择有效的父目录");
  }
  const std::string parent = filepath::Clean(req.Path);
  Result<FileInfo> info = Stat(parent);
  if (!info.ok()) return writeDirectoryError(w, info.err());
  if (!info->IsDir()) return refuse("invalid_directory_path", "父路径不是文件夹");
  // A request cancelled by now creates nothing.
  if (r.Context().Done()) return;
  const std::string created = filepath::Join({parent, name});
  // Mkdir fails on an existing name, which becomes 409, so no earlier check is needed and none
  // could go stale.
  if (Error err = Mkdir(created, 0755)) return writeDirectoryError(w, err);
  writeJSON(w, 201, json::Value{{"path", created}, {"parent", parent}});
}

}  // namespace quelt::appserver
