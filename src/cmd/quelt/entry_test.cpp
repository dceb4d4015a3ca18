#include "cmd/quelt/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quelt::cmdquelt {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

Outcome RunWith(std::vector<std::string> args) {
  args.insert(args.begin(), "quelt");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = Run(args, out, err);
  Outcome o{status, ReadAll(out), ReadAll(err)};
  std::fclose(out);
  std::fclose(err);
  return o;
}

TEST(EntryTest, VersionAndDeploymentInfo) {
  for (const char* arg : {"version", "--version"}) {
    Outcome o = RunWith({arg});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "dev\n");
    EXPECT_EQ(o.err, "");
  }
  Outcome info = RunWith({"deployment-info"});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(
      info.out,
      "{\"data_contract\":\"quelt-web-v1\",\"drain_protocol\":1,\"standby_read_only\":true}\n");
}

TEST(EntryTest, HelpPrintsUsageOnStandardError) {
  for (const char* arg : {"help", "-h", "--help"}) {
    Outcome o = RunWith({arg});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Quelt奎尔 — an agent runtime.\n\nUsage:\n", 0), 0u);
    EXPECT_NE(o.err.find("  quelt version                    Print the build version.\n"),
              std::string::npos);
    EXPECT_NE(
        o.err.find("  quelt exec --query \"...\"         Run a one-shot agent query and exit.\n"),
        std::string::npos);
    // Long commands overflow the column and keep one space before the description.
    EXPECT_NE(o.err.find("  quelt context normalize-http-raw <http_raw.log> Normalize raw"),
              std::string::npos);
  }
}

TEST(EntryTest, UnknownSubcommands) {
  for (const char* arg : {"", "x", "Serve", "a-subcommand-longer-than-24-bytes"}) {
    Outcome o = RunWith({arg});
    EXPECT_EQ(o.status, 2) << arg;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(std::string("unknown subcommand: ") + arg + "\n\nQuelt奎尔", 0), 0u)
        << arg;
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
