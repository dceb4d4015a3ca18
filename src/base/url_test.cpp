#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt::url {
namespace {

// A compact text of every field, so one table line states a whole parse.
std::string Describe(const URL& u) {
  std::string s = "scheme=" + u.Scheme;
  if (!u.Opaque.empty()) s += " opaque=" + u.Opaque;
  if (u.User) {
    s += " user=" + u.User->Username();
    if (u.User->PasswordSet()) s += " pass=" + u.User->Password();
  }
  if (!u.Host.empty()) s += " host=" + u.Host;
  if (!u.Path.empty()) s += " path=" + u.Path;
  if (!u.RawPath.empty()) s += " rawpath=" + u.RawPath;
  if (u.OmitHost) s += " omithost";
  if (u.ForceQuery) s += " forcequery";
  if (!u.RawQuery.empty()) s += " query=" + u.RawQuery;
  if (!u.Fragment.empty()) s += " frag=" + u.Fragment;
  if (!u.RawFragment.empty()) s += " rawfrag=" + u.RawFragment;
  return s;
}

TEST(URLTest, ParseAndStringTable) {
  struct Case {
    std::string input, fields;
    std::string output;  // "" means String() gives the input back
  } cases[] = {
      {"http://www.google.com", "scheme=http host=www.google.com"},
      {"http://www.google.com/", "scheme=http host=www.google.com path=/"},
      {"http://www.google.com/file%20one%26two",
       "scheme=http host=www.google.com path=/file one&two rawpath=/file%20one%26two"},
      {"http://www.google.com/a%20b", "scheme=http host=www.google.com path=/a b"},
      {"ftp://webmaster@www.google.com/", "scheme=ftp user=webmaster host=www.google.com path=/"},
      {"ftp://john%20doe@www.google.com/", "scheme=ftp user=john doe host=www.google.com path=/"},
      {"http://user:password@google.com", "scheme=http user=user pass=password host=google.com"},
      {"http://user:@google.com", "scheme=http user=user pass= host=google.com"},
      {"http://j@ne:password@google.com", "scheme=http user=j@ne pass=password host=google.com",
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com", "scheme=http user=jane pass=p@ssword host=google.com",
       "http://jane:p%40ssword@google.com"},
      {"http://www.google.com/?", "scheme=http host=www.google.com path=/ forcequery"},
      {"http://www.google.com/?foo=bar?", "scheme=http host=www.google.com path=/ query=foo=bar?"},
      {"http://www.google.com/?q=go+language#foo",
       "scheme=http host=www.google.com path=/ query=q=go+language frag=foo"},
      {"http://www.google.com/?q=go%20language#foo%26bar",
       "scheme=http host=www.google.com path=/ query=q=go%20language frag=foo&bar "
       "rawfrag=foo%26bar"},
      {"http://www.google.com/#a%20b", "scheme=http host=www.google.com path=/ frag=a b"},
      {"mailto:webmaster@golang.org", "scheme=mailto opaque=webmaster@golang.org"},
      {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn",
       "scheme=magnet query=xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn"},
      {"mailto:?subject=hi", "scheme=mailto query=subject=hi"},
      {"/foo?query=http://bad", "scheme= path=/foo query=query=http://bad"},
      {"//foo", "scheme= host=foo"},
      {"//user@foo/path?a=b", "scheme= user=user host=foo path=/path query=a=b"},
      {"file:///home/adg/rabbits", "scheme=file path=/home/adg/rabbits"},
      {"file:/home/adg/rabbits", "scheme=file path=/home/adg/rabbits omithost"},
      {"HTTP://www.Example.com/", "scheme=http host=www.Example.com path=/",
       "http://www.Example.com/"},
      {"http://[fe80::1]:8080/", "scheme=http host=[fe80::1]:8080 path=/"},
      {"http://[fe80::1%25en0]/", "scheme=http host=[fe80::1%en0] path=/"},
      {"http://[fe80::1%25%65%6e%301-._~]:8080/", "scheme=http host=[fe80::1%en01-._~]:8080 path=/",
       "http://[fe80::1%25en01-._~]:8080/"},
      {"http://[fe80::1%25%C3%A9]/", "scheme=http host=[fe80::1%\xc3\xa9] path=/"},
      {"http://[fe80::1%25\xc3\xa9]/", "scheme=http host=[fe80::1%\xc3\xa9] path=/",
       "http://[fe80::1%25%C3%A9]/"},
      {"http://192.168.0.2:/foo", "scheme=http host=192.168.0.2: path=/foo"},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       "scheme=http host=rest.rsc.io path=/foo/bar/baz/quux rawpath=/foo%2fbar/baz%2Fquux "
       "query=alt=media"},
      {"http://host/!$&'()*+,;=:@[hello]",
       "scheme=http host=host path=/!$&'()*+,;=:@[hello] rawpath=/!$&'()*+,;=:@[hello]"},
      {"http://example.com/oid/[order_id]",
       "scheme=http host=example.com path=/oid/[order_id] rawpath=/oid/[order_id]"},
      {"mysql://a,b,c/bar", "scheme=mysql host=a,b,c path=/bar"},
      {"scheme://!$&'()*+,;=hello!:1/path", "scheme=scheme host=!$&'()*+,;=hello!:1 path=/path"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
       "scheme=http host=hello.\xe4\xb8\x96\xe7\x95\x8c.com path=/foo",
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://example.com//foo", "scheme=http host=example.com path=//foo"},
      {"a/b/c", "scheme= path=a/b/c"},
      {"cache_object/:foo/bar", "scheme= path=cache_object/:foo/bar"},
      {"?q=1", "scheme= query=q=1"},
      {"#frag", "scheme= frag=frag"},
      {"*", "scheme= path=*"},
      {"", "scheme="},
  };
  for (const Case& c : cases) {
    Result<URL> u = Parse(c.input);
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.err().Message();
    EXPECT_EQ(Describe(*u), c.fields) << c.input;
    std::string want = c.output.empty() ? c.input : c.output;
    EXPECT_EQ(u->String(), want) << c.input;
    // The printed form parses back to the same URL.
    Result<URL> again = Parse(u->String());
    ASSERT_TRUE(again.ok()) << u->String();
    EXPECT_EQ(Describe(*again), Describe(*u)) << c.input;
  }
}

TEST(URLTest, StringOfBuiltURLs) {
  URL u;
  u.Scheme = "https";
  u.Host = "example.com";
  u.Path = "a b/c?d";
  u.RawQuery = "x=1";
  u.Fragment = "top section";
  EXPECT_EQ(u.String(), "https://example.com/a%20b/c%3Fd?x=1#top%20section");

  URL rel;
  rel.Path = "this:that";
  EXPECT_EQ(rel.String(), "./this:that");  // would otherwise read as a scheme

  URL with_user;
  with_user.Scheme = "ssh";
  with_user.User = UserPassword("git:x", "p@ss/word");
  with_user.Host = "host";
  EXPECT_EQ(with_user.String(), "ssh://git%3Ax:p%40ss%2Fword@host");
  EXPECT_EQ(with_user.Redacted(), "ssh://git%3Ax:xxxxx@host");

  // A RawPath that no longer matches Path is ignored.
  Result<URL> parsed = Parse("http://h/a%2Fb");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->EscapedPath(), "/a%2Fb");
  parsed->Path = "/other";
  EXPECT_EQ(parsed->EscapedPath(), "/other");
}

