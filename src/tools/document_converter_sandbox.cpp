/*
 * Converts a document with the LibreOffice of a sandbox by sending one python3 command line there
 * and checking what it prints. A sandbox that can provision the converter is first asked whether
 * it has one, and is provisioned only if not. The embedded program stages, converts, checks and
 * cleans up by itself; its exit code and JSON answer are all that comes back. That answer is
 * validated and encoded again before it becomes the tool's result.
 */
#include "tools/document_converter_sandbox.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "tools/context_values.h"
#include "tools/document_converter.h"
#include "tools/pdf_reader.h"

namespace quelt::tools {
namespace {

// Shared by the check, the provisioning and the conversion together. The 45 seconds for
// LibreOffice itself are enforced inside the script, so slow provisioning eats into this budget
// and not into that limit.
constexpr std::chrono::minutes kSandboxBudget{8};

// Runs with the sandbox workspace as its current folder, which it takes, resolved, as the root.
constexpr std::string_view kScript =
    R"PY(import json, os, pathlib, shutil, signal, stat, subprocess, sys, tempfile
LIMIT = 104857600
BLOCK = 1 << 20
def interrupted(signum, frame):
    raise RuntimeError("document conversion interrupted")
signal.signal(signal.SIGTERM, interrupted)
signal.signal(signal.SIGINT, interrupted)
root = pathlib.Path(os.getcwd()).resolve(strict=True)
preview = None
proc = None
done = False
def end_group():
    global proc
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        proc.wait()
    except Exception:
        pass
    proc = None
try:
    source = pathlib.Path(sys.argv[1]).resolve(strict=True)
    source.relative_to(root)
    ext = source.suffix.lower()
    if ext not in (".docx", ".doc", ".odt", ".rtf"):
        raise RuntimeError("supported document extensions: .docx, .doc, .odt, .rtf")
    converter = shutil.which("soffice") or shutil.which("libreoffice")
    if not converter:
        raise RuntimeError("LibreOffice is unavailable in this sandbox; enable/install the cloud runtime containing LibreOffice, then retry. Rendered layout remains unverified.")
    fd = os.open(str(source), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as src:
        info = os.fstat(src.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_size > LIMIT:
            raise RuntimeError("document must be a regular file of at most 100 MB")
        preview = tempfile.mkdtemp(prefix="document-preview-", dir=str(root))
        staged = os.path.join(preview, "source" + ext)
        out = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(out, "wb") as dst:
            copied = 0
            while copied <= LIMIT:
                block = src.read(min(BLOCK, LIMIT + 1 - copied))
                if not block:
                    break
                dst.write(block)
                copied += len(block)
            if copied > LIMIT:
                raise RuntimeError("document grew beyond the 100 MB limit")
    profile = os.path.join(preview, "profile")
    os.mkdir(profile)
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen([converter, "-env:UserInstallation=" + pathlib.Path(profile).as_uri(), "--headless", "--convert-to", "pdf", "--outdir", preview, staged], stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    try:
        code = proc.wait(timeout=45)
    finally:
        end_group()
    if code != 0:
        raise RuntimeError("sandbox LibreOffice conversion failed (exit %s)" % code)
    pdf = os.path.join(preview, "source.pdf")
    with open(pdf, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        head = f.read(5)
        f.seek(max(0, size - 1024))
        tail = f.read()
    if size < 12 or head != b"%PDF-" or b"%%EOF" not in tail:
        raise RuntimeError("converter produced an incomplete or invalid PDF")
    final = os.path.join(preview, "preview.pdf")
    os.rename(pdf, final)
    os.remove(staged)
    shutil.rmtree(profile)
    print(json.dumps({"path": os.path.relpath(final, str(root)), "backend": "libreoffice", "attempts": [{"backend": "libreoffice", "attempt": 1}]}))
    done = True
except Exception as exc:
    sys.stderr.write(str(exc) + "\n")
finally:
    end_group()
    if not done and preview is not None:
        shutil.rmtree(preview, ignore_errors=True)
sys.exit(0 if done else 1)
)PY";

TextResult fail(Error err) { return {"", std::move(err)}; }

}  // namespace

std::string_view sandboxConversionScript() { return kScript; }

// The answer is parsed and matched against the one form the script prints, and the parser's own
// message is dropped in favour of a fixed one.
quelt::Result<std::string> acceptSandboxConversion(std::string_view stdout_text) {
  officeConversionResult result;
  if (Error err = json::Unmarshal(TrimSpace(stdout_text), &result)) {
    return NewError("sandbox converter returned an invalid result");
  }
  const std::string& path = result.path;
  // The conditions work together. "document-preview-a/../preview.pdf" fails because its cleaned
  // form is "preview.pdf"; "document-preview-a/x/preview.pdf" is already clean and has the right
  // start and base name, so only the slash count of two refuses it.
  const bool valid = result.backend == "libreoffice" && !path.empty() && path[0] != '/' &&
                     filepath::Clean(path) == path && path.starts_with("document-preview-") &&
                     filepath::Base(path) == "preview.pdf" &&
                     std::count(path.begin(), path.end(), '/') == 1;
  if (!valid) return NewError("sandbox converter returned an invalid preview path");
  // Encoding the parsed record, not passing the text through, leaves only the record's own fields
  // in the result.
  return json::Marshal(result);
}

TextResult convertSandboxDocument(const Context& ctx, SandboxWorkspace& sandbox,
                                  const std::string& source) {
  // The timeout is released on each return path by the scope guard.
  auto [budget, cancel] = WithTimeout(ctx, kSandboxBudget);
  ScopeExit cancel_budget{cancel};
  // Provisioning is optional: a sandbox without this interface skips the check, and a lacking
  // converter is then reported by the script itself.
  if (auto* provisioner = dynamic_cast<DocumentConverterProvisioner*>(&sandbox)) {
    // "command -v" exits with 0 if either name is found, the same two names the script looks up.
    quelt::Result<SandboxCommandResult> check =
        sandbox.Exec(budget, "command -v soffice || command -v libreoffice");
    if (!check.ok()) return fail(Errorf("check sandbox document converter: %w", check.err()));
    if (check->ExitCode != 0) {
      EmitToolOutput(ctx,
                     "Preparing LibreOffice in the session sandbox (first use may take several "
                     "minutes).\n");
      // The provisioning error is returned without a prefix, and no conversion is started after
      // it.
      if (Error err = provisioner->EnsureDocumentConverter(budget)) return fail(err);
    }
  }
  EmitToolOutput(ctx,
                 "Converting document with LibreOffice in the session sandbox (45s conversion "
                 "limit).\n");
  // Script and path are both quoted as single shell words; the script spans many lines and
  // contains quotes, and a file name such as "it's.docx" would otherwise break the command line.
  quelt::Result<SandboxCommandResult> run = sandbox.Exec(
      budget, "python3 -c " + quoteSandboxArgument(kScript) + " " + quoteSandboxArgument(source));
  if (!run.ok()) return fail(Errorf("sandbox document conversion failed: %w", run.err()));
  // Refusals by the script and failed conversions both arrive as exit code 1 with a message on
  // standard error.
  if (run->ExitCode != 0) {
    return fail(
        Errorf("PDF preview unavailable in sandbox; keep the source and report rendered layout as "
               "unverified; do not retry via exec: %s",
               sandboxCommandDetail(run->ExitCode, run->Stdout, run->Stderr)));
  }
  quelt::Result<std::string> accepted = acceptSandboxConversion(run->Stdout);
  if (!accepted.ok()) return fail(accepted.err());
  return {*accepted, Error()};
}

}  // namespace quelt::tools
