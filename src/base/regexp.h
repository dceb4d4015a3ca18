// Regular expressions in RE2 syntax with the matching rules of the system's patterns:
// leftmost-first matches, UTF-8 text, and the conventions of Go's regexp package for repeated
// matching (an empty match right after a previous match is skipped), replacement templates ("$1",
// "${1}",
// "${name}", "$$") and Split. Flags are written inline: (?i) case-insensitive, (?s) dot matches
// a line feed, (?m) ^ and $ match at line breaks, (?U) ungreedy.
//
// Offsets are byte offsets into the searched text. Functions named "...Index" return them as Go
// does: [start, end) pairs, -1 for a group that took no part in the match, and an empty vector
// when nothing matched. `n` of the "All" functions bounds the number of matches; n < 0 means all.
//
// A Regexp is immutable and cheap to copy; one value may be used from many threads.
//
// One difference from Go remains: a byte that is not valid UTF-8 in the text matches nothing
// (RE2), where Go reads it as U+FFFD.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quelt {

class Regexp {
 public:
  // Fails with Go's texts: "error parsing regexp: missing closing ): `a(b`".
  static Result<Regexp> Compile(std::string_view pattern);
  // For patterns fixed in the program: aborts, naming the pattern, when it does not compile.
  static Regexp MustCompile(std::string_view pattern);
  // s with every regular-expression metacharacter escaped: a pattern matching s literally.
  static std::string QuoteMeta(std::string_view s);

  // The source pattern.
  const std::string& String() const;
  // Number of parenthesised groups.
  int NumSubexp() const;
  // Group names by index; index 0 (the whole match) and unnamed groups are "".
  const std::vector<std::string>& SubexpNames() const;
  // Index of the leftmost group with that name; -1 when none.
  int SubexpIndex(std::string_view name) const;

  bool MatchString(std::string_view s) const;

  // The leftmost match; "" when none (use FindStringIndex to tell an empty match from none).
  std::string FindString(std::string_view s) const;
  std::vector<int> FindStringIndex(std::string_view s) const;
  // The match and its groups; a group that took no part is nullopt, one that matched empty
  // text is "". Empty when nothing matched.
  std::vector<std::optional<std::string>> FindStringSubmatch(std::string_view s) const;
  std::vector<int> FindStringSubmatchIndex(std::string_view s) const;

  std::vector<std::string> FindAllString(std::string_view s, int n) const;
  std::vector<std::vector<int>> FindAllStringIndex(std::string_view s, int n) const;
  std::vector<std::vector<std::optional<std::string>>> FindAllStringSubmatch(std::string_view s,
                                                                             int n) const;
  std::vector<std::vector<int>> FindAllStringSubmatchIndex(std::string_view s, int n) const;

  // Replaces every match with repl, in which "$1" / "${1}" is a group's text, "$name" /
  // "${name}" a named group's, and "$$" a "$". The name after "$" is the longest run of
  // letters, digits and "_" ("$1x" is the group named "1x"); a group that does not exist or did
  // not take part reads as "". A "$" not followed by a valid name is kept as it is.
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;
  std::string ReplaceAllStringFunc(std::string_view src,
                                   const std::function<std::string(std::string_view)>& fn) const;
  // Expands template as ReplaceAllString does, for one match of src given by its
  // FindStringSubmatchIndex.
  std::string ExpandString(std::string_view tmpl, std::string_view src,
                           const std::vector<int>& match) const;

  // Splits s around the matches: at most n pieces (n < 0: all, n == 0: none), the last one
  // holding the rest of s.
  std::vector<std::string> Split(std::string_view s, int n) const;

 private:
  Regexp() = default;

  // The leftmost match at or after pos, with ncap groups (group 0 included) as Go's index pairs;
  // empty when none.
  std::vector<int> Exec(std::string_view s, size_t pos, int ncap) const;
  void AllMatches(std::string_view s, int n, int ncap,
                  const std::function<void(const std::vector<int>&)>& deliver) const;
  std::string ReplaceAll(
      std::string_view src, int ncap,
      const std::function<void(std::string&, const std::vector<int>&)>& repl) const;

  std::shared_ptr<const re2::RE2> re_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::string pattern_;
};

}  // namespace quelt
