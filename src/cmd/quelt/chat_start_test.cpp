/*
 * Tests the archive reader, the order of version sources, the account label and the choice of
 * language. Asar builds archives byte by byte, with header fields that can be falsified, and the
 * ChatStart fixture gives each test a temporary folder to write them in. The language test changes
 * the real process environment, so it saves the variables first and puts them back at the end.
 */
#include "cmd/quelt/chat_start.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"

namespace quelt::cmdquelt {
namespace {

// Writes the lowest byte first, the order LE32 reads: 4 becomes 04 00 00 00.
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An archive with the given header fields around a JSON header and a data area.
std::string Asar(const std::string& json, const std::string& data, int64_t header_size = -1,
                 int64_t json_len = -1) {
  // A negative argument asks for the true value: 50 bytes of JSON give h = 58, and the data then
  // starts at byte 66. A given size changes only the field, not the JSON, which is how the broken
  // archives are made.
  uint32_t h = header_size >= 0 ? static_cast<uint32_t>(header_size)
                                : static_cast<uint32_t>(json.size() + 8);
  uint32_t j = json_len >= 0 ? static_cast<uint32_t>(json_len) : static_cast<uint32_t>(json.size());
  std::string out;
  PutLE32(out, 4);
  PutLE32(out, h);
  PutLE32(out, h - 4);
  PutLE32(out, j);
  out += json;
  // Fills up with zeros when h claims more than the JSON needs, so the data still begins at 8 + h,
  // where readAsarFile seeks. The "header too big" row therefore builds a file of over 64 MiB.
  if (out.size() < 8 + static_cast<size_t>(h)) out.resize(8 + h, '\0');
  return out + data;
}

class ChatStart : public ::testing::Test {
 protected:
  ChatStart() {
    Result<std::string> d = MkdirTemp(TempDir(), "chatstart-*");
    EXPECT_TRUE(d.ok());
    dir = *d;
  }
  ~ChatStart() override { (void)RemoveAll(dir); }
  // Creates the parent folders as well and returns the full path. Both helpers return an error
  // that is false on success, hence EXPECT_FALSE.
  std::string Write(const std::string& rel, const std::string& bytes) {
    std::string p = filepath::Join(dir, rel);
    EXPECT_FALSE(MkdirAll(filepath::Dir(p), 0755));
    EXPECT_FALSE(WriteFile(p, bytes, 0644));
    return p;
  }
  std::string dir;
};

TEST_F(ChatStart, AsarArchivesAreReadWithinTheirRules) {
  const std::string pkg = R"({"name":"quelt-desktop","version":"v1.4.2"})";
  auto files = [&](const std::string& entry) {
    return R"({"files":{"package.json":)" + entry + "}}";
  };
  // Offset 3 skips the "abc" put before the package, which shows that offsets count from the end
  // of the header and not from the start of the file.
  std::string ok_json = files(R"({"size":)" + std::to_string(pkg.size()) + R"(,"offset":"3"})");
  const std::string big(1 << 20, 'x');
  // Several rows sit right at a limit: 1048576 bytes load and 1048577 do not, and a header of JSON
  // size + 7 is one less than the smallest accepted.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the data, or the error
    bool ok;
  } cases[] = {
      {"good", Asar(ok_json, "abc" + pkg), pkg, true},
      {"short", "\x04\0\0\0", "not an asar archive", false},
      {"header too big", Asar(ok_json, pkg, 0x4000001), "not an asar archive", false},
      {"empty json", Asar(ok_json, pkg, -1, 0), "not an asar archive", false},
      {"header under json + 8", Asar(ok_json, pkg, static_cast<int64_t>(ok_json.size()) + 7),
       "not an asar archive", false},
      {"unpacked", Asar(files(R"({"size":3,"offset":"0","unpacked":true})"), "abc"),
       "asar has no packed package.json", false},
      {"missing", Asar(R"({"files":{}})", ""), "asar has no packed package.json", false},
      {"exactly 1 MiB", Asar(files(R"({"size":1048576,"offset":"0"})"), big), big, true},
      {"over 1 MiB", Asar(files(R"({"size":1048577,"offset":"0"})"), big + "x"),
       "asar has no packed package.json", false},
      {"bad offset", Asar(files(R"({"size":1,"offset":"-1"})"), "a"),
       "asar entry package.json has a bad offset", false},
      {"offset not a number", Asar(files(R"({"size":1,"offset":"1x"})"), "a"),
       "asar entry package.json has a bad offset", false},
  };
  for (const auto& c : cases) {
    std::string path = Write("app.asar", c.bytes);
    Result<std::string> got = readAsarFile(path, "package.json");
    // Has to be an ASSERT: it leaves the test before a value is read from a failed result or an
    // error from a good one.
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.err().Message(), c.want) << c.name;
    }
  }
}

