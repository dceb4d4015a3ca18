/*
 * Cuts by byte count, then moves the cut to a character boundary towards the shorter result:
 * backwards for a prefix, forwards for a suffix. MiddleBytes joins the two around a marker.
 */
#include "textutil/truncate.h"

#include <cstdint>

#include "base/utf8.h"

namespace quelt::textutil {
namespace {

bool IsContinuation(char c) { return !utf8::RuneStart(static_cast<unsigned char>(c)); }

}  // namespace

std::string PrefixBytes(std::string_view s, int64_t n) {
  // Must come first: a negative n would turn into a huge unsigned budget below.
  if (n < 1) return "";
  if (static_cast<uint64_t>(n) >= s.size()) return std::string(s);
  // n is below s.size() here, so s[cut] can be read. For "ab" and a euro sign with n = 4, cut goes
  // 4, 3, 2.
  size_t cut = static_cast<size_t>(n);
  while (cut > 0 && IsContinuation(s[cut])) --cut;
  return std::string(s.substr(0, cut));
}

std::string SuffixBytes(std::string_view s, int64_t n) {
  if (n < 1) return "";
  if (static_cast<uint64_t>(n) >= s.size()) return std::string(s);
  size_t start = s.size() - static_cast<size_t>(n);
  while (start < s.size() && IsContinuation(s[start])) ++start;
  return std::string(s.substr(start));
}

std::string MiddleBytes(std::string_view s, int64_t n, std::string_view marker) {
  if (n < 1) return "";
  if (static_cast<uint64_t>(n) >= s.size()) return std::string(s);
  const int64_t marker_len = static_cast<int64_t>(marker.size());
  if (marker_len >= n) return PrefixBytes(marker, n);
  const int64_t head_budget = (n - marker_len) / 2;
  std::string out = PrefixBytes(s, head_budget);
  out += marker;
  // Bytes the head gives up at a character boundary are not passed to the tail, so the result can
  // be shorter than n.
  out += SuffixBytes(s, n - marker_len - head_budget);
  return out;
}

}  // namespace quelt::textutil
