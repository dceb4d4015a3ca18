/*
 * Drives ServeMux, Redirect and MaxBytesHandler through in-memory requests and checks the recorded
 * status, headers and body. Most tests are tables: a row gives an input and the exact reply or
 * error text expected, and SCOPED_TRACE puts the row into any failure. Register installs handlers
 * that answer with their own pattern, so a reply body tells which pattern won; Serve sends one
 * request and returns the recorder. The conflict tests build a new mux per pair of patterns, since
 * an earlier registration would change the outcome of a later one.
 */
#include "net/router.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quelt::net {
namespace {

using ::testing::HasSubstr;

// Serves one request through mux into a recorder.
ResponseRecorder Serve(const ServeMux& mux, std::string_view method, std::string_view target,
                       std::string_view host = "") {
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void.
  auto r = NewRequest(method, target);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  // An empty host leaves the request with the host NewRequest gave it.
  if (!host.empty()) (*r)->SetHost(std::string(host));
  ResponseRecorder rec;
  mux.ServeHTTP(rec, **r);
  return rec;
}

// Registers patterns whose handlers answer "<pattern> <name>=<value>..." for the given names.
void Register(ServeMux& mux, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    // p is captured by copy: the patterns usually sit in a temporary vector that is gone by the
    // time Serve runs the handler.
    Error err = mux.Handle(p, [p](ResponseWriter& w, Request& r) {
      std::string out = r.Pattern();
      EXPECT_EQ(out, p);
      for (const char* name : {"id", "path", "rest"}) {
        // The closing brace is left out of the search so that "{path" finds both "{path}" and
        // "{path...}". Wildcards with other names, such as {x}, add nothing to the reply.
        if (p.find(std::string("{") + name) != std::string::npos) {
          out += " " + std::string(name) + "=" + std::string(r.PathValue(name));
        }
      }
      w.Write(out).IgnoreError();
    });
    // A failure here ends Register but not the test that called it.
    ASSERT_FALSE(err) << err.Message();
  }
}

TEST(ServeMuxTest, MostSpecificPatternWins) {
  ServeMux mux;
  // All patterns share one mux, so that they compete for the same paths; registering them also
  // shows that none of these overlaps counts as a conflict.
  Register(mux, {"/", "/items/", "/items/{id}", "GET /items/{id}", "GET /items/special",
                 "/items/{id}/edit", "GET /files/{path...}", "/exact/{$}", "/exact/",
                 "api.example.org/items/{id}", "HEAD /items/head", "GET /items/head", "/a%2Fb/x"});
  struct Case {
    const char* method;
    const char* target;
    const char* host;
    const char* want;
  };
  // The winner depends on the method as well as the path: POST /items/special can't use the
  // literal GET pattern, so it falls to "/items/{id}" with id=special. "/a%2Fb/x" has the two
  // segments "a/b" and "x", while "/a/b/x" has three and is left to "/". A host matches regardless
  // of case and port.
  const Case cases[] = {
      {"GET", "/", "", "/"},
      {"GET", "/unknown/deep", "", "/"},
      {"GET", "/items/", "", "/items/"},
      {"GET", "/items/7", "", "GET /items/{id} id=7"},
      {"DELETE", "/items/7", "", "/items/{id} id=7"},
      {"HEAD", "/items/7", "", "GET /items/{id} id=7"},
      {"GET", "/items/special", "", "GET /items/special"},
      {"POST", "/items/special", "", "/items/{id} id=special"},
      {"GET", "/items/7/edit", "", "/items/{id}/edit id=7"},
      {"GET", "/items/7/other", "", "/items/"},
      {"GET", "/items/a%2Fb", "", "GET /items/{id} id=a/b"},
      {"GET", "/items/%41", "", "GET /items/{id} id=A"},
      {"GET", "/files/a/b%2Fc/d", "", "GET /files/{path...} path=a/b/c/d"},
      {"GET", "/files/", "", "GET /files/{path...} path="},
      {"GET", "/files/x/", "", "GET /files/{path...} path=x/"},
      {"GET", "/exact/", "", "/exact/{$}"},
      {"GET", "/exact/more", "", "/exact/"},
      {"GET", "/items/7", "api.example.org", "api.example.org/items/{id} id=7"},
      {"GET", "/items/7", "API.example.org:8080", "api.example.org/items/{id} id=7"},
      {"GET", "/items/special", "api.example.org", "api.example.org/items/{id} id=special"},
      {"HEAD", "/items/head", "", "HEAD /items/head"},
      {"GET", "/items/head", "", "GET /items/head"},
      {"GET", "/a%2Fb/x", "", "/a%2Fb/x"},
      {"GET", "/a/b/x", "", "/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " host=" + tc.host);
    ResponseRecorder rec = Serve(mux, tc.method, tc.target, tc.host);
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(), tc.want);
  }
}

