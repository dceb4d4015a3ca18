/*
 * Gives a model three PDF tools by running short PyMuPDF scripts, either with the runtime bundle's
 * Python on this machine or with python3 inside a sandbox when the context carries one. One tool
 * checks for the package and installs it if needed; the other two report an error that points back
 * to it when their script fails. Arguments are decoded and page ranges checked first, then the PDF
 * is validated by size and header, the script runs, and its output becomes text or uploaded page
 * images. Local commands go through one runner that sets a time limit and UTF-8 output. The two
 * uploaders are process-wide, replaceable functions guarded by a mutex.
 */
#include "tools/pdf_reader.h"

#include <algorithm>
#include <mutex>

#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "runtime/pip_index.h"
#include "textutil/truncate.h"
#include "tools/command_env.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// Applies to a single local command: the version probe, the text script or the render script.
// Sandbox commands are run without it.
constexpr std::chrono::seconds kPDFCommandLimit{90};
// Longer than the other limit because pip may have to download the wheel. It counts for each pip
// run, so a retry by the fallback helper starts with the full time again.
constexpr std::chrono::seconds kInstallLimit{300};
constexpr int kDefaultMaxChars = 30000;
constexpr int kMostMaxChars = 60000;

// Importing the module is the real test: if the package is missing, Python exits with an error and
// the probe fails before it prints anything.
constexpr std::string_view kVersionProbe = "import fitz; print(fitz.VersionBind)";

// Arguments: PDF path, first, last, "true" when the range is the default (then shortened to the
// page count). Only what PyMuPDF 1.21 and 1.28 both have.
constexpr std::string_view kTextScript = R"(import sys
import fitz
path, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
doc = fitz.open(path)
count = doc.page_count
if sys.argv[4] == "true":
    last = min(last, count)
if first > count or last > count:
    sys.exit("requested pages %d-%d, but PDF has only %d pages" % (first, last, count))
for index in range(first - 1, last):
    sys.stdout.write(doc[index].get_text() + "\n")
)";

// Arguments: PDF path, first, last, output folder.
constexpr std::string_view kRenderScript = R"(import os
import sys
import fitz
path, first, last, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
doc = fitz.open(path)
count = doc.page_count
if last > count:
    sys.exit("requested page %d, but PDF has only %d pages" % (last, count))
os.makedirs(out, exist_ok=True)
for number in range(first, last + 1):
    pixmap = doc[number - 1].get_pixmap(dpi=144, alpha=False)
    pixmap.save(os.path.join(out, "page-%02d.png" % number))
)";

// One lock for the whole process, shared by all registries and sandboxes. A second caller waits
// for a running install and then finds the package through its own probe, so two pip runs started
// here never write to the same Python at once.
std::mutex& pdfRuntimeInstallMu() {
  static std::mutex mu;
  return mu;
}

const Error& uploadUnavailable() {
  static const Error err = NewError("image upload service is unavailable");
  return err;
}

// Guards both uploader slots below. The slot functions return bare references, so callers must
// hold this lock for as long as they use the reference.
std::mutex uploaders_mu;
// The slot is a function-local static, built on first use, so it already holds the failing default
// if nothing has been installed. Go through currentPageUploader or SetUploadPDFPageImage, which
// take the lock.
PDFPageUploader& pageUploader() {
  static PDFPageUploader fn = [](const Context&, const HalvikAIAuth&,
                                 const std::string&) -> quelt::Result<std::string> {
    return uploadUnavailable();
  };
  return fn;
}
SandboxAssetUploader& assetUploader() {
  static SandboxAssetUploader fn = [](const Context&, const std::string&, const std::string&,
                                      const std::string&) -> quelt::Result<std::string> {
    return uploadUnavailable();
  };
  return fn;
}
// Returns a copy, so the lock is released before the upload starts. A slow upload then blocks
// nobody, and a replacement made meanwhile affects only later calls.
PDFPageUploader currentPageUploader() {
  std::lock_guard lock(uploaders_mu);
  return pageUploader();
}
SandboxAssetUploader currentAssetUploader() {
  std::lock_guard lock(uploaders_mu);
  return assetUploader();
}

std::string quoted(std::string_view s) { return quoteSandboxArgument(s); }

std::string pageImageName(int page) { return Sprintf("page-%02d.png", page); }

struct readPDFTextArgs {
  std::string path;
  std::string pages;
  // Zero stands for "not given" and selects the default, so an explicit 0 from the caller has the
  // same effect.
  int64_t max_chars = 0;
};
QUELT_JSON_RECORD(readPDFTextArgs, (path, "path"), (pages, "pages"), (max_chars, "max_chars"));

