// ServeMux: the request router, with the pattern semantics of a modern Go ServeMux.
//
// A pattern is "[METHOD ][HOST]/PATH". PATH segments are literals (percent-decoded), "{name}"
// (one segment), "{name...}" (the rest of the path, last only) or "{$}" (the end of a path that
// ends in a slash, last only); a pattern ending in "/" matches its whole subtree. A request path
// is split on its literal slashes and each segment decoded on its own, so "%2F" never splits a
// segment. Among the patterns matching a request the most specific wins (one with a host beats
// those without); two patterns that could both match some request without either being more
// specific are refused at registration. GET patterns also serve HEAD.
//
// Dispatch: an unclean path ("//a", "/a/./b", "/x/../y", also with encoded dots) is redirected
// with 301 to its clean form, query kept, and never dispatched; "/dir" is redirected to "/dir/"
// when only the subtree pattern matches; a path matched only by patterns of other methods gets
// 405 with a sorted Allow header; anything else unmatched gets 404 "404 page not found\n".
//
// Registration and dispatch may run concurrently.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace quelt::net {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers handler for pattern. Fails on a malformed pattern ("parsing \"GET x\": ...") and on
  // a conflict, naming both patterns and a path they both match.
  Error Handle(std::string_view pattern, Handler handler);

  // Routes r (see the file comment); sets r's pattern and path values before calling the
  // handler.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A Handler that calls ServeHTTP; the mux must outlive it.
  Handler AsHandler() const;

 private:
  struct Entry;
  const Entry* Find(std::string_view host, std::string_view method,
                    const std::vector<std::string>& segments, bool trailing_slash) const;
  std::vector<std::string> AllowedMethods(std::string_view host,
                                          const std::vector<std::string>& segments,
                                          bool trailing_slash) const;

  // Calls fn for every entry that can match a path with these segments: those whose first one or
  // two literal segments equal the path's, and those that begin with a wildcard.
  template <class F>
  void ForCandidates(const std::vector<std::string>& segments, F&& fn) const;

  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // The index of entries_ by leading literal segments: keyed by the first two when both are
  // literal, else by the first when it is literal; the rest apply to every path.
  std::map<std::string, std::vector<const Entry*>, std::less<>> byTwo_;
  std::map<std::string, std::vector<const Entry*>, std::less<>> byOne_;
  std::vector<const Entry*> unindexed_;
};

// Answers 413 (through too_large when given, else "http: request body too large") before
// calling next when the request declares a body longer than limit; otherwise limits the body to
// limit bytes, so a body of unknown length fails with a MaxBytesError once it passes the limit.
Handler MaxBytesHandler(Handler next, int64_t limit, Handler too_large = nullptr);

}  // namespace quelt::net
