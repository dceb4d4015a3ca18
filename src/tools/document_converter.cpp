/*
 * Registers the tool that turns a word processor document into a PDF and carries out the
 * conversion. A call goes from argument checks either to the sandbox converter or to
 * documentConverter::convert, which stages a copy of the source, tries the backends in order and
 * validates the PDF. Each backend attempt runs through the run callback into runOfficeConversion
 * and then runOfficeCommand, which starts the child process and collects its output. What worked
 * and what failed is remembered per session and steers later calls, so the converter object must
 * outlive a single call.
 */
#include "tools/document_converter.h"

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/document_converter_sandbox.h"
#include "tools/office_error.h"
#include "tools/process_tree.h"
#include "tools/registry.h"
#include "tools/tool_arguments.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// Bounds a whole convert call, including the wait for another conversion of the same session, not
// just the converter process.
constexpr std::chrono::minutes kConversionBudget{4};

constexpr std::string_view kDescription =
    "Convert a Word/DOCX, ODT or RTF document to a PDF preview. In cloud mode, conversion runs "
    "only inside the current session sandbox using LibreOffice (45s conversion limit); missing "
    "conversion dependencies are installed only in that sandbox with a five-minute installation "
    "limit; input and output stay in that workspace. Desktop uses installed converters: Windows "
    "Word COM (60s, at most two attempts; no retry after timeout), then WPS (30s), then "
    "LibreOffice (45s), with a four-minute total budget. Returns a fresh PDF path, backend and "
    "attempt diagnostics. If no converter is available or conversion fails, report rendered "
    "layout as unverified rather than retrying through exec. Inspect the returned PDF to verify "
    "pagination/layout.";
// The closed property list matches the strict decoding in convertDocumentToPDF, which rejects
// unknown fields; a new argument has to be added here and in convertArgs.
constexpr std::string_view kSchema =
    R"({"additionalProperties":false,"properties":{"path":{"description":"Source document path (.docx, .doc, .odt or .rtf), inside the session workspace in cloud mode. The source is preserved; a new PDF preview is written in the session workspace.","type":"string"}},"required":["path"],"type":"object"})";

struct convertArgs {
  std::string path;
};
QUELT_JSON_RECORD(convertArgs, (path, "path"));

TextResult fail(Error err) { return {"", std::move(err)}; }

// Builds the key under which converter state is shared. The NUL separator cannot occur in a file
// path, so workspace "/w" with ID "x" cannot collide with a workspace "/wx". Without a session ID,
// calls for one workspace share one state.
std::string sessionKey(const Context& ctx, const std::string& workspace) {
  const std::string id = SessionIDFromContext(ctx);
  if (id.empty()) return workspace;
  return workspace + std::string(1, '\0') + id;
}

// Gives "null" for an empty list, which happens when every backend was skipped as already failed,
// and also when encoding fails, so the surrounding error message can still be built.
std::string attemptsJSON(const std::vector<officeConversionAttempt>& attempts) {
  if (attempts.empty()) return "null";
  quelt::Result<std::string> text = json::Marshal(attempts);
  return text.ok() ? *text : "null";
}

// Tells whether another attempt with the same backend is pointless: it ran out of time or is not
// installed. Other errors leave the remaining attempts open.
bool endsBackend(const Error& err) {
  return Is(err, DeadlineExceeded) || Is(err, errOfficeUnavailable);
}

// Expects a lower-case extension with its dot; the caller lowers it first, so "Report.DOCX" is
// accepted.
bool hasExtension(const std::string& ext) {
  return ext == ".docx" || ext == ".doc" || ext == ".odt" || ext == ".rtf";
}

}  // namespace

// The name must be one that runOfficeConversion knows, since others are answered there as
// unavailable.
std::vector<officeBackend> defaultOfficeBackends() {
  return {officeBackend{"libreoffice", std::chrono::seconds(45), 1}};
}

// The mutex protects just the map. The returned shared pointer lets the caller use the state after
// unlocking, and the fields inside are used under the session's own gate.
std::shared_ptr<officeSession> documentConverter::session(const std::string& key) {
  std::lock_guard lock(mu_);
  std::shared_ptr<officeSession>& s = sessions_[key];
  if (!s) s = std::make_shared<officeSession>();
  return s;
}

