/*
 * Checks origin spelling, the cache file and the writer lock, using real files in a temporary home
 * where the file system matters and injected functions where a failure has to be forced. The lock
 * is tested across two processes: the parent holds it and starts this same test program again to
 * run a single disabled test, whose printed line it then reads. Both sides must therefore agree on
 * the environment variable, the test name and the "acquired=" text.
 */
#include "modelcatalog/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "modelcatalog/service.h"
#include "testutil/self_process.h"
#include "testutil/temp_home.h"

namespace quelt::modelcatalog {
namespace {

TEST(OriginTest, Normalize) {
  struct Row {
    const char* raw;
    bool allow_http;
    const char* want;  // or the failure text
    bool ok;
  };
  const char* kShape = "expected an Origin without credentials, path, query or fragment";
  const char* kHTTPS = "HTTPS required (HTTP test origins must be loopback)";
  const Row rows[] = {
      {"HTTPS://GW.Example.COM:443/", false, "https://gw.example.com", true},
      {"https://gw.example.com:8443", false, "https://gw.example.com:8443", true},
      {"https://gw.example.com/v1", false, kShape, false},
      {"https://gw.example.com?", false, kShape, false},
      {"https://gw.example.com/?a=b", false, kShape, false},
      {"https://gw.example.com#top", false, kShape, false},
      {"https://user@gw.example.com", false, kShape, false},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080", true},
      {"http://localhost:80", true, "http://localhost", true},
      {"http://127.0.0.1:8080", false, kHTTPS, false},
      {"http://gw.example.com", true, kHTTPS, false},
      {"https://gw.example.com:0", false, "invalid port", false},
      {"https://gw.example.com:65536", false, "invalid port", false},
      {"http://[::1]:9000", true, "http://[::1]:9000", true},
      {"https://a%25b", false, "invalid host", false},
  };
  for (const Row& row : rows) {
    Result<std::string> got = normalizeOrigin(row.raw, row.allow_http);
    if (row.ok) {
      // A wrong outcome ends the whole table here, since there would be no value to compare; a
      // wrong text is only reported and the remaining rows still run.
      ASSERT_TRUE(got.ok()) << row.raw << ": " << got.err().Message();
      EXPECT_EQ(*got, row.want) << row.raw;
    } else {
      ASSERT_FALSE(got.ok()) << row.raw << " gave " << *got;
      EXPECT_EQ(got.err().Message(), row.want) << row.raw;
    }
  }
}

TEST(CacheFileTest, PathEnvelopeAndAtomicWrite) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  // The first star opens the Result and the second the pointer inside it; the home object stays
  // owned by the local variable.
  const testutil::TempHome& dir = **home;
  std::string path = cachePath(dir.Path() + "/cache", "https://gw.example.com");
  EXPECT_EQ(path, dir.Path() + "/cache/" + Sha256Hex("https://gw.example.com") + ".json");
  // The second argument is in nanoseconds: 5000 of them are 5 microseconds, written as ".000005"
  // in the envelope.
  const Time fetched = Time::Unix(1'700'000'000, 5000);
  // The space and the exponent are deliberate. Re-encoding the catalogue could turn it into
  // {"a":10}, so finding the same text in the envelope shows that the bytes were copied untouched.
  Result<std::string> env = encodeCache("https://gw.example.com", fetched, R"({"a": 1e1})");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, R"({"format_version":1,"origin":"https://gw.example.com",)"
                  R"("fetched_at":"2023-11-14T22:13:20.000005Z","catalog":{"a": 1e1}})");
  // The cache folder does not exist yet, so this call also has to create it, with the mode checked
  // below.
  ASSERT_FALSE(atomicWrite(path, *env));
  Result<FileInfo> info = Stat(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(Stat(dir.Path() + "/cache")->Perm(), 0700u);
  EXPECT_EQ(ReadDir(dir.Path() + "/cache")->size(), 1u);  // no temporary file left

  Result<CachedCatalog> back = decodeCacheEnvelope(*env, "https://gw.example.com", 100);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->catalog, R"({"a": 1e1})");
  EXPECT_TRUE(back->fetched_at.Equal(fetched));

