/*
 * Assembles slide images into a presentation inside a workspace and returns chosen slides as image
 * input. The handler checks the request, builds the deck or reuses a cached one, then attaches
 * pages for review. The folder name is derived from the title and the ordered references, so a
 * repeated request finds the same deck. Assembly fills a temporary folder beside the final one and
 * publishes it with a rename. Downloads run in parallel and share a slot channel, a byte total and
 * a failure list. A sandbox in the context replaces both the assembly and the file reads of the
 * review.
 */
#include "tools/image_pptx.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/chan.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"
#include "tools/context_values.h"
#include "tools/image_normalize.h"
#include "tools/image_pptx_sandbox.h"
#include "tools/project_directories.h"
#include "tools/registry.h"
#include "tools/remote_image.h"
#include "tools/tool_arguments.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// Part of the hashed key when the title is blank, so changing it makes existing untitled decks
// unreachable as cached ones.
constexpr std::string_view kDefaultTitle = "图片版演示文稿";
// Capacity of the slot channel in assembleImagePPTX: at most this many slides are loaded,
// normalised and written at once, which also limits how many images sit in memory.
constexpr int kFetchSlots = 4;
// Timeout option of the HTTP client; data URLs and local files do not go through that client.
constexpr std::chrono::seconds kFetchLimit{90};

constexpr std::string_view kDescription =
    "Download ordered slide images into the current workspace and assemble a 16:9 image-only "
    "PPTX. Automatically returns the actual slide images as image input, including cached decks. "
    "By default attaches the first 8 pages within a 24 MiB image budget. To receive remaining "
    "pages, repeat the same img_urls and title with review_pages (up to 8 one-based page "
    "numbers); cached assembly makes no image-generation requests. This does not make the slides "
    "editable.";
// The count limits are written out here and checked again in code against constants, so a changed
// limit has to be changed in both places.
constexpr std::string_view kSchema =
    R"({"additionalProperties":false,"properties":{"img_urls":{"description":"Ordered HTTP(S), data, or current-workspace image references.","items":{"minLength":1,"type":"string"},"maxItems":60,"minItems":1,"type":"array"},"review_pages":{"description":"Optional one-based pages to attach for review. Reuse the complete ordered img_urls and title; this changes only the review batch, not the deck.","items":{"minimum":1,"type":"integer"},"maxItems":8,"minItems":1,"type":"array","uniqueItems":true},"title":{"description":"Presentation title and output-folder label.","type":"string"}},"required":["img_urls"],"type":"object"})";

// The input of the folder hash. A change to its fields, their JSON names or their order gives
// existing decks new folder names, and they are then assembled again. The review pages are left
// out so that another batch finds the same deck.
struct deckKeyText {
  std::string title;
  std::vector<std::string> urls;
};
QUELT_JSON_RECORD(deckKeyText, (title, "title"), (urls, "urls"));

TypedResult typedFail(Error err) { return {Result{}, std::move(err)}; }

// Characters kept out of a folder name. The slash matters most: a title such as "a/b" would
// otherwise become two path levels.
bool unsafeNameChar(char32_t r) {
  return r < 0x20 || r == '"' || r == '<' || r == '>' || r == ':' || r == '/' || r == '\\' ||
         r == '|' || r == '?' || r == '*';
}

// Reads at most limit + 1 bytes of an open file.
quelt::Result<std::string> readBounded(File& f, int64_t limit) {
  std::string data;
  std::string buf(1 << 20, '\0');
  // The extra byte lets a caller tell a file of exactly limit bytes from a longer one. With a
  // limit of 10, the loop asks for one more byte after 10: end of file leaves 10, while a longer
  // file gives 11 and the caller refuses it.
  while (static_cast<int64_t>(data.size()) <= limit) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(buf.size(), limit + 1 - static_cast<int64_t>(data.size())));
    quelt::Result<size_t> n = f.Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    data.append(buf.data(), *n);
  }
  return data;
}