struct renderPDFPagesArgs {
  std::string path;
  std::string pages;
};
QUELT_JSON_RECORD(renderPDFPagesArgs, (path, "path"), (pages, "pages"));

// Looks the interpreter up on every call, so a bundle that appears or vanishes while the program
// runs is noticed. Only existence and "not a folder" are checked here; a file that cannot be
// executed shows up later as a failed command. The full name quelt::Result is needed because plain
// Result is the tool result type in this namespace.
quelt::Result<std::string> pdfRuntimePython(const Registry& registry) {
  std::shared_ptr<RuntimeBundle> bundle = registry.RuntimeBundle();
  if (!bundle || bundle->Python.empty()) return NewError("Quelt runtime Python is not configured");
  quelt::Result<FileInfo> info = Stat(bundle->Python);
  if (!info.ok() || info->IsDir()) return NewError("Quelt runtime Python is unavailable");
  return bundle->Python;
}

// Builds pip's environment in layers: the program's own variables, then the bundle's changes, then
// defaults for pip's cache and index. The defaults are added only where the earlier layers left
// the name unset, so a user's own pip settings win.
std::vector<std::string> pdfRuntimeInstallEnv(const Context& ctx, const Registry& registry) {
  std::vector<std::string> env = Environ();
  std::shared_ptr<RuntimeBundle> bundle = registry.RuntimeBundle();
  if (!bundle) return env;
  env = bundle->ApplyToEnv(env);
  auto has = [&env](std::string_view name) {
    return std::any_of(env.begin(), env.end(), [name](const std::string& e) {
      // The '=' must follow the name directly, so PIP_INDEX_URL_OLD=x does not count as
      // PIP_INDEX_URL. A variable set to an empty value does count as present and keeps the
      // default out.
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
  };
  if (!has("PIP_CACHE_DIR")) {
    // Without a bundle root the cache falls back to the user root, so the path never starts from
    // an empty string.
    const std::string root =
        bundle->Root.empty() ? registry.EffectiveUserRoot(Context()) : bundle->Root;
    env.push_back("PIP_CACHE_DIR=" + filepath::Join(root, "cache", "pip"));
  }
  if (!has("PIP_INDEX_URL") && !bundle->PipIndexURL.empty()) {
    env.push_back("PIP_INDEX_URL=" + bundle->PipIndexURL);
  }
  return env;
}

quelt::Result<std::string> runPDFCommand(const Context& ctx, const std::string& exe,
                                         const std::vector<std::string>& args) {
  return runPDFCommandWithEnv(ctx, kPDFCommandLimit, exe, std::nullopt, args);
}

// Serves as both the readiness check and the check after an install. A command that succeeds but
// prints only blanks counts as a failure, so callers never report an empty version.
quelt::Result<std::string> pymuPDFVersion(const Context& ctx, const std::string& python) {
  QUELT_ASSIGN_OR_RETURN(std::string out,
                         runPDFCommand(ctx, python, {"-c", std::string(kVersionProbe)}));
  std::string version(TrimSpace(out));
  if (version.empty()) return NewError("PyMuPDF did not report a version");
  return version;
}

TextResult fail(Error err) { return {"", std::move(err)}; }

// --- ensure_pdf_runtime ------------------------------------------------------------------------

TextResult ensureSandboxPDFRuntime(const Context& ctx, SandboxWorkspace& sandbox) {
  // The probe contains spaces, parentheses and a semicolon, which the sandbox shell would
  // interpret if the script were not quoted.
  quelt::Result<SandboxCommandResult> probe =
      sandbox.Exec(ctx, "python3 -c " + quoted(kVersionProbe));
  if (probe.ok() && probe->ExitCode == 0 && !TrimSpace(probe->Stdout).empty()) {
    return {Sprintf("PDF runtime is ready in the sandbox: PyMuPDF %s.", TrimSpace(probe->Stdout)),
            Error()};
  }
  quelt::Result<SandboxCommandResult> install =
      sandbox.Exec(ctx, "python3 -m pip install --disable-pip-version-check " +
                            std::string(kPyMuPDFRequirement));
  // Two kinds of failure are kept apart: Exec itself failing, which has an error to wrap, and pip
  // running but exiting nonzero, where the reason has to come from its output.
  if (!install.ok()) {
    return fail(Errorf("install %s in the sandbox: %w", kPyMuPDFRequirement, install.err()));
  }
  if (install->ExitCode != 0) {
    return fail(Errorf("install %s in the sandbox: %s", kPyMuPDFRequirement,
                       sandboxCommandDetail(install->ExitCode, install->Stdout, install->Stderr)));
  }
  return {Sprintf("PDF runtime installed in the sandbox: %s", TrimSpace(install->Stdout)), Error()};
}

TextResult ensurePDFRuntime(const Context& ctx, const Registry& registry) {
  // Taken before the probe and held until the final check. If it covered only the install, two
  // callers could both see the package missing and both install it.
  std::lock_guard lock(pdfRuntimeInstallMu());
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    return ensureSandboxPDFRuntime(ctx, *sandbox);
  }
  quelt::Result<std::string> python = pdfRuntimePython(registry);
  if (!python.ok()) return fail(python.err());
  // Any version that imports is accepted, not just the pinned one; the pin matters only when pip
  // has to run. The scripts keep to calls that both supported versions offer.
  if (quelt::Result<std::string> version = pymuPDFVersion(ctx, *python); version.ok()) {
    return {Sprintf("PDF runtime is ready: PyMuPDF %s.", *version), Error()};
  }
  const std::vector<std::string> env = pdfRuntimeInstallEnv(ctx, registry);
  // The index is read from the finished environment, so a value set by the user or the bundle is
  // the one tried first.
  const std::string primary = runtime::PipIndexFromEnv(env);
  // Wheels only: a source distribution would run its build script on the user's machine.
  auto [output, err] = runtime::InstallWithPipFallback(
      primary, [&](const std::vector<std::string>& extra) -> std::pair<std::string, Error> {
        std::vector<std::string> args = {"-m", "pip", "install", "--disable-pip-version-check"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("--only-binary=:all:");
        args.push_back(std::string(kPyMuPDFRequirement));
        quelt::Result<std::string> out =
            runPDFCommandWithEnv(ctx, kInstallLimit, *python, env, args);
        if (!out.ok()) return {"", out.err()};
        return {*out, Error()};
      });
  if (err) return fail(Errorf("install %s in the Quelt runtime: %w", kPyMuPDFRequirement, err));
  // A zero exit code from pip does not prove that the module loads in this Python, so the probe is
  // repeated and its answer is what gets reported.
  quelt::Result<std::string> version = pymuPDFVersion(ctx, *python);
  if (!version.ok()) {
    return fail(
        Errorf("PyMuPDF installation completed but verification failed: %w", version.err()));
  }
  return {Sprintf("PDF runtime installed: PyMuPDF %s. %s", *version, TrimSpace(output)), Error()};
}

// --- sandbox staging ---------------------------------------------------------------------------

quelt::Result<std::string> sandboxPDFInput(const Context& ctx, SandboxWorkspace& sandbox,
                                           const std::string& path) {
  quelt::Result<std::string> data = sandbox.ReadFile(ctx, path);
  if (!data.ok()) return Errorf("read sandbox PDF: %w", data.err());
  // Checked before anything is written, so a file that is too large or not a PDF leaves nothing in
  // the staging folder.
  if (Error err = validatePDFData(*data)) return err;
  const std::string staged = ".quelt-pdf/" + Sha256Hex(*data).substr(0, 16) + ".pdf";
  // Must come before the write. With -p it also succeeds when an earlier call has already made the
  // folder.
  quelt::Result<SandboxCommandResult> mk = sandbox.Exec(ctx, "mkdir -p .quelt-pdf");
  if (!mk.ok()) return Errorf("prepare sandbox PDF directory: %w", mk.err());
  if (mk->ExitCode != 0) {
    return Errorf("prepare sandbox PDF directory: %s",
                  sandboxCommandDetail(mk->ExitCode, mk->Stdout, mk->Stderr));
  }
  if (Error err = sandbox.WriteFile(ctx, staged, *data))
    return Errorf("stage sandbox PDF: %w", err);
  return staged;
}

// --- read_pdf_text -----------------------------------------------------------------------------

TextResult readPDFText(const Context& ctx, const Registry& registry, const ToolArguments& raw) {
  readPDFTextArgs args;
  if (Error err = raw.Decode(&args))
    return fail(Errorf("invalid read_pdf_text arguments: %w", err));
  const std::string path(TrimSpace(args.path));
  // Remembered separately because the range alone cannot tell "1-10" from no range. With no range,
  // a 4-page PDF has last cut from 10 to 4; with an explicit 1-10 the script stops and names the
  // page count.
  const bool default_range = TrimSpace(args.pages).empty();
  quelt::Result<std::pair<int, int>> range = parsePDFPages(args.pages, 1, 10, 20);
  if (!range.ok()) return fail(range.err());
  const auto [first, last] = *range;
  int64_t max_chars = args.max_chars == 0 ? kDefaultMaxChars : args.max_chars;
  // Checked as a 64-bit value, so a huge or negative number is refused here and the later cast to
  // int cannot overflow.
  if (max_chars < 1 || max_chars > kMostMaxChars) {
    return fail(Errorf("max_chars must be between 1 and %d", kMostMaxChars));
  }
  std::string text;
  std::string extractor;
  // Keeps the caller's path for the answer, since the staged copy's hash name would mean nothing
  // to the reader.
  std::string shown = path;
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    quelt::Result<std::string> staged = sandboxPDFInput(ctx, *sandbox, path);
    if (!staged.ok()) return fail(staged.err());
    quelt::Result<SandboxCommandResult> run =
        sandbox->Exec(ctx, Sprintf("python3 -c %s %s %d %d %s", quoted(kTextScript),
                                   quoted(*staged), first, last, default_range ? "true" : "false"));
    if (!run.ok()) return fail(Errorf("sandbox PyMuPDF text extraction failed: %w", run.err()));
    // The script ends through sys.exit with a message for pages past the end, which Python prints
    // to stderr with exit code 1. That message reaches the caller as the detail here.
    if (run->ExitCode != 0) {
      return fail(
          Errorf("sandbox PyMuPDF text extraction failed; call ensure_pdf_runtime first: %s",
                 sandboxCommandDetail(run->ExitCode, run->Stdout, run->Stderr)));
    }
    text = run->Stdout;
    extractor = "sandbox PyMuPDF";
  } else {
    // A relative path is resolved through the registry and the context, and the resolved path is
    // what both the script and the result use.
    quelt::Result<std::string> valid = validatePDFPath(registry.resolvePathCtx(ctx, path));
    if (!valid.ok()) return fail(valid.err());
    shown = *valid;
    quelt::Result<std::string> python = pdfRuntimePython(registry);
    if (!python.ok()) {
      return fail(Errorf(
          "could not extract PDF text: %w",
          Errorf("PDF runtime is unavailable; call ensure_pdf_runtime first: %w", python.err())));
    }
    quelt::Result<std::string> out =
        runPDFCommand(ctx, *python,
                      {"-c", std::string(kTextScript), *valid, std::to_string(first),
                       std::to_string(last), default_range ? "true" : "false"});
    if (!out.ok()) {
      return fail(Errorf("could not extract PDF text: %w",
                         Errorf("PyMuPDF text extraction failed; call ensure_pdf_runtime if it is "
                                "not installed: %w",
                                out.err())));
    }
    text = *out;
    extractor = "PyMuPDF";
  }
  Error err;
  std::string result = formatPDFTextResult(shown, text, first, last, static_cast<int>(max_chars),
                                           extractor, default_range, &err);
  if (err) return fail(err);
  return {result, Error()};
}

// --- render_pdf_pages --------------------------------------------------------------------------

TypedResult typedFail(Error err) { return {Result{}, std::move(err)}; }

// Works inside the sandbox throughout: stage, render to a folder there, then read each image back
// as bytes and upload it. The first page that cannot be read or uploaded fails the whole call, so
// the result never has a gap in its pages.
TypedResult renderSandboxPDFPages(const Context& ctx, SandboxWorkspace& sandbox,
                                  const std::string& path, int first, int last) {
  quelt::Result<std::string> staged = sandboxPDFInput(ctx, sandbox, path);
  if (!staged.ok()) return typedFail(staged.err());
  // The folder name depends on the PDF's contents and the range, so renders of different files or
  // ranges do not mix their images, while a repeat of the same request writes to the same place.
  const std::string folder =
      ".quelt-pdf/render-" + Sha256Hex(Sprintf("%s:%d:%d", *staged, first, last)).substr(0, 16);
  quelt::Result<SandboxCommandResult> run =
      sandbox.Exec(ctx, Sprintf("python3 -c %s %s %d %d %s", quoted(kRenderScript), quoted(*staged),
                                first, last, quoted(folder)));
  if (!run.ok()) return typedFail(Errorf("sandbox PyMuPDF rendering failed: %w", run.err()));
  if (run->ExitCode != 0) {
    return typedFail(Errorf("sandbox PyMuPDF rendering failed; call ensure_pdf_runtime first: %s",
                            sandboxCommandDetail(run->ExitCode, run->Stdout, run->Stderr)));
  }
  SandboxAssetUploader upload = currentAssetUploader();
  std::vector<std::string> urls;
  for (int page = first; page <= last; ++page) {
    quelt::Result<std::string> image =
        sandbox.ReadFile(ctx, Sprintf("%s/page-%02d.png", folder, page));
    if (!image.ok()) {
      return typedFail(Errorf("read rendered sandbox PDF page %d: %w", page, image.err()));
    }
    quelt::Result<std::string> url = upload(ctx, pageImageName(page), "image/png", *image);
    if (!url.ok()) {
      return typedFail(Errorf("upload rendered sandbox PDF page %d: %w", page, url.err()));
    }
    urls.push_back(*url);
  }
  // Its outcome does not matter: the pages are uploaded.
  (void)sandbox.Exec(ctx, "rm -rf -- " + quoted(folder));
  return {renderedPDFPageResult("sandbox PyMuPDF", path, first, urls), Error()};
}

// Checks arguments and login, then renders in the sandbox or into a temporary folder here, and
// uploads the images in page order. The default is page 1 alone, and 8 pages are the most for one
// call.
TypedResult renderPDFPagesTool(const Context& ctx, const Registry& registry,
                               const ToolArguments& raw) {
  renderPDFPagesArgs args;
  if (Error err = raw.Decode(&args)) {
    return typedFail(Errorf("invalid render_pdf_pages arguments: %w", err));
  }
  const std::string path(TrimSpace(args.path));
  quelt::Result<std::pair<int, int>> range = parsePDFPages(args.pages, 1, 1, 8);
  if (!range.ok()) return typedFail(range.err());
  const auto [first, last] = *range;
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  // Checked before any rendering, so a user who is not logged in gets the error at once. The
  // sandbox branch is held to the same rule, although its uploader is not handed the login.
  if (!auth || TrimSpace(auth->Token).empty()) return typedFail(errNotLoggedIn);
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    return renderSandboxPDFPages(ctx, *sandbox, path, first, last);
  }
  quelt::Result<std::string> valid = validatePDFPath(registry.resolvePathCtx(ctx, path));
  if (!valid.ok()) return typedFail(valid.err());
  quelt::Result<std::string> folder = MkdirTemp("", "quelt-pdf-pages-*");
  if (!folder.ok()) return typedFail(Errorf("create PDF render directory: %w", folder.err()));
  // Its destructor deletes the folder on every way out, early errors included, and ignores a
  // failed delete. Being declared in the function's own scope, it runs only after the uploads,
  // which still need the files.
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() { RemoveAll(path).IgnoreError(); }
  } remove_folder{*folder};
  quelt::Result<std::string> python = pdfRuntimePython(registry);
  if (!python.ok()) {
    return typedFail(Errorf(
        "could not render PDF pages: %w",
        Errorf("PDF runtime is unavailable; call ensure_pdf_runtime first: %w", python.err())));
  }
  quelt::Result<std::string> out =
      runPDFCommand(ctx, *python,
                    {"-c", std::string(kRenderScript), *valid, std::to_string(first),
                     std::to_string(last), *folder});
  if (!out.ok()) {
    return typedFail(Errorf("could not render PDF pages: %w",
                            Errorf("PyMuPDF rendering failed; call ensure_pdf_runtime if it is not "
                                   "installed: %w",
                                   out.err())));
  }
  // Takes the pages from what is really on disk rather than from the requested range, and skips
  // names that do not fit the pattern.
  quelt::Result<std::vector<DirEntry>> entries = ReadDir(*folder);
  if (!entries.ok()) return typedFail(Errorf("list rendered PDF pages: %w", entries.err()));
  std::vector<std::pair<int, std::string>> images;
  for (const DirEntry& e : *entries) {
    if (!e.name.starts_with("page-") || !e.name.ends_with(".png")) continue;
    // Removes "page-" (5 characters) and ".png" (4), hence the 9. For page-07.png, 11 characters
    // long, this takes 2 characters from position 5, "07", which gives 7.
    quelt::Result<int64_t> n = ParseInt(e.name.substr(5, e.name.size() - 9), 10, 32);
    if (n.ok()) images.emplace_back(static_cast<int>(*n), filepath::Join(*folder, e.name));
  }
  // Sorts by page number, not by name: as text, page-100.png would come before page-99.png. The
  // order matters because pages are later numbered by position, counting up from first.
  std::sort(images.begin(), images.end());
  if (images.empty()) return typedFail(NewError("PDF renderer produced no page images"));
  PDFPageUploader upload = currentPageUploader();
  std::vector<std::string> urls;
  for (size_t i = 0; i < images.size(); ++i) {
    quelt::Result<std::string> url = upload(ctx, *auth, images[i].second);
    if (!url.ok()) {
      return typedFail(
          Errorf("upload rendered page %d: %w", first + static_cast<int>(i), url.err()));
    }
    urls.push_back(*url);
  }
  return {renderedPDFPageResult("PyMuPDF", path, first, urls), Error()};
}

