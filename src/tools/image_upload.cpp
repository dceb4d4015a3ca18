/*
 * Turns image references into HTTP(S) URLs that a remote service can fetch. A reference is first
 * classified: web URLs pass through, while local and sandbox paths are read, checked for size and
 * type, and uploaded. An upload takes two requests: a POST with the account token asks for an
 * upload address, then a PUT sends the bytes there, and the public URL is returned. The account
 * and the sandbox both come from the context, so callers must put them there first. No state is
 * kept here between calls.
 */
#include "tools/image_upload.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/response_writer.h"
#include "tools/context_values.h"
#include "tools/registry.h"
#include "tools/research_client.h"
#include "tools/research_errors.h"

namespace quelt::tools {

QUELT_JSON_RECORD(vuverurureUploadURLResponse, (success, "success"), (upload_url, "upload_url"),
                  (put_url, "put_url"), (url, "url"), (image_url, "image_url"),
                  (public_url, "public_url"), (file_url, "file_url"),
                  (download_url, "download_url"), (object_url, "object_url"),
                  (object_key, "object_key"), (template_id, "template_id"),
                  (image_path, "image_path"), (bucket, "bucket"), (expired, "expired"),
                  (message, "message"), (ErrMsg, "ErrMsg"));

namespace {

// Bounds how much of a failed upload's answer is read, as it serves only for the log and the error
// message.
constexpr int64_t kFailedUploadBodyBytes = 1024;

// Some answers wrap the URL fields in an inner object. Each is optional, so an absent object can
// be told from one that is present but has no URL.
struct uploadURLNested {
  std::optional<vuverurureUploadURLResponse> upload, file, asset, data, result;
};
QUELT_JSON_RECORD(uploadURLNested, (upload, "upload"), (file, "file"), (asset, "asset"),
                  (data, "data"), (result, "result"));

// code keeps its 0 when the answer has no such field, which later means that the whole body is the
// payload. data stays raw JSON so that it can be parsed afterwards in the same way as a bare body.
struct uploadEnvelope {
  int64_t code = 0;
  std::string message;
  json::RawMessage data;
};
QUELT_JSON_RECORD(uploadEnvelope, (code, "code"), (message, "message"), (data, "data"));

bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The order of the arguments is the order of preference, and the text returned is trimmed.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view trimmed = TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Shortens UTF-8 text without splitting a character: while the byte at the cut is a continuation
// byte, the cut moves back. With n = 200 and a three-byte character at bytes 199 to 201, the cut
// ends at 199. The dots come on top of n.
std::string cutAtCharacter(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// The last element of a path, for the upload name.
std::string lastElement(std::string_view path) {
  // A path ending in a slash gives an empty name.
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The three names have separate uses: path appears in messages as the caller wrote it, mime_path
// supplies the extension when the bytes do not tell the type, and name goes to the upload.
quelt::Result<std::string> checkAndUpload(const Context& ctx, std::string_view label,
                                          std::string_view path, std::string_view mime_path,
                                          std::string_view data, std::string_view name) {
  // Needed even after the check of the file's size on disk: sandbox data arrives without one, and
  // a local file can grow between that check and the read.
  if (static_cast<int64_t>(data.size()) > kMaxUploadImageBytes) {
    return invalidVuverurureInput("%s %q is too large (%d bytes, max %d)", label, path, data.size(),
                                  kMaxUploadImageBytes);
  }
  std::string mime = imageDataMIMEType(mime_path, data);
  if (mime.empty()) return invalidVuverurureInput("%s %q has unsupported image type", label, path);
  return uploadVuverurureAsset(ctx, name, mime, data);
}

}  // namespace

// Tells whether an answer has a URL in any of its fields. object_key, template_id and image_path
// do not count, so an object with only those is passed over by the parser below.
bool vuverurureUploadURLResponse::hasURL() const {
  for (const std::string* s : {&upload_url, &put_url, &url, &image_url, &public_url, &file_url,
                               &download_url, &object_url}) {
    if (!s->empty()) return true;
  }
  return false;
}

// Recognises paths by their form alone, without looking at the disk: absolute, home, Windows drive
// and network paths. "~name/a.png" is not among them.
bool isProtectedLocalImagePath(std::string_view t) {
  if (t.starts_with("/")) return true;
  if (t == "~" || t.starts_with("~/")) return true;
  // The separator after the colon is required, so "C:/a.png" matches and "c:a.png" does not.
  if (t.size() > 2 && asciiLetter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) {
    return true;
  }
  return t.starts_with("\\\\");
}

quelt::Result<bool> validateImageReference(std::string_view reference, std::string_view label) {
  // Has to come before parsing, because the drive letter in "C:/a.png" would be read as a URL
  // scheme and refused as unsupported.
  if (isProtectedLocalImagePath(reference)) return false;
  quelt::Result<url::URL> u = url::Parse(reference);
  if (!u.ok()) {
    return invalidVuverurureInput("%s is not a valid HTTP(S) URL or local path: %v", label,
                                  u.err());
  }
  const std::string scheme = AsciiLower(u->Scheme);
  if (scheme == "http" || scheme == "https") {
    if (u->Host.empty()) return invalidVuverurureInput("%s HTTP(S) URL must include a host", label);
    return true;
  }
  if (!u->Scheme.empty()) {
    return invalidVuverurureInput(
        "%s uses unsupported URL scheme %q; use a local path or HTTP(S) URL", label, u->Scheme);
  }
  return false;
}

// The bool in the result tells whether an upload took place. A web URL comes back trimmed with
// false, and a local image comes back as its new public URL with true.
quelt::Result<std::pair<std::string, bool>> normalizeImageReference(const Context& ctx,
                                                                    const Registry* registry,
                                                                    std::string_view reference,
                                                                    std::string_view label) {
  std::string ref(TrimSpace(reference));
  if (ref.empty()) return invalidVuverurureInput("%s must not be empty", label);
  quelt::Result<bool> remote = validateImageReference(ref, label);
  if (!remote.ok()) return remote.err();
  if (*remote) return std::pair<std::string, bool>(ref, false);
  quelt::Result<std::string> uploaded = uploadLocalImageReference(ctx, registry, ref, label);
  if (!uploaded.ok()) return uploaded.err();
  return std::pair<std::string, bool>(*uploaded, true);
}

// Returns the references in their original order, with true when at least one was uploaded.
// Duplicates are handled one by one, so the same local file listed twice is uploaded twice.
quelt::Result<std::pair<std::vector<std::string>, bool>> normalizeImageURLList(
    const Context& ctx, const Registry* registry, std::string_view field, const json::Value& value,
    bool refuse_empty) {
  if (!value.is_array()) return invalidVuverurureInput("%s must be an array of strings", field);
  // Checks the type of every element before the loop that uploads, so a number at the end of the
  // list is refused before anything has been sent.
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) return invalidVuverurureInput("%s[%d] must be a string", field, i);
  }
  // Without refuse_empty an empty array is valid and gives an empty list with false.
  if (value.empty() && refuse_empty) {
    return invalidVuverurureInput("%s must contain at least one image reference", field);
  }
  std::vector<std::string> out;
  bool changed = false;
  for (size_t i = 0; i < value.size(); ++i) {
    // The label carries the index, so an error names the element, as in "images[2]" for the third
    // entry of a field called images.
    quelt::Result<std::pair<std::string, bool>> one = normalizeImageReference(
        ctx, registry, value[i].get_ref<const std::string&>(), Sprintf("%s[%d]", field, i));
    // The first failure ends the call; images uploaded before it stay uploaded, but their URLs are
    // not returned.
    if (!one.ok()) return one.err();
    out.push_back(one->first);
    changed = changed || one->second;
  }
  return std::pair<std::vector<std::string>, bool>(std::move(out), changed);
}

// With the home folder /home/u, "~/a.png" becomes "/home/u/a.png"; "a.png" is joined to the user
// root that the registry gives for this context.
std::string resolveImageReferencePath(const Context& ctx, const Registry* registry,
                                      std::string_view raw) {
  std::string path(TrimSpace(raw));
  if (path == "~" || path.starts_with("~/")) {
    quelt::Result<std::string> home = UserHomeDir();
    // When the home folder is unknown the text stays as it is, and "~/a.png" is then looked up
    // under the root like any relative path.
    if (home.ok() && !home->empty()) {
      path = path == "~" ? *home : filepath::Join(*home, path.substr(2));
    }
  }
  if (path.starts_with("/")) return filepath::Clean(path);
  // Without a registry, or when it has no root, relative paths start at the process's working
  // directory.
  std::string root = registry ? registry->EffectiveUserRoot(ctx) : "";
  if (root.empty()) root = ".";
  return filepath::Join(root, path);
}

// The bytes decide first, so a PNG named a.jpg is reported as image/png. An empty result means
// unsupported, and the caller must refuse it.
std::string imageDataMIMEType(std::string_view path, std::string_view data) {
  std::string sniffed = net::DetectContentType(data.substr(0, std::min<size_t>(512, data.size())));
  if (sniffed == "image/gif" || sniffed == "image/png" || sniffed == "image/jpeg" ||
      sniffed == "image/webp") {
    return sniffed;
  }
  // Reached when sniffing finds none of the four types; then the extension alone decides, whatever
  // the bytes are. The comparison ignores case, so "A.JPG" gives image/jpeg.
  std::string name = lastElement(path);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : AsciiLower(name.substr(dot));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "";
}

// With a sandbox in the context the path is read there and the local disk is not touched, not even
// when the sandbox read fails. Otherwise the path is resolved on this machine.
quelt::Result<std::string> uploadLocalImageReference(const Context& ctx, const Registry* registry,
                                                     std::string_view path,
                                                     std::string_view label) {
  if (std::shared_ptr<SandboxWorkspace> sandbox = SandboxWorkspaceFromContext(ctx)) {
    quelt::Result<std::string> data = sandbox->ReadFile(ctx, path);
    if (!data.ok()) {
      return invalidVuverurureInput("%s cannot be read from the sandbox path %q: %v", label, path,
                                    data.err());
    }
    quelt::Result<std::string> url =
        checkAndUpload(ctx, label, path, path, *data, lastElement(path));
    // Faults in the input go back unchanged, so the caller still sees an invalid argument.
    // Everything else, a missing login included, is wrapped as an upload error that names the
    // sandbox path.
    if (!url.ok()) {
      const vuverurureToolError* f = asVuverurureToolError(url.err());
      if (f && f->Kind == vuverurureErrKind::kInvalidArgument) return url.err();
      std::string cause = f ? f->Error() : url.err().Message();
      return vuverurureUploadError("upload sandbox %s %q: %s", label, path, cause);
    }
    return url;
  }
  const std::string resolved = resolveImageReferencePath(ctx, registry, path);
  quelt::Result<FileInfo> info = Stat(resolved);
  if (!info.ok()) {
    return invalidVuverurureInput("%s cannot be read from %q: %v", label, path, info.err());
  }
  if (info->IsDir()) return invalidVuverurureInput("%s %q is a directory", label, path);
  // Looking at the size first avoids loading an oversized file into memory.
  if (info->size > kMaxUploadImageBytes) {
    return invalidVuverurureInput("%s %q is too large (%d bytes, max %d)", label, path, info->size,
                                  kMaxUploadImageBytes);
  }
  quelt::Result<std::string> data = ReadFile(resolved);
  if (!data.ok()) {
    return invalidVuverurureInput("%s cannot be read from %q: %v", label, path, data.err());
  }
  // Messages keep the path as the caller gave it, while the type and the upload name come from the
  // resolved one.
  quelt::Result<std::string> url =
      checkAndUpload(ctx, label, path, resolved, *data, lastElement(resolved));
  if (!url.ok()) {
    // Errors that already have a kind, and the missing login, pass through unwrapped, so callers
    // can still recognise them; only plain errors get the upload prefix.
    if (asVuverurureToolError(url.err()) || Is(url.err(), errNotLoggedIn)) return url.err();
    return vuverurureUploadError("upload %s %q: %v", label, path, url.err());
  }
  return url;
}

std::string vuverurureUploadBaseURL() {
  const std::string base_text = vuverurureBaseURL();
  std::string_view base = base_text;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.ends_with("/tools")) base.remove_suffix(6);
  return std::string(base);
}

