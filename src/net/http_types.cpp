/*
 * Stores header fields under one spelling per name and maps status codes to reason phrases. Each
 * Header method that takes a key first passes it through CanonicalHeaderKey, so all spellings of a
 * valid name reach the same map entry and the map can compare plain bytes. IsTokenByte is the
 * single byte rule behind both that rewriting and ValidHeaderFieldName. Header does not reject an
 * invalid name; it keeps it under its unchanged spelling.
 */
#include "net/http_types.h"

#include <cstring>

namespace quelt::net {

namespace {

bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61). The neighbours stay
  // outside the range, since '@' becomes 0x60 and '[' becomes 0x7b.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of its string, so without the test for 0 a NUL byte
  // would count as a token byte.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool ValidHeaderFieldName(std::string_view s) {
  // The loop below would accept a string with no bytes, so the empty name is refused here.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    // One bad byte leaves the whole name alone, so lookups of such a name are case-sensitive: "has
    // space" and "Has space" are two keys.
    if (!IsTokenByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Decides the case of the next byte. A digit clears it like a letter does, so "x-1a" becomes
    // "X-1a".
    upper = c == '-';
  }
  return out;
}

Header::Header(std::initializer_list<std::pair<std::string, std::string>> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

std::string Header::Get(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
  // Static, so the reference returned for an absent key stays valid after the call. A reference to
  // a present key's values lasts no longer than its entry, which Del erases.
  static const std::vector<std::string> kNone;
  auto it = fields_.find(CanonicalHeaderKey(key));
  return it == fields_.end() ? kNone : it->second;
}

bool Header::Has(std::string_view key) const {
  return fields_.find(CanonicalHeaderKey(key)) != fields_.end();
}

void Header::Set(std::string_view key, std::string value) {
  // operator[] creates the entry for a new key, so one path serves both a first value and a
  // replacement.
  auto& values = fields_[CanonicalHeaderKey(key)];
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  auto it = fields_.find(CanonicalHeaderKey(key));
  if (it != fields_.end()) fields_.erase(it);
}

std::string_view StatusText(int code) {
  // The returned views point at string literals and stay valid for the whole run.
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace quelt::net