constexpr std::string_view kEnsureDescription =
    "Ensure the Quelt runtime has the PyMuPDF package required by the PDF reader tools. Call this "
    "before read_pdf_text or render_pdf_pages when processing a PDF. The first call may download "
    "the package; later calls only verify it.";
constexpr std::string_view kReadDescription =
    "Extract selectable text from a PDF with PyMuPDF. Use this first for continuous text. It does "
    "not perform OCR or preserve table/layout structure; use render_pdf_pages for scans, charts, "
    "images, or layout-sensitive pages.";
constexpr std::string_view kRenderDescription =
    "Render PDF pages to PNG and return the page images with HTTPS references. Inspect the "
    "returned images directly when you support image input. For text-only models, or when direct "
    "inspection is unavailable or insufficient, pass a returned URL to understand_image with a "
    "focused question.";
constexpr std::string_view kEnsureSchema =
    R"({"additionalProperties":false,"properties":{},"type":"object"})";
// The limits in this text are copies: 30000 and 60000 from the constants above, 10 and 20 from the
// parsePDFPages call in readPDFText. Change them together, or the model is told other limits than
// the code applies.
constexpr std::string_view kReadSchema =
    R"({"additionalProperties":false,"properties":{"max_chars":{"description":"Maximum extracted characters to return (default 30000, maximum 60000).","type":"integer"},"pages":{"description":"Optional single page or inclusive range, for example '3' or '3-7'. Defaults to the first 10 pages or all pages of a shorter PDF; at most 20 pages.","type":"string"},"path":{"description":"Path to the PDF file.","type":"string"}},"required":["path"],"type":"object"})";