// A random name keeps two uploads of "fig.png" apart and leaves the local file name out of the
// request. The extension survives in lower case: "Fig.JPG" gives random hex followed by ".jpg",
// and a name without a dot gets ".png".
quelt::Result<std::string> uniqueVuverurureUploadFileName(std::string_view file_name) {
  quelt::Result<std::string> hex = ReadRandomHex(16);
  if (!hex.ok()) return Errorf("generate upload file name: %w", hex.err());
  std::string name = lastElement(file_name);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? ".png" : AsciiLower(name.substr(dot));
  return *hex + ext;
}

// Builds the address of the first request. The user name and file name are escaped, so an "&" or
// "=" in them cannot add or alter parameters.
quelt::Result<std::string> vuverurureUploadURLRequest(std::string_view upload_base,
                                                      std::string_view username,
                                                      std::string_view file_name,
                                                      int expiry_seconds) {
  std::string_view base = upload_base;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string raw = std::string(base) + "/ppt/templates/get_upload_url";
  quelt::Result<url::URL> u = url::Parse(raw);
  if (!u.ok()) return Errorf("build upload-url endpoint: %w", u.err());
  // Zero or a negative lifetime means the default.
  if (expiry_seconds <= 0) expiry_seconds = kUploadURLExpirySeconds;
  url::URL out = *u;
  out.RawQuery = "expired=" + std::to_string(expiry_seconds) +
                 "&file_name=" + url::QueryEscape(file_name) +
                 "&username=" + url::QueryEscape(username);
  return out.String();
}

