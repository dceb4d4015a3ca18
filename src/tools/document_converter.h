// convert_document_to_pdf: a Word, OpenDocument or RTF document turned into a fresh PDF preview
// so the agent can check pagination and layout. Locally, installed office software converts a
// staged copy in a new "document-preview-" folder of the workspace; backends that failed are
// remembered per conversation and not tried again. In a cloud sandbox the conversion runs inside
// the sandbox (document_converter_sandbox.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "tools/tool_types.h"

namespace quelt::tools {

class Registry;
class ToolArguments;

// A backend that cannot run at all (not installed, or no instance of its own); never retried.
inline const Error errOfficeUnavailable =
    NewError("converter is not installed or has no isolated instance");

inline constexpr int64_t kOfficeSourceLimit = 100LL << 20;

struct officeBackend {
  std::string name;
  std::chrono::nanoseconds timeout{};
  int attempts = 1;
};

struct officeConversionAttempt {
  std::string backend;
  int attempt = 0;
  std::string error;  // left out when the attempt succeeded
};
QUELT_JSON_RECORD(officeConversionAttempt, (backend, "backend"), (attempt, "attempt"),
                  (error, "error", json::kOmitEmpty));

struct officeConversionResult {
  std::string path;
  std::string backend;
  std::vector<officeConversionAttempt> attempts;
};
QUELT_JSON_RECORD(officeConversionResult, (path, "path"), (backend, "backend"),
                  (attempts, "attempts"));

// The converter state of one conversation in one workspace.
struct officeSession {
  // One slot: holding it means a conversion of this session runs. failed and preferred are
  // touched only by the slot's holder.
  Chan<int> gate{1};
  std::set<std::string> failed;
  std::string preferred;
};

// Runs one backend once: (context, backend name, input path, output PDF path).
using OfficeRunFunc = std::function<Error(const Context&, const std::string&, const std::string&,
                                          const std::string&)>;

class documentConverter {
 public:
  struct Outcome {
    std::string path;
    std::string backend;
    std::vector<officeConversionAttempt> attempts;
    Error err;
  };

  std::vector<officeBackend> backends;
  OfficeRunFunc run;

  // Stages source (whose lower-cased extension is ext) in a new preview folder of workspace and
  // tries the backends in order within a four-minute budget.
  Outcome convert(const Context& ctx, const std::string& workspace, const std::string& source,
                  const std::string& ext);
  // The session of key, created on first use and kept as long as the converter.
  std::shared_ptr<officeSession> session(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<officeSession>> sessions_;
};

// The backends this build registers: LibreOffice, 45 s, one attempt.
std::vector<officeBackend> defaultOfficeBackends();

// An optional capability of a sandbox workspace: provisions LibreOffice in the conversation's
// sandbox, so that soffice or libreoffice is on its search path afterwards.
class DocumentConverterProvisioner {
 public:
  virtual ~DocumentConverterProvisioner() = default;
  virtual Error EnsureDocumentConverter(const Context& ctx) = 0;
};

// Copies a regular file of at most 100 MiB to target, created exclusively with mode 0600.
Error copyOfficeSource(const std::string& source, const std::string& target);
// Accepts a file that begins "%PDF-" and has "%%EOF" in its last 1024 bytes.
Error validateOfficePDF(const std::string& path);
// The file URL of a folder, as LibreOffice's -env:UserInstallation takes it.
std::string officeProfileURL(const std::string& folder);
// soffice.com, soffice or libreoffice on PATH, else the macOS application's program.
quelt::Result<std::string> findOfficeExecutable();

// Runs executable in a process group of its own under ctx, with env (or the tool command
// environment of the call's workspace when none); exit code 20 is errOfficeUnavailable, another
// failure the exit error with the readable detail of the combined output.
Error runOfficeCommand(const Context& ctx, const Registry& registry,
                       const std::optional<std::vector<std::string>>& env,
                       const std::string& executable, const std::vector<std::string>& args);
// One run of a backend; this build knows "libreoffice" only.
Error runOfficeConversion(const Context& ctx, const Registry& registry, const std::string& backend,
                          const std::string& input, const std::string& output);

// The tool function over a given converter.
TextResult convertDocumentToPDF(const Context& ctx, const Registry& registry,
                                documentConverter& converter, const ToolArguments& args);

void RegisterDocumentConverter(Registry& registry);

}  // namespace quelt::tools