// Page 1 and 8 pages repeat the parsePDFPages arguments in renderPDFPagesTool and must change with
// them.
constexpr std::string_view kRenderSchema =
    R"({"additionalProperties":false,"properties":{"pages":{"description":"Optional single page or inclusive range, for example '3' or '3-7'. Defaults to page 1; at most 8 pages.","type":"string"},"path":{"description":"Path to the PDF file.","type":"string"}},"required":["path"],"type":"object"})";

}  // namespace

// Swaps under the lock and returns the old function, so a caller can put it back later. Calls that
// have already copied the old one finish with it.
PDFPageUploader SetUploadPDFPageImage(PDFPageUploader fn) {
  std::lock_guard lock(uploaders_mu);
  return std::exchange(pageUploader(), std::move(fn));
}

SandboxAssetUploader SetUploadVuverurureAsset(SandboxAssetUploader fn) {
  std::lock_guard lock(uploaders_mu);
  return std::exchange(assetUploader(), std::move(fn));
}

// Splits at every dash, then checks the number of pieces, the start, the end and the length, in
// that order. "3" gives (3, 3), "3 - 7" gives (3, 7), "3-" fails on its end, "-3" on its start and
// "3-7-9" on its piece count. The defaults are returned unchecked against most, so callers must
// pass sensible ones.
quelt::Result<std::pair<int, int>> parsePDFPages(std::string_view raw, int default_first,
                                                 int default_last, int most) {
  const std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return std::pair<int, int>(default_first, default_last);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t dash = trimmed.find('-', start);
    // When no dash is left, the count is npos and substr takes the rest of the text, so a last
    // piece is always added, possibly an empty one.
    pieces.push_back(trimmed.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() > 2) {
    return NewError("pages must be a page number or range such as 3 or 3-7");
  }
  quelt::Result<int64_t> first = ParseInt(TrimSpace(pieces[0]), 10, 32);
  if (!first.ok() || *first < 1) return NewError("pages must start at page 1 or later");
  int64_t last = *first;
  if (pieces.size() == 2) {
    quelt::Result<int64_t> second = ParseInt(TrimSpace(pieces[1]), 10, 32);
    if (!second.ok() || *second < *first) {
      return NewError("pages range must end on or after its start");
    }
    last = *second;
  }
  // Both ends are included, so "3-7" is 5 pages. The values fit 32 bits but the sum is done in 64,
  // so even a range up to the largest int does not overflow.
  if (last - *first + 1 > most) return Errorf("request at most %d PDF pages at a time", most);
  return std::pair<int, int>(static_cast<int>(*first), static_cast<int>(last));
}