TEST(ServeMuxTest, ConflictingPatternsAreRefused) {
  struct Case {
    const char* first;
    const char* second;
    const char* conflict;  // part of the error; nullptr when both register
  };
  // The pattern registered second is the one the message speaks of first, so "GET /a/{x}" and
  // "/a/b" appear in both orders with different wording: "more methods" one way, "fewer methods"
  // the other. "GET /a" and "HEAD /a" coexist although GET also serves HEAD, as the HEAD pattern
  // is the more specific. "/a/{x}" and "/a/{x}/" share no path, because the second needs a slash
  // after the segment.
  const Case cases[] = {
      {"/a", "/a", "/a matches the same requests as /a"},
      {"GET /a/{x}", "GET /a/{y}", "matches the same requests as"},
      {"/a/", "/a/{rest...}", "matches the same requests as"},
      {"/a/{x}", "/{y}/b",
       "/{y}/b and /a/{x} both match some paths, like \"/a/b\".\nBut neither is more specific "
       "than the other.\n/{y}/b matches \"/y/b\", but /a/{x} doesn't.\n/a/{x} matches "
       "\"/a/x\", but /{y}/b doesn't."},
      {"/a/{x...}", "/{y}/b", "both match some paths"},
      {"GET /a/{x}", "/a/b",
       "/a/b matches more methods than GET /a/{x}, but has a more specific path pattern"},
      {"/a/b", "GET /a/{x}",
       "GET /a/{x} matches fewer methods than /a/b, but has a more general path pattern"},
      {"GET /a", "POST /a", nullptr},
      {"GET /a", "HEAD /a", nullptr},
      {"/a/{$}", "/a/", nullptr},
      {"/a/{x}", "/a/b", nullptr},
      {"/{x}/{y}", "/{z}/b", nullptr},
      {"example.com/a", "/a", nullptr},
      {"example.com/a", "example.org/a", nullptr},
      {"/a/{x}", "/a/{x}/", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.first) + " then " + tc.second);
    ServeMux mux;
    auto noop = [](ResponseWriter&, Request&) {};
    // The first pattern must register alone, so that an error from the second can only come from
    // the pair.
    ASSERT_FALSE(mux.Handle(tc.first, noop));
    Error err = mux.Handle(tc.second, noop);
    if (!tc.conflict) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(std::string("pattern \"") + tc.second +
                                         "\" conflicts with pattern \"" + tc.first + "\""));
    EXPECT_THAT(err.Message(), HasSubstr(tc.conflict));
  }
}

// Whether a mux holding pattern alone dispatches GET path to it.
bool Serves(const std::string& pattern, const std::string& path) {
  // A redirect counts as not serving: with "/a/" alone, a GET of "/a" gets 301, so the status
  // check yields false. The body is compared by prefix because Register's handler may append path
  // values.
  ServeMux mux;
  Register(mux, {pattern});
  ResponseRecorder rec = Serve(mux, "GET", path);
  return rec.status() == 200 && rec.body().starts_with(pattern);
}