// Resolves symbolic links and fails for a path that does not exist. The review depends on this,
// since pathWithinWorkspace compares names only.
quelt::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return PathErr("realpath", path, errno);
  return std::string(buf);
}

// Gives an empty string instead of an error when no relative path can be formed.
std::string relativeTo(const std::string& base, const std::string& target) {
  quelt::Result<std::string> rel = filepath::Rel(base, target);
  return rel.ok() ? *rel : std::string();
}

// Pages 1 and 3 give "[1 3]", and an empty list gives "[]".
std::string pageList(const std::vector<int>& pages) {
  std::string out = "[";
  for (size_t i = 0; i < pages.size(); ++i) out += (i > 0 ? " " : "") + std::to_string(pages[i]);
  return out + "]";
}

provider::ContentPart textPart(std::string text) {
  provider::ContentPart p;
  p.Type = "text";
  p.Text = std::move(text);
  return p;
}

// Moves an unfinished deck folder aside under its own name, ".incomplete-" and the time, adding
// "-2", "-3" ... only when that name is taken; never replaces anything.
Error preserveIncomplete(const std::string& deck) {
  const std::string stamp = Time::Now().UTC().Format("20060102T150405");
  // RENAME_NOREPLACE makes the test for a taken name and the move a single step, so a folder
  // created in between is not overwritten. Only a taken name leads to the next number; other
  // errors return, or the loop would not end.
  for (int n = 1;; ++n) {
    const std::string target =
        filepath::Join(filepath::Dir(deck), preservedImagePPTXName(filepath::Base(deck), stamp, n));
    if (::renameat2(AT_FDCWD, deck.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    // Saved at once, because later calls may change errno.
    const int err = errno;
    if (err != EEXIST && err != ENOTEMPTY) {
      return MakeError<LinkError>("rename", deck, target, ErrnoErr(err));
    }
  }
}

}  // namespace

// Folder "d" with stamp "s" gives "d.incomplete-s" for n = 1 and "d.incomplete-s-2" for n = 2.
std::string preservedImagePPTXName(const std::string& folder, const std::string& stamp, int n) {
  std::string name = folder + ".incomplete-" + stamp;
  if (n > 1) name += "-" + std::to_string(n);
  return name;
}

// An absent list is valid and means the default batch, while an empty one is an error. This has to
// run before imagePPTXReviewResult, which uses page - 1 as an index without checking it.
Error validateImagePPTXReviewPages(const imagePPTXRequest& request) {
  if (!request.ReviewPages) return {};
  const std::vector<int>& pages = *request.ReviewPages;
  if (pages.empty()) {
    return NewError("assemble_image_pptx: review_pages must not be empty when supplied");
  }
  if (static_cast<int>(pages.size()) > kImagePPTXMaxReviewPages) {
    return Errorf("assemble_image_pptx: review_pages accepts at most %d pages",
                  kImagePPTXMaxReviewPages);
  }
  const int count = static_cast<int>(request.ImageURLs.size());
  std::set<int> seen;
  for (int page : pages) {
    // The range is tested first, so only valid pages enter the set. With three images, 1 and 3
    // pass, 0 and 4 are out of range, and a second 2 fails at the insert.
    if (page < 1 || page > count || !seen.insert(page).second) {
      return Errorf(
          "assemble_image_pptx: review_pages must contain distinct page numbers between 1 and %d",
          count);
    }
  }
  return {};
}

// Turns a title into a folder label: a run of refused characters becomes one dash, then dots,
// dashes and spaces are stripped from both ends. "a/:b" gives "a-b", and ".." leaves nothing and
// becomes "image-deck".
std::string safeImagePPTXName(std::string_view text) {
  std::string replaced;
  bool in_run = false;
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::DecodeRune(text, pos);
    // An invalid byte decodes as kRuneError with size 1; it is copied unchanged and ends a run. A
    // genuine U+FFFD is longer and takes the ordinary test.
    const bool unsafe = d.rune != utf8::kRuneError || d.size != 1 ? unsafeNameChar(d.rune) : false;
    if (unsafe) {
      if (!in_run) replaced += '-';
      in_run = true;
    } else {
      replaced.append(text.substr(pos, d.size));
      in_run = false;
    }
    pos += d.size;
  }
  std::string_view label = TrimSpace(replaced);
  while (!label.empty() && (label.front() == '.' || label.front() == '-' || label.front() == ' ')) {
    label.remove_prefix(1);
  }
  while (!label.empty() && (label.back() == '.' || label.back() == '-' || label.back() == ' ')) {
    label.remove_suffix(1);
  }
  if (label.empty()) return "image-deck";
  size_t end = 0;
  // Counts code points rather than bytes, so the cut does not fall inside a character; 48
  // characters of three bytes each keep 144 bytes.
  for (int n = 0; n < 48 && end < label.size(); ++n) end += utf8::DecodeRune(label, end).size;
  return std::string(label.substr(0, end));
}

