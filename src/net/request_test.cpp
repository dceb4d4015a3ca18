/*
 * Checks requests built by NewRequest without a server: how each target form splits into path, raw
 * path, query and host, which targets are refused, which query pairs survive, and how the body
 * limit counts. Parsing is table-driven, with a trace naming the method and target of a failing
 * row.
 */
#include "net/request.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quelt::net {
namespace {

// The host "example.com" in a row is NewRequest's default and shows that the target carried no
// host. The CONNECT rows show that a leading '/' wins over the authority form.
TEST(RequestTest, TargetForms) {
  struct Case {
    const char* method;
    const char* target;
    const char* path;
    const char* raw_path;
    const char* raw_query;
    const char* host;
  };
  const Case cases[] = {
      {"GET", "/a%20b/c%2Fd?x=1", "/a b/c/d", "/a%20b/c%2Fd", "x=1", "example.com"},
      {"GET", "/", "/", "/", "", "example.com"},
      {"GET", "//a//b", "//a//b", "//a//b", "", "example.com"},
      {"GET", "http://api.test:8080/v1?q", "/v1", "/v1", "q", "api.test:8080"},
      {"GET", "http://api.test", "/", "/", "", "api.test"},
      {"GET", "HTTP://api.test?q", "/", "/", "q", "api.test"},
      {"GET", "http://api.test//a/b", "//a/b", "//a/b", "", "api.test"},
      {"OPTIONS", "*", "*", "*", "", "example.com"},
      {"CONNECT", "api.test:443", "", "", "", "api.test:443"},
      {"CONNECT", "/tunnel", "/tunnel", "/tunnel", "", "example.com"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    auto r = NewRequest(tc.method, tc.target);
    // Has to be an ASSERT: the lines below dereference the result, which holds no request after a
    // failure.
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ((*r)->Path(), tc.path);
    EXPECT_EQ((*r)->RawPath(), tc.raw_path);
    EXPECT_EQ((*r)->RawQuery(), tc.raw_query);
    EXPECT_EQ((*r)->Host(), tc.host);
    EXPECT_EQ((*r)->Target(), tc.target);
  }
}

// What routing sees must be what the handler sees: a target is either parsed whole by the HTTP
// rules or refused, never read from a guessed position.
TEST(RequestTest, TargetsOutsideTheHTTPFormsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/a%zz"},
      {"GET", "/a%2"},
      {"GET", "nothing"},
      {"GET", "://x/"},
      {"GET", "http:/admin//h/public/x"},  // no authority after the scheme
      {"GET", "http:admin"},
      {"GET", "http:///x"},  // empty authority
      {"GET", "http://"},
      {"GET", "http:"},
      {"GET", "*"},
      {"CONNECT", "*"},
      {"GET", "api.test:443"},
      {"CONNECT", "api.test:443/x"},
      {"CONNECT", "user@api.test:443"},
      {"CONNECT", "api.test:443?q"},
      {"CONNECT", ""},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    EXPECT_FALSE(ParseRequestTarget(method, target).ok());
    // NewRequest must pass the parser's error on rather than return a request with a default
    // target.
    EXPECT_FALSE(NewRequest(method, target).ok());
  }
}

TEST(RequestTest, QueryKeepsTheGoodPairs) {
  // One query covers a repeated name, whose values keep their order, '+' read as a space, an
  // escaped slash, a broken escape that drops only its own pair, and a name without '='.
  auto r = NewRequest("GET", "/?a=1&b=x+y&a=%2F&bad=%zz&c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Query().GetAll("a"), (std::vector<std::string>{"1", "/"}));
  EXPECT_EQ((*r)->Query().Get("b"), "x y");
  EXPECT_TRUE((*r)->Query().Has("c"));
  EXPECT_FALSE((*r)->Query().Has("bad"));
}

TEST(RequestTest, BodyLimitCountsWhatWasRead) {
  auto r = std::move(NewRequest("POST", "/", "0123456789")).value();
  char buf[4];
  ASSERT_EQ(*r->Read(Background(), buf), 4u);
  // Four bytes are already read, so a limit of 6 leaves two. The read after those finds a further
  // byte in the body and fails.
  r->SetBodyLimit(6);
  ASSERT_EQ(*r->Read(Background(), buf), 2u);  // up to the limit
  Result<size_t> over = r->Read(Background(), buf);
  ASSERT_FALSE(over.ok());
  ASSERT_NE(As<MaxBytesError>(over.err()), nullptr);
  EXPECT_EQ(As<MaxBytesError>(over.err())->limit(), 6);

  // A body exactly as long as its limit is accepted: after the fourth byte the extra read meets
  // the end of the body, not another byte.
  auto exact = std::move(NewRequest("POST", "/", "0123")).value();
  exact->SetBodyLimit(4);
  EXPECT_EQ(*exact->ReadAll(Background()), "0123");
}

}  // namespace
}  // namespace quelt::net
