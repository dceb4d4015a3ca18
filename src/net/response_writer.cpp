/*
 * Holds what handlers share when answering: finding optional abilities of a wrapped writer,
 * guessing a content type, and sending errors and redirects. The capability lookups walk the
 * Unwrap() chain from the outermost writer inwards and stop at the first match. The reply helpers
 * use only the ResponseWriter interface and finish the header fields before WriteHeader, since
 * later changes are not sent. ResponseRecorder implements that interface in memory, with status 0
 * meaning that nothing has been sent yet.
 */
#include "net/response_writer.h"

#include <array>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"

namespace quelt::net {

Flusher* FindFlusher(ResponseWriter& w) {
  for (ResponseWriter* cur = &w; cur; cur = cur->Unwrap()) {
    // Flusher is unrelated to ResponseWriter, so only a run-time cast can tell whether the object
    // implements both. The outermost match wins, which lets a wrapper that buffers flush its own
    // data first.
    if (auto* f = dynamic_cast<Flusher*>(cur)) return f;
  }
  return nullptr;
}

Error Flush(ResponseWriter& w) {
  Flusher* f = FindFlusher(w);
  return f ? f->Flush() : ErrNotSupported;
}

Result<std::unique_ptr<HijackedConn>> Hijack(ResponseWriter& w) {
  for (ResponseWriter* cur = &w; cur; cur = cur->Unwrap()) {
    // The first Hijacker decides: if it fails, its error is returned and writers further in are
    // not tried.
    if (auto* h = dynamic_cast<Hijacker*>(cur)) return h->Hijack();
  }
  return ErrNotSupported;
}

bool AbortResponse(ResponseWriter& w) {
  for (ResponseWriter* cur = &w; cur; cur = cur->Unwrap()) {
    if (auto* a = dynamic_cast<Aborter*>(cur)) {
      a->Abort();
      return true;
    }
  }
  return false;
}

std::string AttachmentDisposition(std::string_view name) {
  std::string out = "attachment; filename=\"";
  for (char c : name) {
    // The name a"b comes out as a\"b inside the quotes.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

bool IsSpaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out and count as text,
  // as do bytes from 0x20 up, so UTF-8 passes.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool HasPrefix(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

// An HTML tag at the start of data (case-insensitive) followed by a space or '>'.
bool StartsWithTag(std::string_view data, std::string_view tag) {
  // The extra byte is the one that must end the tag: "<b>" matches "<B", while "<body>" does not,
  // and data ending right after the tag name is no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = data[i];
    // Only data is folded to upper case, so the tags passed in must be upper case already.
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Leading whitespace is skipped only for the HTML and XML tests; the signatures further down
  // must start at byte 0.
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsSpaceByte(trimmed.front())) trimmed.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  for (std::string_view tag : kHTMLTags) {
    if (StartsWithTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";
  if (HasPrefix(data, "%PDF-")) return "application/pdf";
  if (HasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Has to come before the binary scan, because ASCII characters in UTF-16 contain zero bytes and
  // would make the text look binary.
  if (HasPrefix(data, "\xFE\xFF") || HasPrefix(data, "\xFF\xFE")) {
    return HasPrefix(data, "\xFE\xFF") ? "text/plain; charset=utf-16be"
                                       : "text/plain; charset=utf-16le";
  }
  if (HasPrefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (HasPrefix(data, "GIF87a") || HasPrefix(data, "GIF89a")) return "image/gif";
  if (HasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (HasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk size and are not compared. The length test comes first
  // because substr(8, 6) throws on data shorter than 8 bytes.
  if (data.size() >= 14 && HasPrefix(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // The length is given explicitly because a plain literal would end at its first zero byte, and
  // the resulting empty prefix would match any data.
  if (HasPrefix(data, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (HasPrefix(data, "BM")) return "image/bmp";
  if (HasPrefix(data, "PK\x03\x04")) return "application/zip";
  if (HasPrefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (HasPrefix(data, "Rar!\x1A\x07")) return "application/x-rar-compressed";
  // The literal is split because 'a' is a hex digit and would otherwise be taken into the \x
  // escape.
  if (HasPrefix(data, std::string_view("\x00"
                                       "asm",
                                       4)))
    return "application/wasm";
  // Reached only when no signature matched. Empty data passes the loop untouched and is reported
  // as text.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  net::Header& h = w.Header();
  // A length set for the body the handler had planned would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body).IgnoreError();
}

void NotFound(ResponseWriter& w, Request& r) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  Result<url::URL> u = url::Parse(url);
  if (!u.ok()) {
    WriteError(w, "Internal Server Error", 500);
    return;
  }
  Redirect(w, r, *u, status);
}

void Redirect(ResponseWriter& w, Request& r, const url::URL& url, int status) {
  std::string location;
  if (url.Scheme.empty() && url.Host.empty()) {
    // A reference without scheme and host is resolved against the request path, dot segments
    // removed, so the Location is always an absolute path.
    url::URL base;
    // The base has only a path, so the result gains no scheme or host: from "/a/b", "c" gives
    // "/a/c" and "../x" gives "/x".
    base.Path = r.Path();
    location = base.ResolveReference(url).String();
  } else {
    location = url.String();
  }
  net::Header& h = w.Header();
  // Must be noted before the default type is set below, or the body would never be written. A
  // handler that chose its own type gets neither the default type nor the body.
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", location);
  bool get_or_head = r.Method() == "GET" || r.Method() == "HEAD";
  if (!had_content_type && get_or_head) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_content_type && r.Method() == "GET") {
    // The location is escaped for use inside the quoted attribute; the Location header carries it
    // unescaped.
    std::string body =
        "<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    w.Write(body).IgnoreError();
  }
}

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // A copy, so that later changes through Header() do not show up in what counts as sent.
  sent_header_ = header_;
}

Error ResponseRecorder::Write(std::string_view data) {
  // Checked before the status is touched, so a write after an abort leaves the status as it was.
  if (aborted_) return ErrAbortResponse;
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return Error();
}

Error ResponseRecorder::Flush() {
  // Flushing sends the header even without a body, so it fixes the status at 200 just as a first
  // write does.
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return Error();
}

}  // namespace quelt::net