// Also trims the references in the caller's request, so the hash and the later loading work on the
// same text.
quelt::Result<imagePPTXKey> imagePPTXOutputKey(imagePPTXRequest& request) {
  const int count = static_cast<int>(request.ImageURLs.size());
  if (count < 1 || count > kImagePPTXMaxImages) {
    return Errorf("assemble_image_pptx: img_urls must contain between 1 and %d images",
                  kImagePPTXMaxImages);
  }
  // The index in this message counts from 0, while the slide numbers in later messages count from
  // 1.
  for (int i = 0; i < count; ++i) {
    request.ImageURLs[i] = std::string(TrimSpace(request.ImageURLs[i]));
    if (request.ImageURLs[i].empty())
      return Errorf("assemble_image_pptx: img_urls[%d] is empty", i);
  }
  imagePPTXKey key;
  key.title = std::string(TrimSpace(request.Title));
  if (key.title.empty()) key.title = std::string(kDefaultTitle);
  // JSON keeps the borders between values: the references "a", "b" and the single reference "ab"
  // would look alike if merely joined.
  QUELT_ASSIGN_OR_RETURN(std::string text,
                         json::Marshal(deckKeyText{key.title, request.ImageURLs}));
  // The hash covers the full title, so two titles cut to the same label still get separate
  // folders. Reordering the references changes it too.
  key.folder = safeImagePPTXName(key.title) + "-" + Sha256Hex(text).substr(0, 12);
  return key;
}

// Accepts ";base64" anywhere before the first comma and ignores the declared media type; the
// format is judged later from the decoded bytes, and the limit applies to those as well.
quelt::Result<std::string> decodeImagePPTXDataURL(std::string_view ref) {
  const size_t comma = ref.find(',');
  if (comma == std::string_view::npos ||
      ref.substr(0, comma).find(";base64") == std::string::npos) {
    return NewError("only base64 data image URLs are supported");
  }
  quelt::Result<std::string> data = base64::StdEncoding.DecodeString(ref.substr(comma + 1));
  if (!data.ok()) return Errorf("decode data URL: %w", data.err());
  if (static_cast<int64_t>(data->size()) > kImagePPTXImageLimit) {
    return NewError("image exceeds the 32 MiB limit");
  }
  return std::move(*data);
}

