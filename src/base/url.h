// URL parsing, formatting and escaping with the behaviour and error texts of the URL handling the
// system was designed around (net/url style): the same fields, the same round trips, the same
// texts ("parse \"x\": missing protocol scheme", "invalid URL escape \"%zz\"").
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelt::url {

// User name and optional password of a URL, held unescaped.
class Userinfo {
 public:
  Userinfo() = default;
  const std::string& Username() const { return username_; }
  // The password, "" when none was given; PasswordSet tells the two apart.
  const std::string& Password() const { return password_; }
  bool PasswordSet() const { return password_set_; }
  // "user:pass" escaped for the authority part.
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;

 private:
  friend Userinfo User(std::string username);
  friend Userinfo UserPassword(std::string username, std::string password);
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

Userinfo User(std::string username);
Userinfo UserPassword(std::string username, std::string password);

// Query parameters: each key with its values in the order given. Keys iterate in sorted order,
// and Encode writes them sorted.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  // Every value of key; empty when absent.
  const std::vector<std::string>& GetAll(std::string_view key) const;
  // Replaces every value of key with one value.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // "a=1&a=2&b=x+y": keys sorted, values in order, query-escaped.
  std::string Encode() const;

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map map_;
};

// Parses "a=1&b=2" (keys and values query-unescaped, "+" read as space). Fails on the first bad
// escape or on a ';' separator ("invalid semicolon separator in query"); URL::Query() is the
// lenient reading that keeps every good pair.
Result<Values> ParseQuery(std::string_view query);

// A parsed URL, in the general form
//   [scheme:][//[userinfo@]host][/]path[?query][#fragment]
// or, for a scheme followed by something other than '/', scheme:opaque[?query][#fragment].
// Path and Fragment are held unescaped; RawPath and RawFragment keep the original encoding
// only when it differs from the default one (an escaped "/" as %2F, for example).
struct URL {
  std::string Scheme;
  std::string Opaque;            // encoded opaque data
  std::optional<Userinfo> User;  // user name and password, when the authority had them
  std::string Host;              // "host" or "host:port"; IPv6 literals keep their brackets
  std::string Path;              // unescaped; relative paths may omit the leading slash
  std::string RawPath;           // encoded path hint (see EscapedPath)
  bool OmitHost = false;         // "scheme:/path": print no empty authority
  bool ForceQuery = false;       // append '?' even when RawQuery is empty
  std::string RawQuery;          // encoded query, without '?'
  std::string Fragment;          // unescaped, without '#'
  std::string RawFragment;       // encoded fragment hint (see EscapedFragment)

  // Reassembles the URL; Parse(u.String()) gives back u, except that a path is always read back
  // as a path: after an authority it gets its leading '/', and without one a path starting with
  // "//" is written "/.//...", the same path once dot segments are removed.
  std::string String() const;
  // String() with the password replaced by "xxxxx", for logs.
  std::string Redacted() const;
  // The path in escaped form: RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The numeric port of Host, "" when there is none.
  std::string Port() const;
  // RawQuery parsed leniently (malformed pairs are dropped).
  Values Query() const;
  // The encoded path?query a request line carries ("/" for an empty path).
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Resolves a possibly relative reference against this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
  // Parses ref and resolves it against this URL.
  Result<URL> Parse(std::string_view ref) const;
  // This URL with the (escaped) elements joined to its path and ./.. removed; a trailing slash
  // of the last element is kept.
  URL JoinPath(const std::vector<std::string>& elem) const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute or relative URL, fragment included. Errors read
// `parse "<url>": <reason>` and are URLError values.
Result<URL> Parse(std::string_view raw_url);
// Parses a URL from an HTTP request line: absolute, or an absolute path; no fragment is split
// off.
Result<URL> ParseRequestURI(std::string_view raw_url);
// Parses base, joins elem to its path and returns the result as text.
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elem);

// Escaping for a query component ("a b" -> "a+b", "/" -> "%2F") and its inverse ("+" -> " ").
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Escaping for one path segment ("a b/c" -> "a%20b%2Fc") and its inverse ("+" stays "+").
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// `<Op> "<URL>": <Err>`, e.g. `parse "http://[::1": missing ']' in host`.
class URLError final : public ErrorBase {
 public:
  URLError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& err() const { return err_; }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, url_;
  Error err_;
};

// `invalid URL escape "%zz"`: a malformed or forbidden percent escape.
class EscapeError final : public ErrorBase {
 public:
  explicit EscapeError(std::string escape) : escape_(std::move(escape)) {}
  std::string Message() const override;

 private:
  std::string escape_;
};

// `invalid character " " in host name`.
class InvalidHostError final : public ErrorBase {
 public:
  explicit InvalidHostError(std::string ch) : ch_(std::move(ch)) {}
  std::string Message() const override;

 private:
  std::string ch_;
};

}  // namespace quelt::url