// A URL whose printed form would read back with part of its path as a host is printed so that
// the path stays a path (the same one once dot segments are removed).
TEST(URLTest, StringKeepsAPathAPath) {
  auto built = [](std::string scheme, std::optional<Userinfo> user, std::string path,
                  bool omit_host) {
    URL u;
    u.Scheme = std::move(scheme);
    u.User = std::move(user);
    u.Path = std::move(path);
    u.OmitHost = omit_host;
    return u;
  };
  struct Case {
    URL url;
    std::string want;
    std::string path_read_back;
  } cases[] = {
      {built("http", std::nullopt, "evil.example/x", false), "http:///evil.example/x",
       "/evil.example/x"},
      {built("https", User("user"), "example.com/path", false), "https://user@/example.com/path",
       "/example.com/path"},
      {built("", std::nullopt, "//evil.example/x", false), "/.//evil.example/x",
       "/.//evil.example/x"},
      {built("http", std::nullopt, "//evil.example/x", true), "http:/.//evil.example/x",
       "/.//evil.example/x"},
      {*Parse("%2F%2Fevil.example/x<"), "/.//evil.example/x%3C", "/.//evil.example/x<"},
      // Parsed as a path, but a browser would read "///h" as a host too.
      {*Parse("///threeslashes"), "/.///threeslashes", "/.///threeslashes"},
  };
  for (const Case& c : cases) {
    std::string text = c.url.String();
    EXPECT_EQ(text, c.want);
    Result<URL> back = Parse(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->Host, "") << text;
    EXPECT_EQ(back->Path, c.path_read_back) << text;
  }
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string input, want;
  } cases[] = {
      {"x", ""},  // a relative path, fine
      {":", "parse \":\": missing protocol scheme"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]a", "parse \"http://[::1]a\": invalid port \"a\" after host"},
      {"http://[::1]%23", "parse \"http://[::1]%23\": invalid port \"%23\" after host"},
      {"http://host:8x/", "parse \"http://host:8x/\": invalid port \":8x\" after host"},
      {"http://[fe80::1%en0]/", "parse \"http://[fe80::1%en0]/\": invalid URL escape \"%en\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%2", "parse \"http://x/%2\": invalid URL escape \"%2\""},
      {"%", "parse \"%\": invalid URL escape \"%\""},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
      {"http://user^name@host/", "parse \"http://user^name@host/\": net/url: invalid userinfo"},
      {"http://foo.com/ctl\x7f",
       "parse \"http://foo.com/ctl\\x7f\": net/url: invalid control character in URL"},
      {"http://foo.com/\r\nX-Injected: 1",
       "parse \"http://foo.com/\\r\\nX-Injected: 1\": net/url: invalid control character in URL"},
      {"cache_object:foo/bar",
       "parse \"cache_object:foo/bar\": first path segment in URL cannot contain colon"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
  };
  for (const Case& c : cases) {
    Result<URL> u = Parse(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(u.ok()) << c.input;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.input << " parsed as " << u->String();
    EXPECT_EQ(u.err().Message(), c.want);
    const auto* typed = As<URLError>(u.err());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->op(), "parse");
  }
}