// Returns the raw bytes of one reference, tried as a data URL, then as HTTP(S), then as a local
// path. Each route stops at the same size limit, and the image format is not looked at here.
quelt::Result<std::string> loadImagePPTXSource(const Context& ctx, net::HTTPClient& client,
                                               const std::string& workspace,
                                               const std::string& ref) {
  if (ref.starts_with("data:")) return decodeImagePPTXDataURL(ref);
  quelt::Result<url::URL> parsed = url::Parse(ref);
  // A reference that does not parse gets an empty scheme, the same as a plain path, and is
  // therefore tried as a file name.
  const std::string scheme = parsed.ok() ? AsciiLower(parsed->Scheme) : std::string();
  if (scheme == "http" || scheme == "https") {
    net::HTTPRequest req;
    req.method = "GET";
    req.url = ref;
    QUELT_ASSIGN_OR_RETURN(std::unique_ptr<net::HTTPResponse> resp, client.Do(ctx, std::move(req)));
    if (resp->status < 200 || resp->status > 299) return Errorf("HTTP %d", resp->status);
    std::string data;
    std::string buf(64 << 10, '\0');
    // The same bound as in readBounded, applied to the bytes received, so it holds whatever length
    // the server declares.
    while (static_cast<int64_t>(data.size()) <= kImagePPTXImageLimit) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(
          buf.size(), kImagePPTXImageLimit + 1 - static_cast<int64_t>(data.size())));
      quelt::Result<size_t> n = resp->Read(ctx, std::span<char>(buf.data(), want));
      if (!n.ok()) {
        if (Is(n.err(), ErrEOF)) break;
        return n.err();
      }
      data.append(buf.data(), *n);
    }
    resp->Close();
    if (static_cast<int64_t>(data.size()) > kImagePPTXImageLimit) {
      return NewError("image exceeds the 32 MiB limit");
    }
    return data;
  }
  std::string path = ref;
  if (parsed.ok() && !scheme.empty()) {
    if (scheme != "file") return Errorf("unsupported image scheme %q", parsed->Scheme);
    path = parsed->Path;
  }
  // A relative reference such as "img/a.png" is taken from the workspace, not from the process's
  // current directory.
  if (!path.starts_with("/")) path = filepath::Join(workspace, path);
  QUELT_ASSIGN_OR_RETURN(path, filepath::Abs(path));
  // Has to precede the open, so that a path outside the permitted folders is not touched.
  if (!PathWithinProject(ctx, workspace, path)) {
    return NewError("local image must be inside the current workspace or a project folder");
  }
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang the task.
  QUELT_ASSIGN_OR_RETURN(File f, File::Open(path, O_RDONLY | O_NONBLOCK));
  QUELT_ASSIGN_OR_RETURN(std::string data, readBounded(f, kImagePPTXImageLimit));
  if (static_cast<int64_t>(data.size()) > kImagePPTXImageLimit) {
    return NewError("image exceeds the 32 MiB limit");
  }
  return data;
}

// Answers whether a folder holds a finished deck. A missing or malformed manifest, a wrong count,
// or a listed file that is absent or empty all give nullopt, which makes the caller assemble
// again. File contents are not compared here; the review checks the hashes of the slides it
// attaches.
std::optional<imagePPTXResult> readImagePPTXManifest(const std::string& path) {
  quelt::Result<std::string> text = ReadFile(path);
  if (!text.ok()) return std::nullopt;
  imagePPTXResult result;
  if (json::Unmarshal(*text, &result)) return std::nullopt;
  if (result.SlideCount <= 0 || result.SlideCount != static_cast<int>(result.Slides.size())) {
    return std::nullopt;
  }
  auto present = [](const std::string& p) {
    quelt::Result<FileInfo> info = Stat(p);
    return info.ok() && !info->IsDir() && info->size > 0;
  };
  if (!present(result.PPTXPath)) return std::nullopt;
  for (const imagePPTXSlide& s : result.Slides) {
    if (!present(s.LocalPath)) return std::nullopt;
  }
  return result;
}

// Compares path text only, so both paths should be resolved beforehand. For "/w", the path "/w/a"
// is inside and "/x" gives "../x" and is outside; "/w/..a" is inside, because the test looks for
// "../" and not just two dots.
bool pathWithinWorkspace(const std::string& workspace, const std::string& path) {
  quelt::Result<std::string> rel = filepath::Rel(workspace, path);
  if (!rel.ok()) return false;
  return *rel != ".." && !rel->starts_with("../");
}

