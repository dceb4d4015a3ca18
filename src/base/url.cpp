#include "base/url.h"

#include <algorithm>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace quelt::url {

namespace {

// Which part of a URL a string belongs to: each allows a different set of unescaped bytes.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) { return hex::DigitValue(c) >= 0; }

// The value of a digit IsHex accepted.
unsigned char Unhex(char c) { return static_cast<unsigned char>(hex::DigitValue(c)); }

bool In(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Whether c must be escaped in the given part (RFC 3986, with the allowances browsers and the
// reference implementation make).
bool ShouldEscape(unsigned char c, Encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  auto ch = static_cast<char>(c);
  // Hosts keep sub-delims, ':' for the port, brackets for IPv6 literals, and the few characters
  // a host can only carry unescaped, since hosts cannot %-encode ASCII.
  if ((mode == Encoding::kHost || mode == Encoding::kZone) && In("!$&'()*+,;=:[]<>\"", ch)) {
    return false;
  }
  if (In("-_.~", ch)) return false;  // unreserved
  if (In("$&+,/:;=?@", ch)) {        // reserved: each part lets a few through
    switch (mode) {
      case Encoding::kPath:
        return c == '?';
      case Encoding::kPathSegment:
        return In("/;,?", ch);
      case Encoding::kUserPassword:
        return In("@/?:", ch);
      case Encoding::kQueryComponent:
        return true;
      case Encoding::kFragment:
        return false;
      default:
        break;
    }
  }
  // A fragment may keep the sub-delims that older escaping left alone.
  if (mode == Encoding::kFragment && In("!()*", ch)) return false;
  return true;
}

std::string Escape(std::string_view s, Encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Encoding::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0x0F];
    }
  }
  return out;
}

Error EscapeErr(std::string_view s) { return MakeError<EscapeError>(std::string(s)); }

Result<std::string> Unescape(std::string_view s, Encoding mode) {
  // Validate every escape first: the error names the first bad one.
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeErr(s.substr(i, 3));
      }
      // A host may %-encode only non-ASCII bytes, except "%25" that introduces an IPv6 zone.
      std::string_view esc = s.substr(i, 3);
      if (mode == Encoding::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") return EscapeErr(esc);
      if (mode == Encoding::kZone) {
        // A zone may escape anything it could carry plainly: what a host carries, non-ASCII
        // bytes (which String writes escaped), and the space some systems put there.
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && v < 0x80 && ShouldEscape(v, Encoding::kHost)) {
          return EscapeErr(esc);
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Encoding::kHost || mode == Encoding::kZone) &&
        static_cast<unsigned char>(c) < 0x80 && ShouldEscape(static_cast<unsigned char>(c), mode)) {
      return MakeError<InvalidHostError>(std::string(1, c));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Control bytes (below space, and DEL) are refused anywhere in a URL: they smuggle header
// lines and confuse logs.
bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// "scheme:rest" when raw begins with a valid scheme ([a-zA-Z][a-zA-Z0-9+.-]*) and a colon.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           In("-._:~!$&'()*+,;=%@", c);
  });
}

// Whether s is already a valid encoding for the mode: nothing in it would need escaping.
// Sub-delims, ':' and '@' are checked here since ShouldEscape is stricter than the RFC's pchar;
// brackets are left alone as browsers do, and '%' starts an escape.
bool ValidEncoded(std::string_view s, Encoding mode) {
  return std::all_of(s.begin(), s.end(), [mode](char c) {
    return In("!$&'()*+,;=:@[]%", c) || !ShouldEscape(static_cast<unsigned char>(c), mode);
  });
}

// host[:port], with RFC 6874 zones ("[fe80::1%25en0]:80") in IPv6 literals.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port %q after host", colon_port);
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      QUELT_ASSIGN_OR_RETURN(std::string host1, Unescape(host.substr(0, zone), Encoding::kHost));
      QUELT_ASSIGN_OR_RETURN(std::string host2,
                             Unescape(host.substr(zone, i - zone), Encoding::kZone));
      QUELT_ASSIGN_OR_RETURN(std::string host3, Unescape(host.substr(i), Encoding::kHost));
      return host1 + host2 + host3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Errorf("invalid port %q after host", colon_port);
  }
  return Unescape(host, Encoding::kHost);
}