TEST(URLTest, ParseRequestURI) {
  struct Case {
    std::string input, fields, error;
  } cases[] = {
      {"http://foo.com/", "scheme=http host=foo.com path=/", ""},
      {"/x/y?z=1#notfrag", "scheme= path=/x/y query=z=1#notfrag", ""},
      {"//not-a-host/path", "scheme= path=//not-a-host/path", ""},
      {"*", "scheme= path=*", ""},
      {"", "", "parse \"\": empty url"},
      {"foo.html", "", "parse \"foo.html\": invalid URI for request"},
      {"../dir/", "", "parse \"../dir/\": invalid URI for request"},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseRequestURI(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok()) << c.input;
      EXPECT_EQ(u.err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.input << ": " << u.err().Message();
    EXPECT_EQ(Describe(*u), c.fields);
  }
  Result<URL> u = ParseRequestURI("/a%20b?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->RequestURI(), "/a%20b?x=1");
  EXPECT_EQ(Parse("http://h")->RequestURI(), "/");
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  } cases[] = {
      {"foo.com:80", "foo.com", "80"},
      {"foo.com", "foo.com", ""},
      {"foo.com:", "foo.com", ""},
      {"FOO.COM", "FOO.COM", ""},
      {"1.2.3.4", "1.2.3.4", ""},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[1:2:3:4]", "1:2:3:4", ""},
      {"[1:2:3:4]:80", "1:2:3:4", "80"},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"localhost:http", "localhost:http", ""},  // a port must be numeric
      {"[::1]:http", "[::1]:http", ""},
  };
  for (const Case& c : cases) {
    URL u;
    u.Host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(URLTest, QueryValues) {
  Result<URL> u = Parse("http://x/?q=a+b&q=c%20d&empty=&flag&amp;=1&bad=%zz");
  ASSERT_TRUE(u.ok());
  Values v = u->Query();  // lenient: the bad pairs are dropped, the rest kept
  EXPECT_EQ(v.GetAll("q"), (std::vector<std::string>{"a b", "c d"}));
  EXPECT_EQ(v.Get("q"), "a b");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_FALSE(v.Has("amp;"));  // ';' is not a separator, and spoils its pair
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("missing"));
  EXPECT_TRUE(v.GetAll("missing").empty());

  v.Set("q", "only");
  v.Add("z", "1 2");
  v.Add("a", "&=");
  v.Del("flag");
  v.Del("not-there");
  EXPECT_EQ(v.Encode(), "a=%26%3D&empty=&q=only&z=1+2");
}

TEST(URLTest, ParseQueryStrict) {
  struct Case {
    std::string query, encoded, error;
  } cases[] = {
      {"a=1", "a=1", ""},
      {"a=1&b=2", "a=1&b=2", ""},
      {"b=2&a=1&a=2&a=banana", "a=1&a=2&a=banana&b=2", ""},
      {"ascii=%3Ckey%3A+0x90%3E", "ascii=%3Ckey%3A+0x90%3E", ""},
      {"a=%3B", "a=%3B", ""},
      {"a%3Bb=1", "a%3Bb=1", ""},
      {"a=1;b=2", "", "invalid semicolon separator in query"},
      {"a=1&a=2;a=banana", "", "invalid semicolon separator in query"},
      {"a=%zz&b=%", "", "invalid URL escape \"%zz\""},
      {"&&a=1&", "a=1", ""},
  };
  for (const Case& c : cases) {
    Result<Values> v = ParseQuery(c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok()) << c.query;
      EXPECT_EQ(v.err().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.query << ": " << v.err().Message();
    EXPECT_EQ(v->Encode(), c.encoded);
  }
}

TEST(URLTest, Escaping) {
  const std::string tricky = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(tricky),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%"
            "28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape(tricky),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%"
            "2C%3B");
  EXPECT_EQ(QueryEscape("one two"), "one+two");
  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(*QueryUnescape(QueryEscape(tricky)), tricky);
  EXPECT_EQ(*PathUnescape(PathEscape(tricky)), tricky);

  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(*QueryUnescape("1%41%42%43"), "1ABC");
  EXPECT_EQ(*QueryUnescape("%4a%6F"), "Jo");
  struct Case {
    std::string input, escape;
  } bad[] = {{"%", "%"}, {"%a", "%a"}, {"%1", "%1"}, {"123%45%6", "%6"}, {"%zzzzz", "%zz"}};
  for (const Case& c : bad) {
    Result<std::string> r = QueryUnescape(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.err().Message(), "invalid URL escape \"" + c.escape + "\"");
    EXPECT_NE(As<EscapeError>(r.err()), nullptr);
  }
}

TEST(URLTest, ResolveReferenceRFC3986Examples) {
  Result<URL> base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string ref, want;
  } cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Escapes survive resolution.
      {"a%2Fb", "http://a/b/c/a%2Fb"},
      {"https://other/x/../y", "https://other/y"},
  };
  for (const Case& c : cases) {
    Result<URL> resolved = base->Parse(c.ref);
    ASSERT_TRUE(resolved.ok()) << c.ref;
    EXPECT_EQ(resolved->String(), c.want) << c.ref;
  }
  Result<URL> opaque = Parse("mailto:x@y?subject=a");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->Parse("#frag")->String(), "mailto:x@y?subject=a#frag");
}

