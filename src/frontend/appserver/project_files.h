// The listing scan of a project folder and the sharing of identical scans in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/zip_writer.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "frontend/appserver/project_paths.h"

namespace quelt::appserver {

// The reply of the folder listing route.
struct projectFilesResponse {
  std::vector<json::Value> Files;
  std::string Path;
  std::string ProjectID;
  std::string Root;
};
json::Value projectFilesResponseJSON(const projectFilesResponse& r);

// An error with the HTTP status it answers with; its text and cause are the wrapped error's.
class projectFilesHTTPError final : public ErrorBase {
 public:
  projectFilesHTTPError(int status, Error err) : status_(status), err_(std::move(err)) {}
  int status() const { return status_; }
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  int status_;
  Error err_;
};
Error newProjectFilesHTTPError(int status, Error err);
// A file-system failure: 404 when the file does not exist, 403 when access is denied, else 500.
Error projectFilesFilesystemError(const Error& err);
// The status of a listing failure: a remote proxy error's own, a projectFilesHTTPError's, 504 on a
// deadline, 503 on a cancellation, else 500.
int projectFilesStatus(const Error& err);

// Adds the regular files beneath the open folder dir_fd to the archive, depth first in name
// order, named prefix/<relative path>; links and special files are skipped, never opened. shown
// names the folder in error texts.
Error zipFolderAt(archive::ZipWriter& zw, int dir_fd, const std::string& prefix,
                  const std::string& shown);

inline const Error& errProjectFilesNotDirectory =
    *new Error(NewError("project path is not a directory"));

// One scan in flight.
struct projectFilesCall {
  Chan<int> done{1};  // closed when the scan has finished
  projectFilesResponse response;
  Error err;
  bool finished = false;  // under the scans' mutex
};

// The scans in flight by key, and the four scan slots.
class ProjectFilesScans {
 public:
  using ScanFn = std::function<Result<projectFilesResponse>(const Context&)>;
  // Runs scan, or joins the identical one in flight under key.
  Result<projectFilesResponse> coalescedProjectFiles(const Context& ctx, const std::string& key,
                                                     const ScanFn& scan);

 private:
  void finishProjectFilesCall(const std::string& key, const std::shared_ptr<projectFilesCall>& call,
                              Error err, projectFilesResponse response);
  Result<projectFilesResponse> waitForProjectFilesCall(
      const Context& ctx, const std::shared_ptr<projectFilesCall>& call);

  std::mutex projectFilesMu;
  std::map<std::string, std::shared_ptr<projectFilesCall>> projectFilesInFlight;
  Chan<int> projectFilesScanLimit{4};
};

}  // namespace quelt::appserver