Error ParseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  QUELT_ASSIGN_OR_RETURN(u->Host, ParseHost(host_part));
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    QUELT_ASSIGN_OR_RETURN(std::string name, Unescape(userinfo, Encoding::kUserPassword));
    u->User = User(std::move(name));
    return Error();
  }
  QUELT_ASSIGN_OR_RETURN(std::string name,
                         Unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
  QUELT_ASSIGN_OR_RETURN(std::string password,
                         Unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
  u->User = UserPassword(std::move(name), std::move(password));
  return Error();
}

// Sets Path from an escaped path, keeping the escaped form in RawPath only when it differs
// from the default escaping.
Error SetPath(URL* u, std::string_view p) {
  QUELT_ASSIGN_OR_RETURN(std::string path, Unescape(p, Encoding::kPath));
  u->RawPath = Escape(path, Encoding::kPath) == p ? std::string() : std::string(p);
  u->Path = std::move(path);
  return Error();
}

Error SetFragment(URL* u, std::string_view f) {
  QUELT_ASSIGN_OR_RETURN(std::string frag, Unescape(f, Encoding::kFragment));
  u->RawFragment = Escape(frag, Encoding::kFragment) == f ? std::string() : std::string(f);
  u->Fragment = std::move(frag);
  return Error();
}

Result<URL> ParseInternal(std::string_view raw, bool via_request) {
  if (ContainsCTLByte(raw)) return NewError("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return NewError("empty url");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  QUELT_ASSIGN_OR_RETURN(SchemeSplit split, GetScheme(raw));
  u.Scheme = AsciiLower(split.scheme);
  std::string_view rest = split.rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:a@b, urn:x).
      u.Opaque = std::string(rest);
      return u;
    }
    if (via_request) return NewError("invalid URI for request");
    // A relative reference whose first segment has a colon would read as a scheme; this also
    // catches malformed schemes like "cache_object:foo/bar".
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }

  bool authority =
      rest.starts_with("//") && (!u.Scheme.empty() || (!via_request && !rest.starts_with("///")));
  if (authority) {
    std::string_view auth = rest.substr(2);
    rest = {};
    if (size_t slash = auth.find('/'); slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    QUELT_RETURN_IF_ERROR(ParseAuthority(auth, &u));
  } else if (!u.Scheme.empty() && rooted) {
    u.OmitHost = true;
  }
  QUELT_RETURN_IF_ERROR(SetPath(&u, rest));
  return u;
}

Error ParseError(std::string_view url, Error err) {
  return MakeError<URLError>("parse", std::string(url), std::move(err));
}

// Applies "." and ".." segments of ref to base (RFC 3986 section 5.2.4); both are escaped paths.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  // The leading '/' written at the start must not double one the path already has.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::string JoinPaths(const std::vector<std::string>& elem) {
  std::string joined;
  for (const std::string& e : elem) {
    if (joined.empty() && e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return filepath::Clean(joined);
}

// Splits host and a numeric port; an invalid port leaves everything in host.
std::pair<std::string_view, std::string_view> SplitHostPortLoose(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

Error ParseQueryInto(std::string_view query, Values* out) {
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    Result<std::string> key = QueryUnescape(raw_key);
    if (!key.ok()) {
      if (!first) first = key.err();
      continue;
    }
    Result<std::string> value = QueryUnescape(raw_value);
    if (!value.ok()) {
      if (!first) first = value.err();
      continue;
    }
    out->Add(*key, std::move(*value));
  }
  return first;
}

}  // namespace

std::string URLError::Message() const { return Sprintf("%s %q: %s", op_, url_, err_); }

std::string EscapeError::Message() const { return "invalid URL escape " + Quote(escape_); }

std::string InvalidHostError::Message() const {
  return "invalid character " + Quote(ch_) + " in host name";
}

Userinfo User(std::string username) {
  Userinfo u;
  u.username_ = std::move(username);
  return u;
}

Userinfo UserPassword(std::string username, std::string password) {
  Userinfo u;
  u.username_ = std::move(username);
  u.password_ = std::move(password);
  u.password_set_ = true;
  return u;
}