TEST(URLTest, JoinPath) {
  struct Case {
    std::string base;
    std::vector<std::string> elem;
    std::string want;
  } cases[] = {
      {"https://go.googlesource.com", {"go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/a/b/c", {"../../../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/", {"../go"}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com",
       {"../go", "../../go", "../../../go"},
       "https://go.googlesource.com/go"},
      {"https://go.googlesource.com/../go", {}, "https://go.googlesource.com/go"},
      {"https://go.googlesource.com//",
       {"/go", "a", "b", "c"},
       "https://go.googlesource.com/go/a/b/c"},
      {"https://go.googlesource.com", {"go/"}, "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com", {"go//"}, "https://go.googlesource.com/go/"},
      {"https://go.googlesource.com", {}, "https://go.googlesource.com/"},
      {"https://go.googlesource.com/a%2fb", {"c"}, "https://go.googlesource.com/a%2fb/c"},
      {"https://go.googlesource.com/a%2fb", {"c%2fd"}, "https://go.googlesource.com/a%2fb/c%2fd"},
      {"https://go.googlesource.com/a/b", {"/go"}, "https://go.googlesource.com/a/b/go"},
      {"https://h/x?q=1#f", {"y"}, "https://h/x/y?q=1#f"},
      {"/", {}, "/"},
      {"a", {}, "a"},
      {"a", {"b"}, "a/b"},
      {"a", {"../b"}, "b"},
      {"a", {"../../b"}, "b"},
      {"", {"a"}, "a"},
      {"", {"../a"}, "a"},
      // A base without a host keeps the joined path a path.
      {"http:", {"evil.example", "x"}, "http:///evil.example/x"},
      {"http:?q", {"a"}, "http:///a?q"},
  };
  for (const Case& c : cases) {
    Result<std::string> joined = JoinPath(c.base, c.elem);
    ASSERT_TRUE(joined.ok()) << c.base << ": " << joined.err().Message();
    EXPECT_EQ(*joined, c.want) << c.base;
  }
  Result<std::string> bad = JoinPath("http://[fe80::1%en0]:8080/", {"/go"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(),
            "parse \"http://[fe80::1%en0]:8080/\": invalid URL escape \"%en\"");
}

}  // namespace
}  // namespace quelt::url