// Returns the cached deck or builds it in steps: stage folder, slides, presentation, manifest,
// rename. The request is taken by value, so the trimming done for the key does not reach the
// caller.
quelt::Result<imagePPTXResult> assembleImagePPTX(const Context& ctx,
                                                 const std::string& workspace_in,
                                                 imagePPTXRequest request) {
  const std::string trimmed(TrimSpace(workspace_in));
  if (trimmed.empty()) return NewError("assemble_image_pptx: current session has no workspace");
  quelt::Result<std::string> workspace = filepath::Abs(trimmed);
  if (!workspace.ok()) return Errorf("assemble_image_pptx: resolve workspace: %w", workspace.err());
  if (quelt::Result<FileInfo> info = Stat(*workspace); !info.ok() || !info->IsDir()) {
    return Errorf("assemble_image_pptx: workspace does not exist: %s", *workspace);
  }
  QUELT_ASSIGN_OR_RETURN(imagePPTXKey key, imagePPTXOutputKey(request));
  const std::string parent = filepath::Join(*workspace, "ppt-output");
  const std::string deck = filepath::Join(parent, key.folder);
  // A usable manifest ends the work before anything is downloaded or written.
  if (std::optional<imagePPTXResult> cached =
          readImagePPTXManifest(filepath::Join(deck, "manifest.json"))) {
    return *cached;
  }
  if (Error err = MkdirAll(parent, 0755)) {
    return Errorf("assemble_image_pptx: create output parent: %w", err);
  }
  // The stage lies in the same parent as the deck, which keeps the final rename within one
  // directory.
  quelt::Result<std::string> stage = MkdirTemp(parent, ".assembling-" + key.folder + "-*");
  if (!stage.ok())
    return Errorf("assemble_image_pptx: create temporary directory: %w", stage.err());
  bool published = false;
  // From here on each early return removes the stage, until published is set.
  ScopeExit remove_stage{[&] {
    if (!published) RemoveAll(*stage).IgnoreError();
  }};
  if (Error err = Mkdir(filepath::Join(*stage, "slides"), 0755)) {
    return Errorf("assemble_image_pptx: create slides directory: %w", err);
  }

  const size_t n = request.ImageURLs.size();
  // Sized before the tasks start and not resized while they run. Each task writes only its own
  // element, so no lock is needed and the slides keep the request's order whichever download ends
  // first.
  std::vector<imagePPTXSlide> slides(n);
  net::ClientOptions options = RemoteImageClientOptions(CurrentRemoteImageNetwork());
  options.timeout = kFetchLimit;
  std::shared_ptr<net::HTTPClient> client = net::NewHTTPClient(options);
  // A child context, so one failed slide stops the others while ctx itself still shows only the
  // caller's own cancellation.
  auto [tasks_ctx, cancel_tasks] = WithCancel(ctx);
  ScopeExit cancel_all{cancel_tasks};
  Chan<int> slots(kFetchSlots);
  std::atomic<int64_t> total{0};
  std::mutex failures_mu;
  std::vector<Error> failures;
  const CancelFunc cancel = cancel_tasks;
  const Context task_ctx = tasks_ctx;
  const std::string stage_dir = *stage;
  const std::string root = *workspace;
  {
    TaskGroup group;
    for (size_t i = 0; i < n; ++i) {
      group.Go([&, i] {
        if (slots.Send(task_ctx, 1)) return;  // cancelled while waiting for a slot
        // Set up only after Send succeeded; otherwise a task cancelled while waiting would take
        // back a slot held by another.
        ScopeExit give_back{[&slots] { slots.TryRecv(); }};
        const int index = static_cast<int>(i) + 1;
        // The failure is stored before the cancel, so errors that the cancel causes in other tasks
        // come later in the list and front() remains the cause.
        auto report = [&](Error err) {
          {
            std::lock_guard lock(failures_mu);
            failures.push_back(std::move(err));
          }
          cancel();
        };
        quelt::Result<std::string> data =
            loadImagePPTXSource(task_ctx, *client, root, request.ImageURLs[i]);
        if (!data.ok()) return report(Errorf("download slide %d: %w", index, data.err()));
        // fetch_add returns the old total, so the size is added again to get the new one: 500 MiB
        // before and 20 MiB now give 520, over the limit of 512. The bytes counted are those
        // loaded, before normalisation.
        if (total.fetch_add(static_cast<int64_t>(data->size())) +
                static_cast<int64_t>(data->size()) >
            kImagePPTXDeckLimit) {
          return report(NewError("slide images exceed the 512 MiB deck limit"));
        }
        quelt::Result<NormalizedImage> image = normalizeImagePPTXData(*data);
        if (!image.ok()) return report(Errorf("decode slide %d: %w", index, image.err()));
        // The number is padded to three digits, so slide 7 becomes "slide-007.png" and names sort
        // in page order.
        const std::string name = Sprintf("slide-%03d.%s", index, image->ext);
        const std::string staged = filepath::Join(stage_dir, "slides", name);
        if (Error err = WriteFile(staged, image->data, 0644)) {
          return report(Errorf("write slide %d: %w", index, err));
        }
        imagePPTXSlide& slide = slides[i];
        slide.Index = index;
        // Names the file's place after publishing, where nothing exists yet; zipPath holds the
        // staged copy for use until then.
        slide.LocalPath = filepath::Join(deck, "slides", name);
        slide.RelativePath = relativeTo(root, slide.LocalPath);
        slide.Width = image->width;
        slide.Height = image->height;
        slide.MediaType = image->mediaType;
        // Taken over the bytes as saved, not as downloaded, because the review hashes the saved
        // file.
        slide.SHA256 = Sha256Hex(image->data);
        slide.zipPath = staged;
      });
    }
    // The tasks refer to local variables, so they have to end before the slides and failures are
    // read, which is also why no lock is taken below.
    group.Wait();
  }
  if (!failures.empty()) return Errorf("assemble_image_pptx: %w", failures.front());
  // Needed besides the failure list: a task cancelled while waiting for a slot reports nothing, so
  // the list can be empty although slides are missing.
  if (Error err = ctx.Err()) return Errorf("assemble_image_pptx: %w", err);

  const std::string pptx = filepath::Join(*stage, "presentation-image.pptx");
  if (Error err = writeImagePPTX(pptx, key.title, slides)) {
    return Errorf("assemble_image_pptx: create PPTX: %w", err);
  }
  imagePPTXResult result;
  result.Title = key.title;
  result.SlideCount = static_cast<int>(n);
  result.PPTXPath = filepath::Join(deck, "presentation-image.pptx");
  result.PPTXRelativePath = relativeTo(root, result.PPTXPath);
  result.OutputDirectory = deck;
  result.Slides = std::move(slides);
  // The staged paths stop existing with the rename, so they are cleared before the result is
  // returned.
  for (imagePPTXSlide& s : result.Slides) s.zipPath.clear();
  quelt::Result<std::string> manifest = json::MarshalIndent(result, "", "  ");
  if (!manifest.ok()) return Errorf("assemble_image_pptx: write manifest: %w", manifest.err());
  // Written inside the stage as the last file, so it appears under the final name together with
  // the files it lists.
  if (Error err = WriteFile(filepath::Join(*stage, "manifest.json"), *manifest + "\n", 0644)) {
    return Errorf("assemble_image_pptx: write manifest: %w", err);
  }

  // Lstat also sees a dangling symbolic link. Whatever lies here had no usable manifest at the
  // start, and it is moved aside because a rename onto a folder with contents fails.
  if (quelt::Result<FileInfo> info = Lstat(deck); info.ok()) {
    if (Error err = preserveIncomplete(deck)) {
      return Errorf("assemble_image_pptx: preserve incomplete output: %w", err);
    }
  } else if (!Is(info.err(), ErrNotExist)) {
    return Errorf("assemble_image_pptx: inspect output: %w", info.err());
  }
  // Another run may publish the same deck after the check above. The rename then fails, that run's
  // manifest is returned instead, and this stage is removed because published is still false.
  if (Error err = Rename(*stage, deck)) {
    if (std::optional<imagePPTXResult> other =
            readImagePPTXManifest(filepath::Join(deck, "manifest.json"))) {
      return *other;
    }
    return Errorf("assemble_image_pptx: publish output: %w", err);
  }
  published = true;
  return result;
}