// The double-quoted texts of s, in order.
std::vector<std::string> Quoted(std::string_view s) {
  std::vector<std::string> out;
  // The search resumes after the closing quote; otherwise that quote would be taken for the next
  // opening one. For the text "b" c "d", quotes included, the result is b and d. A last quote
  // without a partner ends the loop.
  for (size_t open = s.find('"'); open != std::string_view::npos; open = s.find('"', open)) {
    size_t close = s.find('"', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(s.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return out;
}

// The paths a conflict message gives as examples are paths the patterns do (or do not) match.
TEST(ServeMuxTest, ConflictExamplesAreTrue) {
  const std::vector<std::string> patterns = {
      "/",          "/a",           "/a/",      "/{x}",        "/{x}/",         "/a/b",
      "/a/{x}",     "/{x}/b",       "/{x}/{y}", "/a/{x...}",   "/{x}/{y...}",   "/{x}/{$}",
      "/a/{$}",     "/{x}/{y}/{$}", "/{x}/b/",  "/a/b/{x...}", "/{x}/b/{y...}", "/a%2Fb/{x}",
      "/{x}/a%2Fb", "/{x}/{y}/c"};
  int overlaps = 0;
  // Takes the pairs in both orders, and each pattern with itself, since the message depends on
  // which came first.
  for (const std::string& first : patterns) {
    for (const std::string& second : patterns) {
      ServeMux mux;
      auto noop = [](ResponseWriter&, Request&) {};
      ASSERT_FALSE(mux.Handle(first, noop));
      Error err = mux.Handle(second, noop);
      // Skips pairs that register and those reported as matching the same requests, whose message
      // has no example paths to check.
      if (!err || err.Message().find("both match some paths") == std::string::npos) continue;
      SCOPED_TRACE(err.Message());
      ++overlaps;
      std::vector<std::string> q = Quoted(err.Message());
      // Stops here on any other count, as the indexing below needs all five. The new pattern's own
      // example comes before the old one's, hence only_second at 3 and only_first at 4.
      ASSERT_EQ(q.size(), 5u);  // the two patterns, then the three example paths
      const std::string& both = q[2];
      const std::string& only_second = q[3];
      const std::string& only_first = q[4];
      EXPECT_TRUE(Serves(first, both));
      EXPECT_TRUE(Serves(second, both));
      EXPECT_TRUE(Serves(second, only_second));
      EXPECT_FALSE(Serves(first, only_second));
      EXPECT_TRUE(Serves(first, only_first));
      EXPECT_FALSE(Serves(second, only_first));
    }
  }
  // Keeps the test from passing emptily: if the message were reworded, the filter above would skip
  // every pair and nothing would be checked.
  EXPECT_GT(overlaps, 20);
}

TEST(ServeMuxTest, MalformedPatternsAreRefused) {
  // "GET" has no space, so it is read as a host and path rather than a method, and fails for lack
  // of a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty pattern"},
      {"GET", "host/path missing /"},
      {"G@T /x", "invalid method \"G@T\""},
      {"/a/{x}y", "bad wildcard segment (must end with '}')"},
      {"/a/x{y}", "bad wildcard segment (must start with '{')"},
      {"/{a...}/b", "{...} wildcard not at end"},
      {"/{$}/x", "{$} not at end"},
      {"/{}", "empty wildcard"},
      {"/{1x}", "bad wildcard name \"1x\""},
      {"/{x}/{x}", "duplicate wildcard name \"x\""},
      {"/a/../b", "pattern with unclean path can never match"},
      {"host{x}/a", "host contains '{'"},
  };
  for (const auto& [pattern, want] : cases) {
    SCOPED_TRACE(pattern);
    ServeMux mux;
    Error err = mux.Handle(pattern, [](ResponseWriter&, Request&) {});
    ASSERT_TRUE(err);
    // The reason must follow the quoted pattern directly, so an error that arises for another
    // cause doesn't pass.
    EXPECT_THAT(err.Message(), HasSubstr(std::string("parsing \"") + pattern + "\": " + want));
  }
  ServeMux mux;
  // A null handler is refused even though the pattern is valid.
  EXPECT_TRUE(mux.Handle("/x", nullptr));
}

TEST(ServeMuxTest, MethodNotAllowedAndNotFound) {
  ServeMux mux;
  Register(mux, {"GET /r", "POST /r", "PUT /r/{id}", "DELETE /d/"});
  ResponseRecorder r405 = Serve(mux, "DELETE", "/r");
  EXPECT_EQ(r405.status(), 405);
  // HEAD is listed without a pattern of its own because "GET /r" serves it.
  EXPECT_EQ(r405.sent_header().Get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(r405.body(), "Method Not Allowed\n");

  EXPECT_EQ(Serve(mux, "GET", "/r/1").sent_header().Get("Allow"), "PUT");
  EXPECT_EQ(Serve(mux, "HEAD", "/r").body(), "GET /r");
  EXPECT_EQ(Serve(mux, "GET", "/d/x/y").sent_header().Get("Allow"), "DELETE");

  ResponseRecorder r404 = Serve(mux, "GET", "/nothing");
  EXPECT_EQ(r404.status(), 404);
  EXPECT_EQ(r404.body(), "404 page not found\n");
  EXPECT_EQ(r404.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  // This is 404, not 405: "/r" doesn't match a path with a trailing slash, "{id}" doesn't match an
  // empty segment, and a slash is never removed by redirect.
  EXPECT_EQ(Serve(mux, "GET", "/r/").status(), 404);
}

TEST(ServeMuxTest, UncleanPathsAndDirectoriesRedirect) {
  ServeMux mux;
  int calls = 0;
  // "/" matches any path, so without the redirects these requests would reach a handler. It
  // matches "/dir" too, yet the redirect to "/dir/" is expected to win.
  for (const char* p : {"/api", "/a/b", "/a", "/b", "/dir/", "/"}) {
    ASSERT_FALSE(mux.Handle(p, [&](ResponseWriter& w, Request&) {
      ++calls;
      w.WriteHeader(200);
    }));
  }
  // Encoded dots count as dots: in "/a/%2e%2E/b" the middle segment is ".." and removes "a",
  // leaving "/b". A trailing slash survives cleaning, so "/a/b/.." gives "/a" but "/a/b/../" gives
  // "/a/". "/x/..//dir" cleans to "/dir" and gains its slash in the same redirect, not in a second
  // one.
  const std::pair<const char*, const char*> cases[] = {
      {"//a", "/a"},
      {"/a/./b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/x/../api", "/api"},
      {"/x/../api?q=1&r=%2F", "/api?q=1&r=%2F"},
      {"/a/%2e%2E/b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/dir", "/dir/"},
      {"/dir?x=1", "/dir/?x=1"},
      {"/x/..//dir", "/dir/"},
      // The Location says no more than the path: bytes a browser would read differently are
      // escaped, and the query goes as sent.
      {"//\\evil.example/?#%zz", "/%5Cevil.example/?#%zz"},
      {"/x/../a#b?q=1", "/a%23b?q=1"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    ResponseRecorder rec = Serve(mux, "GET", target);
    EXPECT_EQ(rec.status(), 301);
    EXPECT_EQ(rec.sent_header().Get("Location"), location);
    std::string href = location;
    // The body holds the location as HTML, where "&" must be escaped. Replacing one is enough,
    // since no row has more.
    if (size_t amp = href.find('&'); amp != std::string::npos) href.replace(amp, 1, "&amp;");
    EXPECT_EQ(rec.body(), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    EXPECT_FALSE(Serve(mux, "POST", target).body().size()) << "only GET gets a body";
  }
  // Checked before the clean requests below, which do raise the counter.
  EXPECT_EQ(calls, 0);
  // Clean paths are served, including ones with encoded bytes that are not dots.
  EXPECT_EQ(Serve(mux, "GET", "/a%2Fb").status(), 200);
  EXPECT_EQ(Serve(mux, "GET", "/dir/").status(), 200);
  // "/a%2Fb" is the single segment "a/b", so it is served by "/" and not by "/a/b".
  EXPECT_EQ(calls, 2);
}

TEST(RedirectTest, RelativeTargetsResolveAgainstTheRequestPath) {
  // Relative targets start from "/a/b/", the request path up to its last slash: "../d" climbs to
  // "/a/" and gives "/a/d". Two climbs followed by an empty segment would leave a path starting
  // with "//", so "/." is put in front.
  const std::pair<const char*, const char*> cases[] = {
      {"../d?x=1", "/a/d?x=1"},
      {"e/", "/a/b/e/"},
      {"/x/./y", "/x/y"},
      {"https://other.test/p", "https://other.test/p"},
      // A path that comes to start with "//" must not turn into a host.
      {"../..//evil.example/x", "/.//evil.example/x"},
      {"../.././/evil.example", "/.//evil.example"},
  };
  for (const auto& [target, want] : cases) {
    auto r = NewRequest("GET", "/a/b/c");
    ASSERT_TRUE(r.ok());
    ResponseRecorder rec;
    Redirect(rec, **r, target, 302);
    EXPECT_EQ(rec.status(), 302);
    EXPECT_EQ(rec.sent_header().Get("Location"), want) << target;
  }
  // A target that is not a URL is never copied into a Location.
  auto r = NewRequest("GET", "/a/b/c");
  ASSERT_TRUE(r.ok());
  ResponseRecorder rec;
  Redirect(rec, **r, "/\\evil.example/%zz", 302);
  // "%zz" is not a valid percent escape, so the 302 asked for becomes a 500.
  EXPECT_EQ(rec.status(), 500);
  EXPECT_FALSE(rec.sent_header().Has("Location"));
}

TEST(ServeMuxTest, MaxBytesHandlerLimitsTheBody) {
  // Reports the outcome of the read in the body, which tells a request refused before the handler
  // from one that failed while reading.
  auto read_all = [](ResponseWriter& w, Request& r) {
    Result<std::string> body = r.ReadAll(r.Context());
    w.Write(body.ok() ? "ok " + *body : "error " + body.err().Message()).IgnoreError();
  };
  // One handler serves all rows, so the limit must be counted afresh for each request.
  Handler limited = MaxBytesHandler(read_all, 4);
  struct Case {
    std::string body;
    int64_t declared;
    int status;
    std::string reply;
  };
  // The limit is inclusive: 4 bytes pass. A declared 5 is refused with 413 before read_all runs.
  // With -1 the request is let through, the read fails past 4 bytes, and the status stays 200
  // because read_all writes the error itself.
  const Case cases[] = {
      {"abcd", 4, 200, "ok abcd"},
      {"abcde", 5, 413, "http: request body too large\n"},
      {"abcde", -1, 200, "error http: request body too large"},  // unknown length
      {"abc", -1, 200, "ok abc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The request carries the real body; the declared length is then set apart from it, which lets
    // a row give -1 for unknown.
    auto r = NewRequest("POST", "/", tc.body);
    ASSERT_TRUE(r.ok());
    (*r)->SetContentLength(tc.declared);
    ResponseRecorder rec;
    limited(rec, **r);
    EXPECT_EQ(rec.status(), tc.status);
    EXPECT_EQ(rec.body(), tc.reply);
  }
}

}  // namespace
}  // namespace quelt::net
