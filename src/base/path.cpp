/*
 * Works on slash-separated paths as text. Clean gives the normal form, and Join, Dir, Rel, Abs and
 * HasPathPrefix build on it, while Base, Ext, Split and IsAbs look at the path as given. Symbolic
 * links are not followed, so "link/../b" becomes "b" wherever the link leads. Only Abs needs
 * outside state, the working directory, and only for a relative path.
 */
#include "base/path.h"

#include "base/file.h"

namespace quelt::filepath {

// Copies one element at a time into `out`, which stays clean throughout. "/a/../../b" goes "/",
// "/a", back to "/", ignores the second ".." at the root and ends as "/b"; the relative
// "a/../../b" ends as "../b".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads path; dotdot marks where ".." may no longer back up (after the root or after
  // leading ".." elements of a relative path).
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] in this condition stays in range, because the branch above already
      // took a '.' that ends the path.
      r += 2;
      if (out.size() > dotdot) {
        // Removes the last element together with its slash: "a/b" becomes "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the ".." just written, so that a following ".." adds to it instead of removing
        // it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <class Range>
std::string JoinRange(const Range& elems) {
  std::string joined;
  bool any = false;
  for (const auto& e : elems) {
    // Skipping empty elements keeps "" and "a" from joining into the rooted "/a".
    if (std::string_view(e).empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  // With no non-empty element the result is empty, not the "." that Clean would give.
  if (!any) return "";
  return Clean(joined);
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> elems) { return JoinRange(elems); }
std::string Join(const std::vector<std::string>& elems) { return JoinRange(elems); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes only has been cut down to one by the loop above.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that "/a" gives "/". A trailing slash counts as ending the directory, so
  // "a/b/" gives "a/b".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  // Stops at the last slash, so "a.b/c" has no extension; "x.tar.gz" gives ".gz".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

// For base "a/b/c" and target "a/d", the shared "a" is passed, "b/c" costs "../..", and the result
// is "../../d".
Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  auto fail = [&] {
    return NewError("Rel: can't make " + std::string(target_path) + " relative to " +
                    std::string(base_path));
  };
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (base == targ) return std::string(".");
  // As empty text, "." has no elements to compare or climb out of.
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  const bool base_rooted = !base.empty() && base[0] == '/';
  const bool targ_rooted = !targ.empty() && targ[0] == '/';
  if (base_rooted != targ_rooted) return fail();

  // Move [b0, bi) and [t0, ti) over equal elements until the first that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0))
      break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing back out of a ".." would need the name of the directory it left, which the text does
  // not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 == bl) return targ.substr(t0);
  // Base elements are left: climb out of each before going down into target.
  std::string out = "..";
  // `out` already counts the first remaining element; each slash means one more.
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) {
    out.push_back('/');
    out.append(targ, t0);
  }
  return out;
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  QUELT_ASSIGN_OR_RETURN(std::string wd, Getwd());
  return Join(wd, path);
}

bool HasPathPrefix(std::string_view path, std::string_view prefix) {
  std::string p = Clean(path);
  std::string pre = Clean(prefix);
  if (IsAbs(p) != IsAbs(pre)) return false;
  // Only a whole ".." element leaves the current directory; a name like "..x" is still inside it.
  if (pre == ".") return p != ".." && !p.starts_with("../");
  // Handled apart because the boundary test below would look for a slash at p[1], which "/a" does
  // not have.
  if (pre == "/") return true;
  if (!p.starts_with(pre)) return false;
  // The match must end at an element boundary: "/a/bc" does not lie under "/a/b".
  return p.size() == pre.size() || p[pre.size()] == '/';
}

}  // namespace quelt::filepath