// Builds the answer in a fixed order: the result as JSON, a label and an image for each attached
// page, then a summary. An unreadable or changed page fails the whole call; only the byte budget
// leaves pages out quietly enough to continue.
TypedResult imagePPTXReviewResult(const Context& ctx, const std::string& workspace,
                                  const imagePPTXRequest& request, const imagePPTXResult& result) {
  // Page numbers were checked against the request, so equal counts are what keep page - 1 within
  // both the slides and the references.
  if (result.SlideCount != static_cast<int>(request.ImageURLs.size()) ||
      result.SlideCount != static_cast<int>(result.Slides.size())) {
    return typedFail(
        NewError("assemble_image_pptx: cached manifest does not match the requested page count"));
  }
  quelt::Result<std::string> text = json::Marshal(result);
  if (!text.ok()) return typedFail(Errorf("assemble_image_pptx: encode result: %w", text.err()));
  Result out;
  out.Text = *text;
  out.ContentParts.push_back(textPart(*text));
  std::vector<int> pages;
  if (request.ReviewPages) {
    pages = *request.ReviewPages;
  } else {
    // A deck of three slides gives pages 1, 2 and 3; a longer one stops at the batch limit.
    for (int p = 1; p <= std::min(result.SlideCount, kImagePPTXMaxReviewPages); ++p) {
      pages.push_back(p);
    }
  }
  std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx);
  std::string root;
  // The root is resolved like the slide paths below; if the workspace were reached through a link,
  // comparing an unresolved root would reject its own slides.
  if (!sandbox) {
    quelt::Result<std::string> abs = filepath::Abs(workspace);
    quelt::Result<std::string> real = abs.ok() ? realPath(*abs) : abs;
    if (!real.ok()) {
      return typedFail(Errorf("assemble_image_pptx: resolve review workspace: %w", real.err()));
    }
    root = *real;
  }
  std::vector<int> attached;
  std::vector<int> omitted;
  int64_t attached_bytes = 0;
  for (int page : pages) {
    if (Error err = ctx.Err()) return typedFail(err);
    const imagePPTXSlide& slide = result.Slides[page - 1];
    quelt::Result<std::string> data = NewError("unread");
    if (sandbox) {
      data = readSandboxImagePPTX(ctx, *sandbox, slide.RelativePath);
    } else {
      quelt::Result<std::string> real = realPath(slide.LocalPath);
      // The link-free path is both checked and opened, so a slide that links out of the workspace
      // is refused.
      if (!real.ok() || !pathWithinWorkspace(root, *real)) {
        return typedFail(Errorf(
            "assemble_image_pptx: review page %d is unavailable inside the current workspace",
            page));
      }
      quelt::Result<File> f = File::Open(*real, O_RDONLY | O_NONBLOCK);
      if (!f.ok()) {
        return typedFail(Errorf("assemble_image_pptx: read review page %d: %w", page, f.err()));
      }
      data = readBounded(*f, kImagePPTXImageLimit);
    }
    if (!data.ok() || static_cast<int64_t>(data->size()) > kImagePPTXImageLimit) {
      return typedFail(
          Errorf("assemble_image_pptx: cannot read bounded review image for page %d", page));
    }
    // Catches a slide edited after assembly, which the cache check lets through, for sandbox and
    // local reads alike.
    if (Sha256Hex(*data) != slide.SHA256) {
      return typedFail(Errorf(
          "assemble_image_pptx: review image for page %d changed since assembly; reassemble from "
          "the intended source images",
          page));
    }
    // Skips the page and goes on, since a later one may still fit. With a budget of 24 MiB, pages
    // of 20, 10 and 3 MiB attach the first and third. The count is of raw bytes; base64 makes the
    // text about a third longer.
    if (attached_bytes + static_cast<int64_t>(data->size()) > kImagePPTXReviewBudget) {
      omitted.push_back(page);
      continue;
    }
    std::string label = Sprintf(
        "Slide %d of %d, deck %q, source %s, SHA256 %s. Attached bytes are the saved slide image.",
        page, result.SlideCount, result.Title, slide.RelativePath, slide.SHA256);
    const std::string& ref = request.ImageURLs[page - 1];
    if (isHTTPImageURL(ref)) label += " Original image URL for understand_image fallback: " + ref;
    out.ContentParts.push_back(textPart(std::move(label)));
    provider::ContentPart image;
    image.Type = "image_url";
    image.ImageURL = provider::ImageURL{
        "data:" + slide.MediaType + ";base64," + base64::StdEncoding.EncodeToString(*data), "high"};
    out.ContentParts.push_back(std::move(image));
    attached_bytes += static_cast<int64_t>(data->size());
    attached.push_back(page);
  }
  out.ContentParts.push_back(textPart(Sprintf(
      "Slide images attached for pages %s of %d. Pages omitted from this batch by the byte "
      "budget: %s. Pages not attached have not been sent as image input. For additional pages, "
      "repeat assemble_image_pptx with the same complete img_urls/title and review_pages; "
      "smaller batches may fit the byte budget. Assembly makes no image-generation requests.",
      pageList(attached), result.SlideCount, pageList(omitted))));
  return {std::move(out), Error()};
}