documentConverter::Outcome documentConverter::convert(const Context& ctx,
                                                      const std::string& workspace,
                                                      const std::string& source,
                                                      const std::string& ext) {
  auto [budget, cancel] = WithTimeout(ctx, kConversionBudget);
  ScopeExit cancel_budget{cancel};
  std::shared_ptr<officeSession> s = session(sessionKey(ctx, workspace));
  // The token goes in before preferred and failed are touched and is taken out on every return
  // path. If the wait ends because the budget or the caller's context ended, that reason is
  // reported.
  if (Error err = s->gate.Send(budget, 1)) {
    return {.err = budget.Err() ? budget.Err() : err};
  }
  ScopeExit release_gate{[&s] { s->gate.TryRecv(); }};

  quelt::Result<std::string> folder = MkdirTemp(workspace, "document-preview-*");
  if (!folder.ok()) return {.err = folder.err()};
  // Scope guards run in reverse order: the staged copy goes first, then the folder unless a PDF
  // was produced, then the gate is released. A successful call thus leaves the folder with
  // preview.pdf alone in it.
  bool keep = false;
  ScopeExit remove_folder{[&] {
    if (!keep) RemoveAll(*folder).IgnoreError();
  }};
  const std::string staged = filepath::Join(*folder, "source" + ext);
  if (Error err = copyOfficeSource(source, staged)) return {.err = err};
  ScopeExit remove_staged{[&staged] { Remove(staged).IgnoreError(); }};
  const std::string output = filepath::Join(*folder, "preview.pdf");

  std::vector<officeBackend> order = backends;
  if (!s->preferred.empty()) {
    auto it = std::find_if(order.begin(), order.end(),
                           [&s](const officeBackend& b) { return b.name == s->preferred; });
    // Moves the backend that last succeeded to the front and keeps the order of the rest: a, b, c
    // with c preferred becomes c, a, b.
    if (it != order.end()) std::rotate(order.begin(), it, it + 1);
  }

  std::vector<officeConversionAttempt> attempts;
  for (const officeBackend& backend : order) {
    if (s->failed.contains(backend.name)) continue;
    // A configured count of zero or less still gives one attempt.
    for (int attempt = 1; attempt <= std::max(backend.attempts, 1); ++attempt) {
      if (Error err = budget.Err()) return {.err = err};
      EmitToolOutput(ctx, Sprintf("Converting document with %s (attempt %d, limit %s).\n",
                                  backend.name, attempt, FormatDuration(backend.timeout)));
      // Removes output of an earlier attempt, so that validation cannot accept a stale PDF.
      Remove(output).IgnoreError();
      auto [attempt_ctx, cancel_attempt] = WithTimeout(budget, backend.timeout);
      Error err = run(attempt_ctx, backend.name, staged, output);
      // An ended attempt overrides the result of run, even a success. It must be read before
      // cancel_attempt, which ends the context itself.
      if (Error ended = attempt_ctx.Err()) err = ended;
      cancel_attempt();
      if (!err) err = validateOfficePDF(output);
      attempts.push_back({backend.name, attempt, err ? err.Message() : std::string()});
      if (!err) {
        s->preferred = backend.name;
        keep = true;
        return {output, backend.name, std::move(attempts), Error()};
      }
      // Returns before the backend is marked as failed, so a cancelled call or a spent total
      // budget does not exclude it from later conversions. A timeout of the attempt alone does
      // exclude it, through the break below.
      if (Error ended = budget.Err()) return {.err = ended};
      if (endsBackend(err)) break;
    }
    // Lasts as long as the session state: later calls skip this backend, even if it is still the
    // preferred one.
    s->failed.insert(backend.name);
    EmitToolOutput(
        ctx, Sprintf("%s conversion failed; trying the next installed converter.\n", backend.name));
  }
  return {.err = Errorf(
              "PDF preview unavailable; failed converters will be skipped for this session. Keep "
              "the source document and report rendered layout as unverified; do not retry via "
              "exec. Attempts: %s",
              attemptsJSON(attempts))};
}

