// Lexical path helpers with the rules of slash-separated paths the system's texts were written
// for: `Clean` removes ".", "..", repeated and trailing slashes without touching the file system
// (unlike std::filesystem::lexically_normal, it never keeps a trailing slash and turns "" into
// ".").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quelt::filepath {

// The shortest path naming the same file by lexical processing alone: repeated slashes become
// one, "." elements go, "x/.." pairs go, ".." at the start of a rooted path goes, the trailing
// slash goes (except for "/"); an empty result is ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <class... Elems>
std::string Join(const Elems&... elems) {
  return Join({std::string_view(elems)...});
}

// The last element, trailing slashes removed: "/a/b/" gives "b", "" gives ".", "///" gives "/".
std::string Base(std::string_view path);
// Everything but the last element, cleaned: "/a/b" gives "/a", "b" gives ".".
std::string Dir(std::string_view path);
// The suffix of the last element from its final dot: "a/b.tar.gz" gives ".gz", "a.d/b" gives "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Splits after the final slash: "a/b/c" gives {"a/b/", "c"}; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// A relative path that names target when joined to base ("a/b", "a/c/d" gives "../c/d").
// Fails when one path is rooted and the other is not, or when base climbs above where target can
// be reached lexically: "Rel: can't make <target> relative to <base>".
Result<std::string> Rel(std::string_view base, std::string_view target);

// The absolute, cleaned form of path, joined to the working folder when relative.
Result<std::string> Abs(std::string_view path);

// True when path is prefix or lies beneath it, compared element by element after cleaning both:
// "/a/b" is under "/a" but "/ab" is not; "/" contains every rooted path and "." every relative
// path that does not climb out with "..". Rooted and relative paths never contain each other.
bool HasPathPrefix(std::string_view path, std::string_view prefix);

}  // namespace quelt::filepath