// Page numbers are checked before assembly, so a bad batch costs no downloads.
TypedResult imagePPTXHandler(const Context& ctx, const ToolArguments& args) {
  imagePPTXRequest request;
  json::DecodeOptions strict;
  // A misspelt field then gives an error instead of quietly selecting the default batch.
  strict.disallow_unknown_fields = true;
  if (Error err = json::Unmarshal(args.Raw(), &request, strict)) {
    return typedFail(Errorf("assemble_image_pptx: decode request: %w", err));
  }
  if (Error err = validateImagePPTXReviewPages(request)) return typedFail(err);
  // A missing workspace becomes an empty string, which assembleImagePPTX reports as an error; the
  // sandbox route does not use it.
  const std::string workspace = SessionWorkspaceFromContext(ctx).value_or("");
  quelt::Result<imagePPTXResult> result = NewError("unassembled");
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    result = assembleSandboxImagePPTX(ctx, *sandbox, request);
  } else {
    result = assembleImagePPTX(ctx, workspace, request);
  }
  if (!result.ok()) return typedFail(result.err());
  // The review sees the trimmed references, as the deck key did.
  for (std::string& ref : request.ImageURLs) ref = std::string(TrimSpace(ref));
  return imagePPTXReviewResult(ctx, workspace, request, *result);
}

// The name registered here also prefixes the error messages and appears in the review summary as
// the tool to call again, so a rename has to cover them all.
void RegisterImagePPTX(Registry& registry) {
  registry.Module(WorkspaceModule)
      .RegisterAutoApprovedDeferred("assemble_image_pptx", std::string(kDescription),
                                    json::RawMessage(std::string(kSchema)),
                                    AdaptTypedTool(imagePPTXHandler), "presentation-output");
}

}  // namespace quelt::tools