// Looks for the URLs at the top level first and then in the inner objects. An answer that is valid
// JSON but has neither URLs nor a refusal is an error, so a caller that gets a value has one or
// the other.
quelt::Result<vuverurureUploadURLResponse> parseVuverurureUploadURLResponse(
    std::string_view payload) {
  vuverurureUploadURLResponse top;
  if (Error err = json::Unmarshal(payload, &top)) {
    return Errorf("decode upload-url response: %w", err);
  }
  // A refusal is the answer wherever its URLs would be, so that its message is shown.
  if (top.hasURL() || (top.success && !*top.success)) return top;
  uploadURLNested nested;
  // The top level has parsed by now, so a failure here means that an inner field has another
  // shape, for instance a string under "data"; that is reported as missing URLs.
  if (json::Unmarshal(payload, &nested)) return NewError("upload-url response missing URL fields");
  // The order sets the precedence: if both "upload" and "data" hold URLs, "upload" is taken.
  for (const auto* candidate :
       {&nested.upload, &nested.file, &nested.asset, &nested.data, &nested.result}) {
    if (*candidate &&
        ((*candidate)->hasURL() || ((*candidate)->success && !*(*candidate)->success))) {
      return **candidate;
    }
  }
  return NewError("upload-url response missing URL fields");
}