// Returns the path unchanged once the file has passed. The cheap checks on the file's kind and
// size come before opening it, so a folder or a pipe is refused without being read.
quelt::Result<std::string> validatePDFPath(const std::string& path) {
  if (path.empty()) return NewError("PDF path is required");
  quelt::Result<FileInfo> info = Stat(path);
  if (!info.ok()) return Errorf("stat PDF: %w", info.err());
  if (!info->IsRegular()) return NewError("PDF path must be a regular file");
  if (info->size > kPDFSizeLimit) return Errorf("PDF is larger than the %d MB limit", 100);
  quelt::Result<File> f = File::Open(path);
  if (!f.ok()) return Errorf("open PDF: %w", f.err());
  char head[5];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it loops until all 5 are there. A file that
  // ends sooner gives an unexpected-end error instead of a comparison with unfilled bytes.
  while (got < sizeof head) {
    quelt::Result<size_t> n = f->Read(std::span<char>(head + got, sizeof head - got));
    if (!n.ok()) {
      return Errorf("read PDF header: %w", Is(n.err(), ErrEOF) ? ErrUnexpectedEOF : n.err());
    }
    got += *n;
  }
  if (std::string_view(head, 5) != "%PDF-") return NewError("file is not a PDF");
  return path;
}

// The same size and header rules as validatePDFPath, for bytes already in memory. Data of exactly
// the limit passes, and data shorter than the header fails the prefix test.
Error validatePDFData(std::string_view data) {
  if (static_cast<int64_t>(data.size()) > kPDFSizeLimit) {
    return Errorf("PDF is larger than the %d MB limit", 100);
  }
  if (!data.starts_with("%PDF-")) return NewError("file is not a PDF");
  return {};
}