Error runOfficeCommand(const Context& ctx, const Registry& registry,
                       const std::optional<std::vector<std::string>>& env,
                       const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> child_env =
      env ? *env : registry.commandEnv(ctx, registry.EffectiveUserRoot(ctx));
  // Both streams into one unnamed file, so the output keeps its arrival order and nothing waits
  // on a pipe that a left-behind grandchild holds open.
  quelt::Result<File> capture = CreateTemp("", "quelt-office-output-*");
  if (!capture.ok()) return capture.err();
  // Unlinking right away leaves the data reachable through the open descriptor and lets the system
  // free it once the last descriptor closes, whichever way the function returns.
  Remove(capture->Name()).IgnoreError();
  shellCommand cmd(ctx, std::move(argv), std::move(child_env));
  cmd.Cmd().SetStdin(Stdio::Null());
  cmd.Cmd().SetStdout(Stdio::Fd(capture->Fd())).SetStderr(Stdio::Fd(capture->Fd()));
  prepareShellCommand(cmd);
  if (Error err = cmd.Start()) return err;
  Error err = cmd.Wait();
  releaseShellProcessTree(cmd.Pid());
  if (Error ended = ctx.Err()) {
    // The call's end killed the whole group; its last processes are gone before the call returns,
    // so nothing of a stopped conversion outlives it.
    auto [settle, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    waitProcessGroupEmpty(settle, cmd.Pid()).IgnoreError();
    cancel();
    return ended;
  }
  if (!err) return {};
  // Exit status 20 of the child is translated to errOfficeUnavailable, which makes convert give up
  // on the backend without a retry.
  if (const ExitError* exit = As<ExitError>(err);
      exit && exit->status().Exited() && exit->ExitCode() == 20) {
    return errOfficeUnavailable;
  }
  std::string output;
  char buf[64 << 10];
  constexpr size_t kKept = 4 << 20;
  // Reads at explicit offsets, since the child wrote through the same open file and left its
  // position at the end. The limit is tested before each read, so the text can exceed 4 MiB by
  // less than one buffer.
  for (int64_t offset = 0; output.size() < kKept;) {
    quelt::Result<size_t> n = capture->Pread(std::span<char>(buf, sizeof buf), offset);
    if (!n.ok()) break;
    output.append(buf, *n);
    offset += static_cast<int64_t>(*n);
  }
  return Errorf("%w: %s", err, officeErrorDetail(output));
}

Error runOfficeConversion(const Context& ctx, const Registry& registry, const std::string& backend,
                          const std::string& input, const std::string& output) {
  // Only LibreOffice runs on this platform; the Windows office applications do not exist here.
  if (backend != "libreoffice") return errOfficeUnavailable;
  quelt::Result<std::string> program = findOfficeExecutable();
  if (!program.ok()) return errOfficeUnavailable;
  // A fresh profile for each run keeps this process apart from a LibreOffice the user has open,
  // which would otherwise take over the request. It can be deleted on return because
  // runOfficeCommand waits for the process.
  quelt::Result<std::string> profile = MkdirTemp("", "quelt-office-profile-*");
  if (!profile.ok()) return profile.err();
  ScopeExit remove_profile{[&profile] { RemoveAll(*profile).IgnoreError(); }};
  const std::string outdir = filepath::Dir(output);
  if (Error err =
          runOfficeCommand(ctx, registry, std::nullopt, *program,
                           {"-env:UserInstallation=" + officeProfileURL(*profile), "--headless",
                            "--convert-to", "pdf", "--outdir", outdir, input})) {
    return err;
  }
  const std::string base = filepath::Base(input);
  const std::string stem = base.substr(0, base.size() - filepath::Ext(base).size());
  // LibreOffice names its result after the input, so source.docx becomes source.pdf and is renamed
  // to the path convert expects. If it exits normally without writing a file, the rename fails and
  // the attempt counts as failed.
  return Rename(filepath::Join(outdir, stem + ".pdf"), output);
}

TextResult convertDocumentToPDF(const Context& ctx, const Registry& registry,
                                documentConverter& converter, const ToolArguments& arguments) {
  convertArgs args;
  json::DecodeOptions strict;
  strict.disallow_unknown_fields = true;
  if (Error err = json::Unmarshal(arguments.Raw(), &args, strict)) {
    return fail(Errorf("invalid conversion arguments: %w", err));
  }
  if (TrimSpace(args.path).empty()) return fail(NewError("document path is required"));
  // Decided before any path is resolved on the host, so with a sandbox the path is passed on as
  // given.
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    return convertSandboxDocument(ctx, *sandbox, args.path);
  }
  quelt::Result<std::string> source = filepath::Abs(registry.resolvePathCtx(ctx, args.path));
  if (!source.ok()) return fail(source.err());
  const std::string ext = ToLower(filepath::Ext(filepath::Base(*source)));
  if (!hasExtension(ext)) {
    return fail(NewError("supported document extensions: .docx, .doc, .odt, .rtf"));
  }
  quelt::Result<std::string> workspace = filepath::Abs(registry.EffectiveUserRoot(ctx));
  if (!workspace.ok()) return fail(workspace.err());
  documentConverter::Outcome out = converter.convert(ctx, *workspace, *source, ext);
  if (out.err) return fail(out.err);
  quelt::Result<std::string> text =
      json::Marshal(officeConversionResult{out.path, out.backend, std::move(out.attempts)});
  if (!text.ok()) return fail(text.err());
  return {*text, Error()};
}

void RegisterDocumentConverter(Registry& registry) {
  // The handler is stored in the registry, so a strong pointer to it would form a cycle and keep
  // the registry alive. Each call locks the weak pointer for its duration and returns an error if
  // the registry is gone. The registry must already be owned by a shared pointer here, or the lock
  // would fail every time.
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  auto converter = std::make_shared<documentConverter>();
  converter->backends = defaultOfficeBackends();
  converter->run = [weak](const Context& ctx, const std::string& backend, const std::string& input,
                          const std::string& output) -> Error {
    std::shared_ptr<const Registry> live = weak.lock();
    if (!live) return NewError("tool registry is gone");
    return runOfficeConversion(ctx, *live, backend, input, output);
  };
  registry.Module(PDFModule).Register(
      "convert_document_to_pdf", std::string(kDescription), json::RawMessage(std::string(kSchema)),
      [weak, converter](const Context& ctx, const ToolArguments& args) -> TextResult {
        std::shared_ptr<const Registry> live = weak.lock();
        if (!live) return fail(NewError("tool registry is gone"));
        return convertDocumentToPDF(ctx, *live, *converter, args);
      });
}

}  // namespace quelt::tools
