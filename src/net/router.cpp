#include "net/router.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"

namespace quelt::net {

namespace mux_internal {

enum class SegKind {
  kLiteral,  // a decoded literal segment
  kWild,     // {name}: one segment
  kMulti,    // {name...} or a trailing slash (no name): the rest of the path, maybe empty
  kEnd,      // {$}: the end of a path ending in a slash
};

struct Segment {
  SegKind kind;
  std::string s;  // the literal, or the wildcard's name
};

struct Pattern {
  std::string str;
  std::string method;  // "" for every method
  std::string host;    // "" for every host
  std::vector<Segment> segs;

  bool LastMulti() const { return !segs.empty() && segs.back().kind == SegKind::kMulti; }
};

// How the sets of requests two patterns match relate.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// The relation of two patterns from the relations of two independent parts of them.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET also serves HEAD.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p1.method == "HEAD" && p2.method == "GET") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  using K = SegKind;
  if (s1.kind == K::kMulti && s2.kind == K::kMulti) return Rel::kEquivalent;
  if (s1.kind == K::kMulti) return Rel::kMoreGeneral;
  if (s2.kind == K::kMulti) return Rel::kMoreSpecific;
  if (s1.kind == K::kWild && s2.kind == K::kWild) return Rel::kEquivalent;
  if (s1.kind == K::kEnd || s2.kind == K::kEnd) {
    return s1.kind == s2.kind ? Rel::kEquivalent : Rel::kDisjoint;
  }
  if (s1.kind == K::kWild) return Rel::kMoreGeneral;
  if (s2.kind == K::kWild) return Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a trailing multi, a pattern only matches paths of its own length.
  if (p1.segs.size() != p2.segs.size() && !p1.LastMulti() && !p2.LastMulti()) {
    return Rel::kDisjoint;
  }
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(p1.segs.size(), p2.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (p1.segs.size() == p2.segs.size()) return rel;
  // The shorter pattern can only match the longer one's paths through its trailing multi.
  if (p1.segs.size() < p2.segs.size() && p1.LastMulti()) return Combine(rel, Rel::kMoreGeneral);
  if (p2.segs.size() < p1.segs.size() && p2.LastMulti()) return Combine(rel, Rel::kMoreSpecific);
  return Rel::kDisjoint;
}

Rel Compare(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(p1, p2));
}

bool ConflictsWith(const Pattern& p1, const Pattern& p2) {
  // With different hosts either one has no host (and the other wins) or they never meet.
  if (p1.host != p2.host) return false;
  Rel rel = Compare(p1, p2);
  return rel == Rel::kEquivalent || rel == Rel::kOverlaps;
}

// Writes a segment of an example path: a literal as the request would spell it (so "a%2Fb"
// stays one segment), a wildcard as its name, which it matches.
void WriteSegment(std::string* b, const Segment& s) {
  b->push_back('/');
  if (s.kind != SegKind::kMulti && s.kind != SegKind::kEnd) b->append(url::PathEscape(s.s));
}

void WriteSegments(std::string* b, const std::vector<Segment>& segs, size_t from) {
  for (size_t i = from; i < segs.size(); ++i) WriteSegment(b, segs[i]);
}

// A path both patterns match (they are known to overlap).
std::string CommonPath(const Pattern& p1, const Pattern& p2) {
  std::string b;
  size_t n = std::min(p1.segs.size(), p2.segs.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& s1 = p1.segs[i];
    const Segment& s2 = p2.segs[i];
    // Where p1 has a wildcard, p2's segment is one both match; but a multi there would write an
    // empty segment, and a wildcard of p1 needs a real one: its name serves.
    bool s1_wild = s1.kind == SegKind::kWild || s1.kind == SegKind::kMulti;
    WriteSegment(&b, s1_wild && s2.kind != SegKind::kMulti ? s2 : s1);
  }
  if (p1.segs.size() > n) WriteSegments(&b, p1.segs, n);
  if (p2.segs.size() > n) WriteSegments(&b, p2.segs, n);
  return b;
}

// A path p1 matches and p2 does not (known to exist).
std::string DifferencePath(const Pattern& p1, const Pattern& p2) {
  using K = SegKind;
  std::string b;
  size_t n = std::min(p1.segs.size(), p2.segs.size());
  for (size_t i = 0; i < n; ++i) {
    const Segment& s1 = p1.segs[i];
    const Segment& s2 = p2.segs[i];
    bool w1 = s1.kind == K::kWild || s1.kind == K::kMulti;
    bool w2 = s2.kind == K::kWild || s2.kind == K::kMulti;
    if (s1.kind == K::kMulti && s2.kind == K::kMulti) {
      b.push_back('/');
      return b;
    }
    if (s1.kind == K::kMulti) {
      // A trailing slash tells them apart, unless s2 is {$}: then any segment will do.
      b.push_back('/');
      if (s2.kind == K::kEnd) b.append(s1.s.empty() ? "x" : url::PathEscape(s1.s));
      return b;
    }
    if (s2.kind == K::kMulti || (w1 && w2) || !w1) {
      WriteSegment(&b, s1);
    } else if (s1.s != s2.s) {
      WriteSegment(&b, s1);  // s1 wild, s2 a literal: the wildcard's name differs from it
    } else {
      b.append("/" + url::PathEscape(s2.s + "x"));
    }
  }
  if (p1.segs.size() > n) WriteSegments(&b, p1.segs, n);
  if (p2.segs.size() > n) WriteSegments(&b, p2.segs, n);
  return b;
}

std::string DescribeConflict(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  Rel p = ComparePaths(p1, p2);
  Rel rel = Combine(m, p);
  if (rel == Rel::kEquivalent) return p1.str + " matches the same requests as " + p2.str;
  if (p == Rel::kOverlaps) {
    return p1.str + " and " + p2.str + " both match some paths, like " + Quote(CommonPath(p1, p2)) +
           ".\nBut neither is more specific than the other.\n" + p1.str + " matches " +
           Quote(DifferencePath(p1, p2)) + ", but " + p2.str + " doesn't.\n" + p2.str +
           " matches " + Quote(DifferencePath(p2, p1)) + ", but " + p1.str + " doesn't.";
  }
  if (m == Rel::kMoreGeneral && p == Rel::kMoreSpecific) {
    return p1.str + " matches more methods than " + p2.str +
           ", but has a more specific path pattern";
  }
  return p1.str + " matches fewer methods than " + p2.str + ", but has a more general path pattern";
}

bool IsTokenChar(unsigned char c) {
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 &&
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (letter || c == '_' || c >= 0x80) continue;  // non-ASCII letters are accepted as-is
    if (i > 0 && c >= '0' && c <= '9') continue;
    return false;
  }
  return true;
}