// Reports failure through err, which must not be null and is written only when there is no text;
// the caller passes an empty Error and tests it afterwards. Blank text is an error rather than an
// empty answer, because scanned pages yield none and the message names the tool to use instead.
std::string formatPDFTextResult(const std::string& path, const std::string& text, int first,
                                int last, int limit, const std::string& extractor,
                                bool default_range, Error* err) {
  // With the default range the real last page is not known here, since the script shortens it by
  // itself, so the wording stays open: "first 10 pages or fewer".
  const std::string range = default_range ? Sprintf("first %d pages or fewer", last)
                                          : Sprintf("pages %d-%d", first, last);
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) {
    *err = Errorf(
        "no selectable text was found on %s; call render_pdf_pages for scanned or visual content",
        range);
    return "";
  }
  // The byte limit holds, cut at a character boundary so that no broken character reaches the
  // model.
  std::string out = Sprintf("PDF text from %s (%s, extracted with %s):\n\n%s", filepath::Base(path),
                            range, extractor, textutil::PrefixBytes(trimmed, limit));
  // Compares the trimmed text, the same text that was cut, so whitespace around it cannot trigger
  // the note. At a limit of 30000, exactly 30000 bytes give no note and 30001 do.
  if (static_cast<int64_t>(trimmed.size()) > limit) {
    out += "\n\n[Output truncated. Request a smaller page range to continue.]";
  }
  return out;
}