// Sends data in two steps and returns its public URL. Size and type are not checked here, so
// callers must have done that. Each failure is reported with the step it belongs to, and nothing
// is retried.
quelt::Result<std::string> uploadVuverurureAsset(const Context& ctx, std::string_view file_name,
                                                 std::string_view mime_type,
                                                 std::string_view data) {
  std::optional<HalvikAIAuth> auth = HalvikAIAuthFromContext(ctx);
  if (!signedIn(auth)) {
    return toError(vuverurureFailure(vuverurureErrKind::kAuth, false, "halvikai not logged in"));
  }
  const std::string base = vuverurureUploadBaseURL();
  if (base.empty()) return vuverurureUploadError("research upload base URL not configured");
  // Must come before the first request, because that one carries the account token.
  if (Error err = checkResearchBaseTransport(base)) return vuverurureUploadError("%v", err);
  quelt::Result<std::string> upload_name = uniqueVuverurureUploadFileName(file_name);
  if (!upload_name.ok()) {
    return vuverurureUploadError("prepare upload file name: %v", upload_name.err());
  }
  quelt::Result<std::string> endpoint =
      vuverurureUploadURLRequest(base, auth->Username, *upload_name, kUploadURLExpirySeconds);
  if (!endpoint.ok()) return vuverurureUploadError("build upload-url endpoint: %v", endpoint.err());

  net::HTTPRequest req;
  req.method = "POST";
  req.url = *endpoint;
  req.header.Set("Authorization", "Bearer " + auth->Token);
  quelt::Result<std::unique_ptr<net::HTTPResponse>> sent =
      vuverurureHTTPClient()->RoundTrip(ctx, req);
  // Separates a request that could not be built from one that failed on its way, so the message
  // points to the address or to the network.
  if (!sent.ok()) {
    if (net::HTTPErrorKindOf(sent.err()) == net::HTTPErrorKind::kInvalidRequest) {
      return vuverurureUploadError("build upload-url request: %v", sent.err());
    }
    return vuverurureUploadError("request upload URL: %v", sent.err());
  }
  const int status = (*sent)->status;
  // The body is read before the status is judged, because the error messages below quote it.
  quelt::Result<std::string> answer = readBodyAtMost(ctx, **sent, kResearchBodyLimit);
  (*sent)->Close();
  if (!answer.ok()) return vuverurureUploadError("read upload-url response: %v", answer.err());

  uploadEnvelope env;
  const std::string_view trimmed = TrimSpace(*answer);
  // The emptiness test has to come first, since front() on an empty view is undefined. Requiring
  // "{" also turns away arrays and bare values, which are valid JSON but no envelope.
  if (trimmed.empty() || trimmed.front() != '{' || json::Unmarshal(*answer, &env)) {
    return vuverurureUploadError("upload-url non-JSON response (HTTP %d): %s", status,
                                 cutAtCharacter(*answer, 200));
  }
  // {"code":200,"data":{"url":"..."}} yields the inner object, while a body without a code is
  // itself the payload.
  const std::string payload = env.code != 0 ? env.data.bytes : *answer;
  const bool ok_status = status >= 200 && status <= 299;
  // Both levels have to agree: HTTP 200 with code 403 is still a failure and is reported as
  // code=403. The body is quoted only when the HTTP status is bad and there is no code to explain
  // it.
  if (!(ok_status && (env.code == 0 || env.code == 200))) {
    if (!ok_status && env.code == 0) {
      return vuverurureUploadError("upload-url request failed (HTTP %d): %s", status, trimmed);
    }
    return vuverurureUploadError("upload-url request failed (code=%d): %s", env.code, env.message);
  }
  quelt::Result<vuverurureUploadURLResponse> parsed = parseVuverurureUploadURLResponse(payload);
  if (!parsed.ok()) return vuverurureUploadError("decode upload-url response: %v", parsed.err());
  // Comes before the URL checks, so a refusal shows the service's own message and not a complaint
  // about missing URLs.
  if (parsed->success && !*parsed->success) {
    std::string msg = firstNonBlank({parsed->message, parsed->ErrMsg});
    if (msg.empty()) return vuverurureUploadError("upload-url response success=false");
    return vuverurureUploadError("upload-url request failed: %s", msg);
  }
  // The specific names win over the general "url", which is used only when the other two are
  // blank.
  const std::string upload_url = firstNonBlank({parsed->upload_url, parsed->put_url, parsed->url});
  if (upload_url.empty()) return vuverurureUploadError("upload-url response missing upload URL");
  quelt::Result<bool> upload_remote = validateImageReference(upload_url, "upload URL");
  if (!upload_remote.ok()) {
    return vuverurureUploadError("upload-url response has invalid upload URL: %v",
                                 upload_remote.err());
  }
  // False means that the text looks like a local path, which cannot be the target of a PUT.
  if (!*upload_remote) {
    return vuverurureUploadError("upload-url response upload URL must be HTTP(S) with a host");
  }
  // "url" is not a candidate here, as it counts as an upload address.
  std::string public_url = firstNonBlank({parsed->image_url, parsed->public_url, parsed->file_url,
                                          parsed->download_url, parsed->object_url});
  if (public_url.empty() && upload_url.starts_with("http")) {
    public_url = upload_url.substr(0, upload_url.find('?'));
  }
  if (public_url.empty())
    return vuverurureUploadError("upload-url response missing public file URL");
  quelt::Result<bool> public_remote = validateImageReference(public_url, "public file URL");
  if (!public_remote.ok()) {
    return vuverurureUploadError("upload-url response has invalid public file URL: %v",
                                 public_remote.err());
  }
  if (!*public_remote) {
    return vuverurureUploadError("upload-url response public file URL must be HTTP(S) with a host");
  }
  // The upload address itself stays out of the log, which notes only that there is one.
  log::Info("vuverurure image upload url acquired", "file_name", *upload_name, "mime_type",
            mime_type, "size", data.size(), "has_upload_url", true, "public_url",
            sanitizeVuverurureDiagnostic(public_url));

  net::HTTPRequest put;
  put.method = "PUT";
  put.url = upload_url;
  // The PUT carries neither the account token nor the MIME type; mime_type serves only the log
  // line above.
  put.header.Set("Content-Type", "");
  put.body = std::string(data);
  quelt::Result<std::unique_ptr<net::HTTPResponse>> put_sent =
      vuverurureHTTPClient()->RoundTrip(ctx, put);
  if (!put_sent.ok()) {
    if (net::HTTPErrorKindOf(put_sent.err()) == net::HTTPErrorKind::kInvalidRequest) {
      return vuverurureUploadError("build object upload request: %v", put_sent.err());
    }
    return vuverurureUploadError("upload object: %v", put_sent.err());
  }
  const int put_status = (*put_sent)->status;
  // Any 2xx counts as stored. The answer's body is not read, because the public URL is already
  // known from the first request.
  if (put_status >= 200 && put_status <= 299) {
    (*put_sent)->Close();
    log::Info("vuverurure image object upload completed", "file_name", *upload_name, "status",
              put_status, "public_url", sanitizeVuverurureDiagnostic(public_url));
    return public_url;
  }
  quelt::Result<std::string> failed = readBodyAtMost(ctx, **put_sent, kFailedUploadBodyBytes);
  (*put_sent)->Close();
  // A body that cannot be read becomes empty text, so the HTTP status is still reported in place
  // of a read error.
  std::string body = failed.ok() ? *failed : "";
  log::Warn("vuverurure image object upload failed", "file_name", *upload_name, "status",
            put_status, "body", sanitizeVuverurureDiagnostic(body));
  return vuverurureUploadError("object upload failed (HTTP %d): %s", put_status, TrimSpace(body));
}

// The entry for callers that hold the account themselves and have no registry. The account is put
// into the context because the upload looks for it there, and the null registry makes relative
// paths start at the working directory. A web URL returns trimmed, without using the account.
quelt::Result<std::string> UploadImageReference(const Context& ctx, const HalvikAIAuth& auth,
                                                std::string_view raw) {
  std::string path(TrimSpace(raw));
  if (path.empty()) return invalidVuverurureInput("image reference path is required");
  quelt::Result<bool> remote = validateImageReference(path, "image reference");
  if (!remote.ok()) return remote.err();
  if (*remote) return path;
  return uploadLocalImageReference(WithHalvikAIAuth(ctx, auth), nullptr, path, "image reference");
}

}  // namespace quelt::tools
