/*
 * Builds the deck inside a sandbox by running one Python script several times, one action per run,
 * with JSON passed in and read back from standard output. The prepare action either returns the
 * manifest of a finished deck or creates a staging folder under ppt-output. Each image is then
 * brought into this process, normalised and written to the stage, and package.json describes the
 * XML parts and media to be zipped. The publish action writes the deck and renames the stage to
 * its final folder. Runs share nothing but the files in the workspace, so the actions must come in
 * this order, with a clean-up at the end.
 */
#include "tools/image_pptx_sandbox.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/url.h"
#include "tools/image_normalize.h"
#include "tools/pdf_reader.h"

namespace quelt::tools {
namespace {

// One deadline for the whole assembly, from prepare to publish and including the downloads, not
// for each run.
constexpr std::chrono::seconds kSandboxDeckLimit{360};
constexpr std::chrono::seconds kCleanupLimit{5};

// One action per run; failures name the action and the error's class only, never a source
// address (image addresses may carry signed credentials).
constexpr std::string_view kScript =
    R"PY(import base64, json, os, secrets, shutil, stat, sys, tempfile, urllib.request, zipfile
LIMIT = 33554432
MANIFEST_LIMIT = 1048576
ROOT = os.path.realpath(os.getcwd())
OUT = "ppt-output"
class OutsideWorkspace(Exception):
    pass
class NotRegularFile(Exception):
    pass
class TooLarge(Exception):
    pass
class InvalidStagingPath(Exception):
    pass
def within(full, base):
    return full == base or full.startswith(base + os.sep)
def inside(name):
    full = os.path.realpath(os.path.join(ROOT, name))
    if not within(full, ROOT):
        raise OutsideWorkspace("path outside the workspace")
    return full
def rel(full):
    return os.path.relpath(full, ROOT).replace(os.sep, "/")
def bounded_read(name, limit):
    full = inside(name)
    if full == ROOT or not os.path.lexists(full):
        raise NotRegularFile("image must be a regular file")
    parts = os.path.relpath(full, ROOT).split(os.sep)
    dirfd = os.open(ROOT, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts[:-1]:
            nxt = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dirfd)
            os.close(dirfd)
            dirfd = nxt
        fd = os.open(parts[-1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dirfd)
    finally:
        os.close(dirfd)
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_size > limit:
        os.close(fd)
        raise NotRegularFile("image is not a bounded regular file")
    with os.fdopen(fd, "rb") as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise TooLarge("image exceeds byte limit")
    return data
def finished(deck):
    try:
        manifest = json.loads(bounded_read(os.path.join(deck, "manifest.json"), MANIFEST_LIMIT))
        deck_full = inside(deck)
        if manifest["output_directory"] != rel(deck_full):
            return None
        if manifest["pptx_path"] != manifest["pptx_relative_path"]:
            return None
        slides = manifest["slides"]
        if manifest["slide_count"] != len(slides) or len(slides) <= 0:
            return None
        files = [manifest["pptx_path"]]
        for slide in slides:
            if slide["local_path"] != slide["relative_path"]:
                return None
            files.append(slide["local_path"])
        for name in files:
            full = inside(name)
            info = os.stat(full)
            if not full.startswith(deck_full + os.sep) or not stat.S_ISREG(info.st_mode) or info.st_size <= 0:
                return None
        return manifest
    except Exception:
        return None
def out_dir():
    full = inside(OUT)
    os.makedirs(full, exist_ok=True)
    return full
def prepare(action):
    out_dir()
    manifest = finished(action["output"])
    if manifest is not None:
        print(json.dumps({"cached": manifest}))
        return
    stage = tempfile.mkdtemp(prefix=".assembling-", dir=out_dir())
    os.mkdir(os.path.join(stage, "slides"))
    print(json.dumps({"stage": rel(stage)}))
def read(action):
    data = bounded_read(action["source"], LIMIT)
    fd, path = tempfile.mkstemp(prefix=".reading-", dir=out_dir())
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    print(json.dumps(rel(path)))
def download(action):
    target = inside(action["target"])
    with urllib.request.urlopen(action["source"], timeout=90) as resp:
        data = resp.read(LIMIT + 1)
    if len(data) > LIMIT:
        raise TooLarge("image exceeds the 32 MiB limit")
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
def publish(action):
    stage = inside(action["stage"])
    with open(os.path.join(stage, "package.json"), "rb") as f:
        package = json.load(f)
    with zipfile.ZipFile(os.path.join(stage, "presentation-image.pptx"), "w", zipfile.ZIP_DEFLATED) as z:
        def add(name, data):
            info = zipfile.ZipInfo(name, date_time=(2000, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
        for name in sorted(package["parts"]):
            add(name, base64.b64decode(package["parts"][name]))
        for name in sorted(package["media"]):
            path = os.path.realpath(os.path.join(stage, package["media"][name]))
            if not path.startswith(stage + os.sep):
                raise OutsideWorkspace("media outside the stage")
            with open(path, "rb") as f:
                add(name, f.read())
    manifest = package["manifest"]
    with open(os.path.join(stage, "manifest.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(manifest, ensure_ascii=False))
    os.remove(os.path.join(stage, "package.json"))
    deck = inside(action["output"])
    if os.path.lexists(deck):
        existing = finished(action["output"])
        if existing is not None:
            print(json.dumps(existing))
            return
        os.rename(deck, deck + ".incomplete-" + secrets.token_hex(16))
    os.rename(stage, deck)
    print(json.dumps(manifest))
def cleanup(action):
    target = os.path.join(ROOT, os.path.normpath(action["stage"]))
    name = os.path.basename(target)
    if os.path.dirname(target) != os.path.join(ROOT, OUT) or not (name.startswith(".assembling-") or name.startswith(".reading-")):
        raise InvalidStagingPath("invalid staging path")
    if os.path.islink(target):
        os.unlink(target)
    elif os.path.isdir(target):
        shutil.rmtree(target)
    elif os.path.lexists(target):
        os.remove(target)
ACTIONS = {"prepare": prepare, "read": read, "download": download, "publish": publish, "cleanup": cleanup}
name = "unknown"
try:
    action = json.loads(base64.b64decode(sys.argv[1]))
    name = str(action.get("action"))
    ACTIONS[name](action)
except Exception as exc:
    sys.stderr.write("image PPTX sandbox %s failed (%s)\n" % (name, type(exc).__name__))
    sys.exit(1)
)PY";

using Action = std::map<std::string, std::string>;

// The answer to prepare. The script prints one of the two keys, so the optionals tell a finished
// deck from a new stage.
struct prepareAnswer {
  std::optional<imagePPTXResult> cached;
  std::optional<std::string> stage;
};
// These keys, like those of the package below, are the ones the script uses; a renamed key has to
// change on both sides.
QUELT_JSON_RECORD(prepareAnswer, (cached, "cached"), (stage, "stage"));

// The content of package.json. media maps a zip entry to a path relative to the stage, such as
// "slides/slide-001.png"; parts holds the XML parts in base64, which publish decodes. publish
// stores manifest as manifest.json beside the deck.
struct sandboxPackage {
  imagePPTXResult manifest;
  std::map<std::string, std::string> media;
  std::map<std::string, std::string> parts;
};
QUELT_JSON_RECORD(sandboxPackage, (manifest, "manifest"), (media, "media"), (parts, "parts"));

// A context with the request's values but not its cancellation, for one clean-up run.
void cleanupStage(const Context& ctx, SandboxWorkspace& sandbox, const std::string& stage) {
  // Clean-up is needed above all when the request was cancelled or ran out of time, and a run
  // under that context would stop at once. A failed clean-up is ignored, so it does not replace
  // the caller's own result.
  auto [cctx, cancel] = WithTimeout(WithoutCancel(ctx), kCleanupLimit);
  (void)runImagePPTXSandbox(cctx, sandbox, Action{{"action", "cleanup"}, {"stage", stage}});
  cancel();
}

// Accepts only a direct child of ppt-output with the given prefix. "ppt-output/.reading-ab" passes
// with ".reading-", "ppt-output/.reading-ab/x" does not, and the Clean test refuses other
// spellings such as a doubled slash. The script's clean-up applies a similar test before it
// deletes.
bool stagedIn(const std::string& path, std::string_view prefix) {
  return filepath::Dir(path) == "ppt-output" && filepath::Base(path).starts_with(prefix) &&
         filepath::Clean(path) == path;
}

}  // namespace

std::string_view imagePPTXSandboxScript() { return kScript; }

quelt::Result<std::string> runImagePPTXSandbox(const Context& ctx, SandboxWorkspace& sandbox,
                                               const std::map<std::string, std::string>& action) {
  QUELT_ASSIGN_OR_RETURN(std::string text, json::Marshal(action));
  // The action travels as base64 of its JSON in a single argument, so quotes or line breaks in an
  // image reference do not reach the shell. -I keeps the working directory and the Python
  // environment variables out of the module search, so a json.py in the workspace is not imported;
  // -S skips the site module. The script takes its working directory as the workspace root.
  const std::string command = "python3 -I -S -c " + quoteSandboxArgument(kScript) + " " +
                              quoteSandboxArgument(base64::StdEncoding.EncodeToString(text));
  quelt::Result<SandboxCommandResult> run = sandbox.Exec(ctx, command);
  if (!run.ok()) return Errorf("sandbox image PPTX operation failed: %w", run.err());
  // Exec can succeed while the script fails: the script turns an exception into exit code 1 and a
  // short line on standard error.
  if (run->ExitCode != 0) {
    return Errorf("sandbox image PPTX operation failed: %s",
                  sandboxCommandDetail(run->ExitCode, run->Stdout, run->Stderr));
  }
  // print ends its output with a line break, trimmed here. The download and cleanup actions print
  // nothing and give an empty string.
  return std::string(TrimSpace(run->Stdout));
}

// Reads a workspace image by way of a copy. The script resolves source, requires a regular file
// inside the workspace of at most 32 MiB, and writes its bytes to a ".reading-" file whose path it
// returns; this side reads that copy instead of source.
quelt::Result<std::string> readSandboxImagePPTX(const Context& ctx, SandboxWorkspace& sandbox,
                                                const std::string& source) {
  QUELT_ASSIGN_OR_RETURN(
      std::string out,
      runImagePPTXSandbox(ctx, sandbox, Action{{"action", "read"}, {"source", source}}));
  std::string copy;
  // The output is a JSON string. A path that does not have the staging form is neither read nor
  // handed to clean-up.
  if (json::Unmarshal(out, &copy) || !stagedIn(copy, ".reading-")) {
    return NewError("sandbox returned invalid image staging path");
  }
  quelt::Result<std::string> data = sandbox.ReadFile(ctx, copy);
  // The copy is removed before the result is looked at, so it goes away when the read failed too.
  cleanupStage(ctx, sandbox, copy);
  return data;
}

quelt::Result<imagePPTXResult> assembleSandboxImagePPTX(const Context& ctx,
                                                        SandboxWorkspace& sandbox,
                                                        imagePPTXRequest request) {
  // This also trims the references in place, so it has to run before the loop below uses them.
  QUELT_ASSIGN_OR_RETURN(imagePPTXKey key, imagePPTXOutputKey(request));
  auto [dctx, cancel] = WithTimeout(ctx, kSandboxDeckLimit);
  ScopeExit cancel_deadline{cancel};
  const std::string deck = "ppt-output/" + key.folder;
  QUELT_ASSIGN_OR_RETURN(
      std::string prepared,
      runImagePPTXSandbox(dctx, sandbox, Action{{"action", "prepare"}, {"output", deck}}));
  prepareAnswer answer;
  if (json::Unmarshal(prepared, &answer) || (!answer.cached && !answer.stage)) {
    return NewError("sandbox returned invalid image PPTX preparation");
  }
  // No stage exists in this case, so returning before the clean-up is set up leaves nothing
  // behind.
  if (answer.cached) return *answer.cached;
  const std::string stage = *answer.stage;
  if (!stagedIn(stage, ".assembling-")) return NewError("sandbox returned invalid staging path");
  // Set up only after the path was checked, and runs on each return from here on. After a
  // successful publish the stage has been renamed and there is nothing to delete; if publish found
  // a finished deck instead, this removes the unused stage. It takes ctx, not the deadline's
  // context.
  ScopeExit cleanup{[&] { cleanupStage(ctx, sandbox, stage); }};

  sandboxPackage package;
  imagePPTXResult& result = package.manifest;
  result.Title = key.title;
  result.SlideCount = static_cast<int>(request.ImageURLs.size());
  // The manifest names the final folder although the files are still in the stage, because publish
  // renames the stage as a whole. Local and relative paths must stay equal, or the script's check
  // for a finished deck rejects the manifest.
  result.PPTXPath = deck + "/presentation-image.pptx";
  result.PPTXRelativePath = result.PPTXPath;
  result.OutputDirectory = deck;
  int64_t total = 0;
  for (size_t i = 0; i < request.ImageURLs.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const std::string& ref = request.ImageURLs[i];
    // A placeholder only: each branch below assigns data or returns.
    quelt::Result<std::string> data = NewError("unread");
    if (ref.starts_with("data:")) {
      data = decodeImagePPTXDataURL(ref);
    } else {
      quelt::Result<url::URL> parsed = url::Parse(ref);
      if (!parsed.ok()) return Errorf("invalid image reference for slide %d", index);
      const std::string scheme = AsciiLower(parsed->Scheme);
      // A reference without a scheme is a workspace path and is passed on unchanged.
      if (scheme.empty() || scheme == "file") {
        std::string path = ref;
        if (scheme == "file") {
          if (!parsed->Host.empty() && parsed->Host != "localhost") {
            return NewError("image file URL must refer to the current workspace");
          }
          path = parsed->Path;
        }
        data = readSandboxImagePPTX(dctx, sandbox, path);
      } else if (scheme == "http" || scheme == "https") {
        // The script refuses to overwrite an existing file here, so the name carries the slide's
        // index, as in download-002.
        const std::string target = Sprintf("%s/download-%03d", stage, index);
        quelt::Result<std::string> got = runImagePPTXSandbox(
            dctx, sandbox, Action{{"action", "download"}, {"source", ref}, {"target", target}});
        if (got.ok()) {
          data = sandbox.ReadFile(dctx, target);
          if (data.ok()) {
            // The stage becomes the deck folder, so a download left in it would be published with
            // the deck. A failed removal therefore fails the slide.
            if (Error err = sandbox.Remove(dctx, target)) data = err;
          }
        } else {
          data = got.err();
        }
      } else {
        return Errorf("unsupported image scheme %q", parsed->Scheme);
      }
    }
    if (!data.ok()) return Errorf("read sandbox slide %d: %w", index, data.err());
    // Applies to each kind of source, data URLs included. The script has the same limit as its own
    // number, 33554432, so a change has to be made in both.
    if (static_cast<int64_t>(data->size()) > kImagePPTXImageLimit) {
      return NewError("image exceeds the 32 MiB limit");
    }
    // Counts the source bytes, before normalisation. Sixteen images of exactly 32 MiB reach 512
    // MiB and still pass; one more byte fails.
    total += static_cast<int64_t>(data->size());
    if (total > kImagePPTXDeckLimit) {
      return NewError("slide images exceed the 512 MiB deck limit");
    }
    quelt::Result<NormalizedImage> image = normalizeImagePPTXData(*data);
    if (!image.ok()) return Errorf("decode slide %d: %w", index, image.err());
    const std::string name = Sprintf("slide-%03d.%s", index, image->ext);
    if (Error err = sandbox.WriteFile(dctx, stage + "/slides/" + name, image->data)) return err;
    imagePPTXSlide slide;
    slide.Index = index;
    slide.LocalPath = deck + "/slides/" + name;
    slide.RelativePath = slide.LocalPath;
    slide.Width = image->width;
    slide.Height = image->height;
    slide.MediaType = image->mediaType;
    // The hash covers the normalised bytes written to the stage, not the source image.
    slide.SHA256 = Sha256Hex(image->data);
    result.Slides.push_back(std::move(slide));
    package.media[Sprintf("ppt/media/image%d.%s", index, image->ext)] = "slides/" + name;
  }
  // Runs after the loop because the parts depend on the number of slides and on each image's
  // extension. The media names recorded above must equal the targets these parts contain.
  for (const auto& [name, data] : imagePPTXParts(key.title, result.Slides)) {
    package.parts[name] = base64::StdEncoding.EncodeToString(data);
  }
  QUELT_ASSIGN_OR_RETURN(std::string text, json::Marshal(package));
  // publish reads this file from the stage and deletes it before the rename, so it does not end up
  // in the deck folder.
  if (Error err = sandbox.WriteFile(dctx, stage + "/package.json", text)) return err;
  // If a finished deck has appeared under the same name meanwhile, publish keeps it and prints its
  // manifest. An unfinished folder there is renamed with an ".incomplete-" suffix and the stage
  // takes its place.
  QUELT_ASSIGN_OR_RETURN(
      std::string published,
      runImagePPTXSandbox(dctx, sandbox,
                          Action{{"action", "publish"}, {"stage", stage}, {"output", deck}}));
  // The printed manifest is returned rather than the one built here, since it may describe the
  // deck that was already there.
  imagePPTXResult manifest;
  if (json::Unmarshal(published, &manifest)) {
    return NewError("sandbox returned invalid published image PPTX manifest");
  }
  return manifest;
}

}  // namespace quelt::tools