TEST_F(ChatStart, VersionsComeFromTheBuildThenTheBundleThenThePackage) {
  EXPECT_EQ(chatVersionFor("v2.3.1", "", "", false), "2.3.1");
  EXPECT_EQ(chatVersionFor(" dev ", "", "", false), "dev");
  EXPECT_EQ(chatVersionFor("dev", "", "0123456789abcdef", true), "dev 0123456+");
  EXPECT_EQ(chatVersionFor("", "", "0123456789abcdef", false), "dev 0123456");

  // bin inside Contents/Resources inside an application bundle: the bundle wins.
  std::string exe = Write("Quelt.app/Contents/Resources/bin/quelt", "");
  std::string pkg = R"({"name":"quelt-desktop","version":"v1.4.2"})";
  Write("Quelt.app/Contents/Resources/app.asar",
        Asar(R"({"files":{"package.json":{"size":)" + std::to_string(pkg.size()) +
                 R"(,"offset":"0"}}})",
             pkg));
  // The line break between key and string and the blanks around the number check that the pattern
  // allows a gap and that the result is trimmed.
  Write("Quelt.app/Contents/Info.plist",
        "<dict><key>CFBundleShortVersionString</key>\n  <string> 3.0.1 </string></dict>");
  EXPECT_EQ(chatVersionFor("dev", exe, "", false), "3.0.1");
  // Only without a bundle version does the package's count.
  Write("Quelt.app/Contents/Info.plist", "<dict></dict>");
  EXPECT_EQ(chatVersionFor("dev", exe, "", false), "1.4.2");
  // A package of another name gives nothing.
  std::string other = R"({"name":"other","version":"9"})";
  Write("Quelt.app/Contents/Resources/app.asar",
        Asar(R"({"files":{"package.json":{"size":)" + std::to_string(other.size()) +
                 R"(,"offset":"0"}}})",
             other));
  // The rewritten Info.plist still has no version, so with the package refused the answer comes
  // from devVersion.
  EXPECT_EQ(chatVersionFor("dev", exe, "", false), "dev");
  // A folder that only looks like a bundle.
  EXPECT_EQ(appBundleVersion(Write("Quelt/Contents/Resources/quelt", "")), "");
}

// The steps build on one p, so their order matters: APIBase is still set when AuthType becomes
// "halvikai", which shows that the base plays no part in that label.
TEST(ChatAccount, TheLabelFollowsTheAuthKind) {
  config::ProviderConfig p;
  EXPECT_EQ(chatAccount(p), "");
  p.APIBase = " https://api.example.com/v1 ";
  EXPECT_EQ(chatAccount(p), "API key · https://api.example.com/v1");
  p.AuthType = "halvikai";
  EXPECT_EQ(chatAccount(p), "HalvikAI");
  p.HalvikAI = config::HalvikAIAuthConfig{"tok", " alice ", 0};
  EXPECT_EQ(chatAccount(p), "alice (HalvikAI)");
}

// The variables are the process's: each case sets them and the language is read back.
TEST_F(ChatStart, TheTerminalLanguageIsResolvedOnce) {
  const char* names[] = {"QUELT_LANGUAGE", "QUELT_HOME", "LC_ALL", "LC_MESSAGES", "LANG", "PATH"};
  std::map<std::string, std::optional<std::string>> saved;
  // An optional keeps an unset variable apart from an empty one, so the restore at the end is
  // exact.
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Clears the listed variables first, so neither the machine's settings nor an earlier call can
  // affect the result. The env map is applied last and could override PATH or QUELT_HOME.
  auto run = [&](std::map<std::string, std::string> env) {
    for (const char* n : names) ::unsetenv(n);
    ::setenv("PATH", dir.c_str(), 1);  // no `defaults` to ask
    ::setenv("QUELT_HOME", dir.c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    applyTerminalLanguage();
    const char* l = std::getenv("QUELT_LANGUAGE");
    return l ? std::string(l) : std::string("<unset>");
  };
  EXPECT_EQ(run({{"QUELT_LANGUAGE", "fr-FR"}, {"LANG", "de_DE.UTF-8"}}), "fr-FR");
  EXPECT_EQ(run({{"QUELT_LANGUAGE", ""}, {"LANG", "de_DE.UTF-8"}}), "de-DE");
  EXPECT_EQ(run({{"LC_ALL", "C"}, {"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "ko_KR"}}), "ja-JP");
  EXPECT_EQ(run({{"LANG", "C"}}), "<unset>");
  // The file stays in the home for the calls that follow, until the next Write replaces it.
  Write("config.json", R"({"desktop": {"language": "pt-BR"}})");
  EXPECT_EQ(run({{"LANG", "de_DE.UTF-8"}}), "pt-BR");
  Write("config.json", R"({"desktop": {"language": "klingon"}})");
  EXPECT_EQ(run({{"LANG", "de_DE.UTF-8"}}), "de-DE");
  Write("config.json", R"({"desktop": {"language": "auto"}})");
  EXPECT_EQ(run({{"LANG", "C"}}), "<unset>");
  // Failed EXPECTs do not end the test, so this restore is still reached and later tests see the
  // original environment.
  for (const auto& [k, v] : saved) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