// Splits an escaped absolute path on its literal slashes, drops empty, "." and ".." elements the
// way path cleaning does (deciding on the decoded element, so "%2e%2e" counts as ".."), and gives
// the clean escaped path with its decoded segments.
struct CleanPath {
  std::string escaped;
  std::vector<std::string> segments;  // decoded
  bool trailing_slash = false;
};

CleanPath Clean(std::string_view raw) {
  CleanPath out;
  std::vector<std::string_view> kept;
  size_t i = 1;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    Result<std::string> decoded = url::PathUnescape(part);
    std::string seg = decoded.ok() ? std::move(decoded).value() : std::string(part);
    if (seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) {
        kept.pop_back();
        out.segments.pop_back();
      }
      continue;
    }
    kept.push_back(part);
    out.segments.push_back(std::move(seg));
  }
  for (std::string_view part : kept) {
    out.escaped += '/';
    out.escaped.append(part);
  }
  out.trailing_slash = kept.empty() || raw.ends_with('/');
  if (kept.empty()) {
    out.escaped = "/";
  } else if (out.trailing_slash) {
    out.escaped += '/';
  }
  return out;
}

bool IsCleanPattern(std::string_view path) {
  CleanPath c = Clean(path);
  return c.escaped == path;
}

Result<Pattern> ParsePattern(std::string_view s) {
  Pattern p;
  p.str = std::string(s);
  auto fail = [&](std::string_view why) -> Error {
    return NewError("parsing " + Quote(s) + ": " + std::string(why));
  };
  if (s.empty()) return fail("empty pattern");
  std::string_view rest = s;
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    std::string_view method = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (method.empty() ||
        !std::all_of(method.begin(), method.end(), [](char c) { return IsTokenChar(c); })) {
      return fail("invalid method " + Quote(method));
    }
    p.method = std::string(method);
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  p.host = std::string(rest.substr(0, slash));
  if (p.host.find('{') != std::string::npos) {
    return fail("host contains '{' (missing initial '/'?)");
  }
  rest = rest.substr(slash);
  if (!IsCleanPattern(rest)) return fail("pattern with unclean path can never match");
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    if (rest.empty()) {
      p.segs.push_back({SegKind::kMulti, ""});  // trailing slash: the subtree
      break;
    }
    size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(0, end);
    rest = rest.substr(end);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      Result<std::string> lit = url::PathUnescape(seg);
      p.segs.push_back({SegKind::kLiteral, lit.ok() ? std::move(lit).value() : std::string(seg)});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p.segs.push_back({SegKind::kEnd, ""});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!IsValidWildcardName(name)) return fail("bad wildcard name " + Quote(name));
    if (!names.insert(std::string(name)).second) {
      return fail("duplicate wildcard name " + Quote(name));
    }
    p.segs.push_back({multi ? SegKind::kMulti : SegKind::kWild, std::string(name)});
  }
  return p;
}