  // Tests both sides of the limit: one byte less than the file size is refused, and exactly the
  // file size is accepted.
  EXPECT_EQ(readLimited(path, static_cast<int64_t>(env->size()) - 1).err().Message(),
            "cache too large");
  EXPECT_EQ(*readLimited(path, static_cast<int64_t>(env->size())), *env);
}

TEST(CacheFileTest, EnvelopeRefusals) {
  const std::string good_catalog = R"({"x":1})";
  // The rows differ from an acceptable envelope in one respect apiece: the version, the origin, a
  // missing fetch time, and a catalogue that is too long. That last one has 8 bytes, {"x":12},
  // against the 7 of {"x":1} that serve as the limit.
  const std::string rows[] = {
      R"({"format_version":2,"origin":"https://o","fetched_at":"2024-01-01T00:00:00Z","catalog":{"x":1}})",
      R"({"format_version":1,"origin":"https://other","fetched_at":"2024-01-01T00:00:00Z","catalog":{"x":1}})",
      R"({"format_version":1,"origin":"https://o","catalog":{"x":1}})",
      R"({"format_version":1,"origin":"https://o","fetched_at":"2024-01-01T00:00:00Z","catalog":{"x":12}})",
  };
  for (const std::string& row : rows) {
    Result<CachedCatalog> r = decodeCacheEnvelope(row, "https://o", good_catalog.size());
    ASSERT_FALSE(r.ok()) << row;
    EXPECT_EQ(r.err().Message(), "invalid cache envelope") << row;
  }
}

// A temporary file whose write fails, to see that its name is removed anyway.
class FailingTemp final : public tempFile {
 public:
  explicit FailingTemp(std::string name) : name_(std::move(name)) {}
  Error Write(std::string_view) override { return NewError("short write"); }
  // Close succeeds, so the error that writeAtomic returns can only be the one from the write.
  Error Close() override { return {}; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(CacheFileTest, FailedWriteRemovesTheTemporaryName) {
  std::vector<std::string> removed;
  bool renamed = false;
  // The paths are plain strings here and no file is touched, because creating, renaming and
  // removing all go through the functions passed in.
  Error err = writeAtomic(
      "/x/cache.json", "data",
      [] {
        return Result<std::unique_ptr<tempFile>>(std::make_unique<FailingTemp>("/x/.catalog-1"));
      },
      [&](const std::string&, const std::string&) {
        renamed = true;
        return Error();
      },
      [&](const std::string& p) {
        removed.push_back(p);
        return Error();
      });
  EXPECT_EQ(err.Message(), "short write");
  EXPECT_FALSE(renamed);
  // The name is removed exactly once, and it is the temporary name, not the target path.
  EXPECT_EQ(removed, std::vector<std::string>{"/x/.catalog-1"});
}

// Runs in a second process: tries the writer lock of the folder in QUELT_TEST_CACHE_DIR and
// prints whether it got it.
TEST(CacheWriterTest, DISABLED_TryFromChild) {
  // The DISABLED_ prefix keeps this out of normal runs, where the environment variable would not
  // be set.
  Options o;
  o.Origin = "https://gw.example.com";
  o.CacheDir = Getenv("QUELT_TEST_CACHE_DIR");
  CacheWriter w = AcquireCacheWriter(o);
  // ChildAttempt searches for this line, so its wording must stay in step with the expectations in
  // OneProcessHoldsTheLock.
  std::printf("acquired=%d err=%s\n", w.acquired ? 1 : 0, w.err ? w.err.Message().c_str() : "none");
  w.release();
}

// Returns the child's result line, or the error text or whole output if there is none, so that a
// failed start shows up in the comparison that uses it.
std::string ChildAttempt(const std::string& cache_dir) {
  Result<std::unique_ptr<Command>> cmd =
      testutil::NewSelfTestCommand("CacheWriterTest.DISABLED_TryFromChild");
  if (!cmd.ok()) return cmd.err().Message();
  (*cmd)->Setenv("QUELT_TEST_CACHE_DIR", cache_dir);
  Result<std::string> out = (*cmd)->Output(Background());
  if (!out.ok()) return out.err().Message();
  // The test framework prints its own lines around the result, so only the text from "acquired="
  // to the end of that line is kept.
  size_t at = out->find("acquired=");
  return at == std::string::npos
             ? *out
             : std::string(TrimSpace(out->substr(at, out->find('\n', at) - at)));
}

TEST(CacheWriterTest, OneProcessHoldsTheLock) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const testutil::TempHome& dir = **home;
  Options o;
  o.Origin = "https://GW.example.com:443";
  o.CacheDir = dir.Path() + "/cache";
  CacheWriter first = AcquireCacheWriter(o);
  ASSERT_TRUE(first.acquired) << first.err.Message();
  // A lock held by another process is reported as not acquired with no error, which is how a
  // caller tells it from a real failure.
  EXPECT_EQ(ChildAttempt(o.CacheDir), "acquired=0 err=none");
  first.release();
  first.release();  // harmless
  EXPECT_EQ(ChildAttempt(o.CacheDir), "acquired=1 err=none");

  // Plain http to a host that is not loopback is refused whatever the options say, before any
  // folder or lock file is made.
  o.Origin = "http://gw.example.com";
  CacheWriter bad = AcquireCacheWriter(o);
  EXPECT_FALSE(bad.acquired);
  EXPECT_TRUE(bad.err);
  // Calling release after a refusal must also work; it runs the empty function.
  bad.release();
}

}  // namespace
}  // namespace quelt::modelcatalog