// Numbers pages by position, so urls must be in page order without gaps: with first 3 and two
// addresses, they become pages 3 and 4. Each address appears in the text as well as in an image
// part, so a model without image input can still pass it on.
Result renderedPDFPageResult(const std::string& renderer, const std::string& path, int first,
                             const std::vector<std::string>& urls) {
  Result r;
  std::vector<std::string> lines;
  for (size_t i = 0; i < urls.size(); ++i) {
    const int page = first + static_cast<int>(i);
    lines.push_back(Sprintf("- Page %d: %s", page, urls[i]));
    provider::ContentPart text;
    text.Type = "text";
    text.Text = Sprintf("Page %d of %s: %s", page, path, urls[i]);
    provider::ContentPart image;
    image.Type = "image_url";
    image.ImageURL = provider::ImageURL{urls[i], "high"};
    // The caption goes directly before its image, which ties each picture to its page number.
    r.ContentParts.push_back(std::move(text));
    r.ContentParts.push_back(std::move(image));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "\n" : "") + lines[i];
  r.Text = "Rendered PDF pages with " + renderer + ":\n" + joined +
           "\n\nInspect the attached page images directly. If you cannot inspect images or need a "
           "visual cross-check, call understand_image with a page URL and a focused question.";
  return r;
}

// Inside single quotes a shell treats every character literally except the single quote itself.
// That one is written by closing the quotes, adding a double-quoted single quote and opening them
// again, so it's becomes 'it'"'"'s'. An empty argument becomes '' and keeps its place on the
// command line.
std::string quoteSandboxArgument(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Picks the most telling text there is: stderr, else stdout, else the exit code. Output of blanks
// alone counts as none, so a silent failure with code 2 reads "exit code 2".
std::string sandboxCommandDetail(int exit_code, std::string_view out, std::string_view err) {
  if (!TrimSpace(err).empty()) return std::string(TrimSpace(err));
  if (!TrimSpace(out).empty()) return std::string(TrimSpace(out));
  return Sprintf("exit code %d", exit_code);
}

// Runs the program directly from an argument list, without a shell, so paths and scripts need no
// quoting here. Standard output is returned as it came; callers trim it where they need to.
quelt::Result<std::string> runPDFCommandWithEnv(const Context& ctx, std::chrono::nanoseconds limit,
                                                const std::string& executable,
                                                const std::optional<std::vector<std::string>>& env,
                                                const std::vector<std::string>& args) {
  auto [cctx, cancel] = WithTimeout(ctx, limit);
  std::vector<std::string> argv = {executable};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> child_env = env ? *env : Environ();
  // Set last, so these replace any values in the given environment. The output goes to a pipe,
  // where Python might otherwise choose a locale encoding that cannot write all of a PDF's
  // characters.
  child_env = setEnvValue(std::move(child_env), "PYTHONIOENCODING", "utf-8");
  child_env = setEnvValue(std::move(child_env), "PYTHONUTF8", "1");
  Command cmd(std::move(argv));
  cmd.SetEnv(std::move(child_env));
  // No input is available, so a child that asks a question gets end of file instead of waiting
  // until the time limit.
  cmd.SetStdin(Stdio::Null());
  cmd.SetStdout(Stdio::Capture());
  cmd.SetStderr(Stdio::Capture());
  Error err = cmd.Run(cctx);
  // Read before cancel(), which is called on every run and ends the derived context too. The test
  // of the outer context separates this function's own limit from a caller that gave up or ran out
  // of time; the latter is reported through the command's error.
  const bool timed_out = Is(cctx.Err(), DeadlineExceeded) && !ctx.Err();
  cancel();
  if (timed_out) return NewError("PDF command timed out");
  if (err) {
    const std::string_view stderr_text = TrimSpace(cmd.CapturedStderr());
    // Wrapping with %w keeps the original error testable by callers, while the stderr text carries
    // the script's own message, such as a page number past the end.
    if (!stderr_text.empty()) return Errorf("%w: %s", err, stderr_text);
    return err;
  }
  return cmd.CapturedStdout();
}

// The registry must be owned by a shared_ptr; otherwise the weak pointer is empty and every call
// answers "tool registry is gone". The handlers hold it weakly because a strong pointer inside a
// handler that the registry keeps would stop it from ever being freed. Each call locks it, so the
// registry stays alive until that call ends.
void RegisterPDFReader(Registry& registry) {
  std::weak_ptr<const Registry> weak = registry.weak_from_this();
  ModuleRegistrar module = registry.Module(PDFModule);
  module.RegisterSandbox("ensure_pdf_runtime", std::string(kEnsureDescription),
                         json::RawMessage(std::string(kEnsureSchema)),
                         [weak](const Context& ctx, const ToolArguments&) -> TextResult {
                           std::shared_ptr<const Registry> live = weak.lock();
                           if (!live) return fail(NewError("tool registry is gone"));
                           return ensurePDFRuntime(ctx, *live);
                         });
  // This tool and the next are registered as read-only, unlike the one above, which may install a
  // package.
  module.RegisterSandboxReadOnly(
      "read_pdf_text", std::string(kReadDescription), json::RawMessage(std::string(kReadSchema)),
      [weak](const Context& ctx, const ToolArguments& args) -> TextResult {
        std::shared_ptr<const Registry> live = weak.lock();
        if (!live) return fail(NewError("tool registry is gone"));
        return readPDFText(ctx, *live, args);
      });
  module.RegisterSandboxReadOnly(
      "render_pdf_pages", std::string(kRenderDescription),
      json::RawMessage(std::string(kRenderSchema)),
      AdaptTypedTool([weak](const Context& ctx, const ToolArguments& args) -> TypedResult {
        std::shared_ptr<const Registry> live = weak.lock();
        if (!live) return typedFail(NewError("tool registry is gone"));
        return renderPDFPagesTool(ctx, *live, args);
      }));
}

}  // namespace quelt::tools