bool MethodMatches(const Pattern& p, std::string_view method) {
  return p.method.empty() || p.method == method || (method == "HEAD" && p.method == "GET");
}

bool HostMatches(const Pattern& p, std::string_view host) { return AsciiEqualFold(p.host, host); }

// Matches the path of a clean request (decoded segments, and whether it ends in a slash); the
// wildcard values go to *values when given.
bool MatchPath(const Pattern& p, const std::vector<std::string>& segs, bool trailing,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t i = 0;
  for (const Segment& s : p.segs) {
    switch (s.kind) {
      case SegKind::kLiteral:
        if (i >= segs.size() || segs[i] != s.s) return false;
        ++i;
        break;
      case SegKind::kWild:
        if (i >= segs.size()) return false;
        if (values) values->emplace_back(s.s, segs[i]);
        ++i;
        break;
      case SegKind::kEnd:
        return i == segs.size() && trailing;
      case SegKind::kMulti: {
        // The rest of the path starts after a slash: the leading one, or one after segment i-1.
        if (i > 0 && i >= segs.size() && !trailing) return false;
        if (values && !s.s.empty()) {
          std::string rest;
          for (size_t k = i; k < segs.size(); ++k) {
            if (k > i) rest += '/';
            rest += segs[k];
          }
          if (trailing && i < segs.size()) rest += '/';
          values->emplace_back(s.s, std::move(rest));
        }
        return true;
      }
    }
  }
  return i == segs.size() && !trailing;
}

// Whether p matches the path without using a trailing multi for anything but an empty rest.
bool ExactMatch(const Pattern& p, const std::vector<std::string>& segs, bool trailing) {
  if (!p.LastMulti()) return true;
  return trailing && p.segs.size() == segs.size() + 1;
}

std::string_view StripPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return h;
  if (h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return h;
    return h.substr(1, close - 1);
  }
  size_t colon = h.rfind(':');
  if (h.find(':') != colon) return h;  // several colons without brackets: not host:port
  return h.substr(0, colon);
}

}  // namespace mux_internal

using namespace mux_internal;

struct ServeMux::Entry {
  Pattern pattern;
  Handler handler;
};

namespace {

std::string twoKey(std::string_view a, std::string_view b) {
  return std::to_string(a.size()) + ":" + std::string(a) + std::string(b);
}

}  // namespace

template <class F>
void ServeMux::ForCandidates(const std::vector<std::string>& segments, F&& fn) const {
  if (segments.size() >= 2) {
    if (auto it = byTwo_.find(twoKey(segments[0], segments[1])); it != byTwo_.end()) {
      for (const Entry* e : it->second) fn(*e);
    }
  }
  if (!segments.empty()) {
    if (auto it = byOne_.find(segments[0]); it != byOne_.end()) {
      for (const Entry* e : it->second) fn(*e);
    }
  }
  for (const Entry* e : unindexed_) fn(*e);
}

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;

Error ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return NewError("http: nil handler for pattern " + Quote(pattern));
  QUELT_ASSIGN_OR_RETURN(Pattern p, ParsePattern(pattern));
  std::unique_lock lock(mu_);
  for (const auto& e : entries_) {
    if (ConflictsWith(p, e->pattern)) {
      return NewError("pattern " + Quote(p.str) + " conflicts with pattern " +
                      Quote(e->pattern.str) + ":\n" + DescribeConflict(p, e->pattern));
    }
  }
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(p), std::move(handler)}));
  const Entry* added = entries_.back().get();
  const std::vector<Segment>& segs = added->pattern.segs;
  if (segs.size() >= 2 && segs[0].kind == SegKind::kLiteral && segs[1].kind == SegKind::kLiteral) {
    byTwo_[twoKey(segs[0].s, segs[1].s)].push_back(added);
  } else if (!segs.empty() && segs[0].kind == SegKind::kLiteral) {
    byOne_[segs[0].s].push_back(added);
  } else {
    unindexed_.push_back(added);
  }
  return Error();
}