std::string Userinfo::String() const {
  std::string s = Escape(username_, Encoding::kUserPassword);
  if (password_set_) s += ":" + Escape(password_, Encoding::kUserPassword);
  return s;
}

std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = map_.find(key);
  return it == map_.end() ? kNone : it->second;
}

void Values::Set(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.assign(1, std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>()).first;
  it->second.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : map_) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Values> ParseQuery(std::string_view query) {
  Values v;
  QUELT_RETURN_IF_ERROR(ParseQueryInto(query, &v));
  return v;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Encoding::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, Encoding::kQueryComponent);
}
std::string PathEscape(std::string_view s) { return Escape(s, Encoding::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Encoding::kPathSegment); }

Result<URL> Parse(std::string_view raw_url) {
  size_t hash = raw_url.find('#');
  std::string_view before = raw_url.substr(0, hash);
  Result<URL> u = ParseInternal(before, false);
  if (!u.ok()) return ParseError(before, u.err());
  if (hash == std::string_view::npos) return u;
  std::string_view frag = raw_url.substr(hash + 1);
  if (frag.empty()) return u;
  if (Error err = SetFragment(&*u, frag)) return ParseError(raw_url, err);
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw_url) {
  Result<URL> u = ParseInternal(raw_url, true);
  if (!u.ok()) return ParseError(raw_url, u.err());
  return u;
}

Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elem) {
  QUELT_ASSIGN_OR_RETURN(URL u, Parse(base));
  return u.JoinPath(elem).String();
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Encoding::kPath)) {
    Result<std::string> p = Unescape(RawPath, Encoding::kPath);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Encoding::kFragment)) {
    Result<std::string> f = Unescape(RawFragment, Encoding::kFragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Encoding::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    bool authority = false;
    if ((!Scheme.empty() || !Host.empty() || User) && !(OmitHost && Host.empty() && !User)) {
      authority = !Host.empty() || !Path.empty() || User;
      if (authority) buf += "//";
      if (User) {
        buf += User->String();
        buf += '@';
      }
      if (!Host.empty()) buf += Escape(Host, Encoding::kHost);
    }
    std::string path = EscapedPath();
    // After an authority a path starts with '/', even when the host is empty: "http:" joined
    // with "a/b" must not read back with "a" as its host.
    if (!path.empty() && path[0] != '/' && authority) buf += '/';
    // Without one, a path starting with "//" would read back as an authority: "/." keeps it a
    // path that resolves to the same one.
    if (!authority && path.starts_with("//")) buf += "/.";
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme: "./this:that" keeps it a path.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet()) return String();
  URL copy = *this;
  copy.User = UserPassword(User->Username(), "xxxxx");
  return copy.String();
}

std::string URL::Hostname() const { return std::string(SplitHostPortLoose(Host).first); }

std::string URL::Port() const { return std::string(SplitHostPortLoose(Host).second); }

Values URL::Query() const {
  Values v;
  ParseQueryInto(RawQuery, &v).IgnoreError();
  return v;
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute URL or a network-path reference: only its own dot segments apply. The path
    // came from EscapedPath, so it is a valid encoding.
    SetPath(&url, ResolvePath(ref.EscapedPath(), "")).IgnoreError();
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  SetPath(&url, ResolvePath(EscapedPath(), ref.EscapedPath())).IgnoreError();
  return url;
}

Result<URL> URL::Parse(std::string_view ref) const {
  QUELT_ASSIGN_OR_RETURN(URL ref_url, url::Parse(ref));
  return ResolveReference(ref_url);
}

URL URL::JoinPath(const std::vector<std::string>& elem) const {
  std::vector<std::string> all;
  all.reserve(elem.size() + 1);
  all.push_back(EscapedPath());
  all.insert(all.end(), elem.begin(), elem.end());
  std::string p;
  if (!all[0].starts_with("/")) {
    // A relative URL stays relative, but with no "../" escaping above its start.
    all[0].insert(0, "/");
    p = JoinPaths(all).substr(1);
  } else {
    p = JoinPaths(all);
  }
  // Cleaning drops trailing slashes; the last element's one is meaningful.
  if (all.back().ends_with("/") && !p.ends_with("/")) p += '/';
  URL out = *this;
  SetPath(&out, p).IgnoreError();
  return out;
}

}  // namespace quelt::url