const ServeMux::Entry* ServeMux::Find(std::string_view host, std::string_view method,
                                      const std::vector<std::string>& segments,
                                      bool trailing_slash) const {
  const Entry* best_host = nullptr;
  const Entry* best_any = nullptr;
  ForCandidates(segments, [&](const Entry& e) {
    const Pattern& p = e.pattern;
    if (!MethodMatches(p, method)) return;
    if (!p.host.empty() && !HostMatches(p, host)) return;
    if (!MatchPath(p, segments, trailing_slash, nullptr)) return;
    // Registration refused conflicts, so of two patterns matching one request one is more
    // specific than the other, whatever order they are visited in.
    const Entry*& best = p.host.empty() ? best_any : best_host;
    if (!best || Compare(p, best->pattern) == Rel::kMoreSpecific) best = &e;
  });
  return best_host ? best_host : best_any;
}

std::vector<std::string> ServeMux::AllowedMethods(std::string_view host,
                                                  const std::vector<std::string>& segments,
                                                  bool trailing_slash) const {
  std::set<std::string> methods;
  ForCandidates(segments, [&](const Entry& e) {
    const Pattern& p = e.pattern;
    if (p.method.empty()) return;
    if (!p.host.empty() && !HostMatches(p, host)) return;
    if (MatchPath(p, segments, trailing_slash, nullptr)) methods.insert(p.method);
  });
  if (methods.count("GET")) methods.insert("HEAD");
  return {methods.begin(), methods.end()};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& raw = r.RawPath();
  if (!raw.starts_with('/')) {
    WriteError(w, "Bad Request", 400);
    return;
  }
  CleanPath path = Clean(raw);
  std::string_view host = StripPort(r.Host());
  // The Location is built from the parsed path and the query as sent; it is never text
  // re-read from the request, which could say more than the path did.
  auto redirect_to = [&](std::string escaped_path) {
    Result<std::string> decoded = url::PathUnescape(escaped_path);
    if (!decoded.ok()) {
      WriteError(w, "Bad Request", 400);
      return;
    }
    url::URL u;
    u.Path = std::move(decoded).value();
    u.RawPath = std::move(escaped_path);
    u.RawQuery = r.RawQuery();
    Redirect(w, r, u, 301);
  };
  const Entry* entry = nullptr;
  std::vector<std::string> allowed;
  {
    std::shared_lock lock(mu_);
    entry = Find(host, r.Method(), path.segments, path.trailing_slash);
    if (!path.trailing_slash && !(entry && ExactMatch(entry->pattern, path.segments, false))) {
      const Entry* dir = Find(host, r.Method(), path.segments, true);
      if (dir && ExactMatch(dir->pattern, path.segments, true)) {
        lock.unlock();
        redirect_to(path.escaped + "/");
        return;
      }
    }
    if (!entry && path.escaped == raw) {
      allowed = AllowedMethods(host, path.segments, path.trailing_slash);
    }
  }
  if (path.escaped != raw) {
    // Never dispatch an unclean path: a check a handler makes on it could be skipped.
    redirect_to(path.escaped);
    return;
  }
  if (!entry) {
    if (allowed.empty()) {
      NotFound(w, r);
      return;
    }
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  MatchPath(entry->pattern, path.segments, path.trailing_slash, &values);
  for (auto& [name, value] : values) r.SetPathValue(name, std::move(value));
  r.SetPattern(entry->pattern.str);
  // Entries are never removed or changed once registered, so the handler runs unlocked.
  entry->handler(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Handler MaxBytesHandler(Handler next, int64_t limit, Handler too_large) {
  return [next = std::move(next), limit, too_large = std::move(too_large)](ResponseWriter& w,
                                                                           Request& r) {
    if (r.ContentLength() > limit) {
      if (too_large) {
        too_large(w, r);
      } else {
        WriteError(w, "http: request body too large", 413);
      }
      return;
    }
    r.SetBodyLimit(limit);
    next(w, r);
  };
}

}  // namespace quelt::net
