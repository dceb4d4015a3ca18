/*
 * Builds small archives with Python's tarfile, extracts them into temporary folders and checks the
 * files, links, modes and error texts that result. An archive is described as a list of Entry
 * values, sent as JSON to an embedded script, so a test can choose names, link values and type
 * bytes freely. The ExtractTest fixture numbers archives and output folders, which lets one test
 * extract several times. Other tests call safeJoin and copyDir on folders made by hand, or give
 * damaged files to the extractor.
 */
#include "runtime/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "runtime/runtime_test_util.h"
#include "testutil/temp_home.h"

namespace quelt::runtime {
namespace {

// One entry of an archive made by Python's tarfile: type is the tar type byte ("0", "1", "2",
// "3", "5", "6"), extra the data of a file or the value of a link.
struct Entry {
  std::string type, name, extra;
  int mode = 0644;
};
QUELT_JSON_RECORD(Entry, (type, "type"), (name, "name"), (extra, "extra"), (mode, "mode"));

// Run with -c, so sys.argv[1] is the archive path and sys.argv[2] the JSON list. A regular file
// gets extra as its data; for the other types extra becomes linkname and the size is 0.
constexpr const char* kMakeArchive = R"(
import io, json, sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT) as t:
    for e in json.loads(sys.argv[2]):
        i = tarfile.TarInfo(e['name']); i.type = e['type'].encode(); i.mode = e['mode']
        data = b''
        if i.type in (tarfile.REGTYPE,):
            data = e['extra'].encode()
        else:
            i.linkname = e['extra']
        i.size = len(data)
        t.addfile(i, io.BytesIO(data) if data else None)
)";

std::string makeArchive(const std::string& path, const std::vector<Entry>& entries) {
  Result<std::string> spec = json::Marshal(entries);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that returns a string.
  EXPECT_TRUE(spec.ok());
  Command py({"/usr/bin/python3", "-c", kMakeArchive, path, *spec});
  Result<std::string> out = py.CombinedOutput(Background());
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return path;
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }
  // Extracts entries into a fresh folder; the folder and the extraction's error.
  std::pair<std::string, Error> extract(const std::vector<Entry>& entries,
                                        const extractOptions& options = {}) {
    // The first call in a test uses 0.tar.gz and out0, the second 1.tar.gz and out1, so the
    // extractions do not meet.
    const std::string n = std::to_string(count_++);
    const std::string archive = makeArchive(home_->Join(n + ".tar.gz"), entries);
    const std::string dest = home_->Join("out" + n);
    EXPECT_TRUE(MkdirAll(dest).ok());
    return {dest, extractTarGzipWithOptions(archive, dest, options)};
  }
  // Made anew by SetUp for each test; archives and output folders lie below it.
  std::unique_ptr<testutil::TempHome> home_;
  int count_ = 0;
};

// A failed read gives its message in angle brackets, so a comparison fails and shows the reason.
std::string readOr(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  return data.ok() ? *data : "<" + data.err().Message() + ">";
}

TEST_F(ExtractTest, Refusals) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string want;
  };
  // Messages are compared whole, since they carry the path after cleaning: a/../../x is reported
  // as ../x, while the absolute name is refused before cleaning and appears as written. In the
  // case with two links, the first is allowed and the second must fail.
  const Case cases[] = {
      {"climbing name",
       {{"0", "a/../../x", "x"}},
       "runtime archive entry escapes target dir: ../x"},
      {"absolute name", {{"0", "/etc/x", "x"}}, "runtime archive entry escapes target dir: /etc/x"},
      {"link climbing out",
       {{"2", "bin/p", "../../x"}},
       "runtime archive symlink escapes target dir: ../../x"},
      {"link to itself", {{"2", "bin/p", "."}}, "runtime archive symlink escapes target dir: ."},
      {"empty link", {{"2", "bin/p", " "}}, "runtime archive symlink has empty target"},
      {"link below a link to the top",
       {{"2", "a/up", ".."}, {"2", "a/up/out", "../x"}},
       "runtime archive symlink escapes target dir: ../x"},
      {"hard link out", {{"1", "b", "../a"}}, "runtime archive entry escapes target dir: ../a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dest, err] = extract(c.entries);
    EXPECT_EQ(err.Message(), c.want);
  }
}

// A link that is already in the folder and leads out of it carries no entry out.
TEST_F(ExtractTest, SafeJoinFollowsExistingLinks) {
  const std::string base = home_->Join("base");
  ASSERT_TRUE(MkdirAll(base + "/in").ok());
  // base lies inside the home folder, so out points at the parent of base and out/x would land
  // beside base.
  ASSERT_TRUE(Symlink(home_->Path(), base + "/out").ok());
  ASSERT_TRUE(Symlink("in", base + "/inner").ok());
  EXPECT_EQ(safeJoin(base, "out/x").err().Message(),
            "runtime archive entry escapes target dir: out/x");
  // The path comes back with the link's name in it, not resolved to in/x.
  EXPECT_EQ(safeJoin(base, "inner/x").value_or(""), base + "/inner/x");
  EXPECT_EQ(safeJoin(base, "./").value_or(""), base);
  EXPECT_EQ(safeJoin(base, "out").value_or(""), base + "/out");  // the link itself is inside
}

// The entry order matters: b must follow ff, which it links to, and the refused link must be last,
// or the entries after it would be missing.
TEST_F(ExtractTest, EntryKinds) {
  auto [dest, err] = extract({
      {"5", ".", "", 0755},
      {"5", "./a//b/", "", 0700},
      {"0", "lib/libz.1.dylib", "zlib"},
      {"2", "lib/libz.dylib", "/usr/lib/libz.1.dylib"},
      {"0", "x/mode0", "m", 0},
      {"0", "x/mode750", "m", 0750},
      {"0", "ff", "first version, longer"},
      {"0", "ff", "second"},
      {"1", "b", "ff"},
      {"2", "c", "ff"},
      {"2", "c", "b"},  // a second link entry replaces the first
      {"2", "up", "."},
  });
  // The link to "." is refused last; everything before it is there.
  EXPECT_EQ(err.Message(), "runtime archive symlink escapes target dir: .");
  // Shows that the absolute target now leads to the file beside the link.
  EXPECT_EQ(readOr(dest + "/lib/libz.dylib"), "zlib");
  EXPECT_EQ(Readlink(dest + "/lib/libz.dylib").value_or(""), "libz.1.dylib");
  EXPECT_TRUE(Stat(dest + "/a/b").ok() && Stat(dest + "/a/b")->IsDir());
  // Stored as 0, which extraction turns into 0644.
  EXPECT_EQ(Stat(dest + "/x/mode0")->Perm(), 0644u);
  EXPECT_EQ(Stat(dest + "/x/mode750")->Perm(), 0750u);
  EXPECT_EQ(readOr(dest + "/ff"), "second");
  // Equal inode numbers prove a hard link; a copy would have its own.
  EXPECT_EQ(Stat(dest + "/b")->ino, Stat(dest + "/ff")->ino);
  EXPECT_EQ(Readlink(dest + "/c").value_or(""), "b");

  // A link to the top folder is allowed, and a file written through it lands at the top.
  auto [dest2, err2] = extract({{"2", "a/up", ".."},
                                {"0", "a/up/f", "through"},
                                {"6", "fifo", ""},
                                {"3", "tty", ""},
                                {"0", "./", "ignored"}});
  // "./" as a regular file names the folder itself, which cannot be opened for writing.
  EXPECT_NE(err2.Message().find("create " + dest2), std::string::npos) << err2.Message();
  EXPECT_EQ(readOr(dest2 + "/f"), "through");
  // Neither the FIFO nor the device node is created. The error above came from the entry after
  // them, so they were skipped without ending the extraction.
  EXPECT_FALSE(Lstat(dest2 + "/fifo").ok());
  EXPECT_FALSE(Lstat(dest2 + "/tty").ok());
}

// The creation mask belongs to the whole process, so the test changes it in a separate one. Under
// 077 a file created with 0750 would be left with 0700, and one created with 0644 with 0600; the
// returned text stays empty when both modes come out exact.
TEST_F(ExtractTest, ModeIgnoresTheCreationMask) {
  const std::string base = home_->Path();
  testing::InFreshProcess([base] {
    ::umask(077);
    const std::string archive =
        makeArchive(base + "/m.tar.gz", {{"0", "f", "x", 0750}, {"0", "g", "y", 0}});
    (void)MkdirAll(base + "/m");
    if (Error err = extractTarGzipWithOptions(archive, base + "/m", {})) return err.Message();
    std::string problems;
    if (Stat(base + "/m/f")->Perm() != 0750) problems += "f not 0750\n";
    if (Stat(base + "/m/g")->Perm() != 0644) problems += "g not 0644\n";
    return problems;
  });
}

TEST_F(ExtractTest, CopyFallbackForLinks) {
  extractOptions copy;
  copy.fallbackToCopy = true;
  // Fails for each link, as on a system without symbolic links, so extraction takes the fallback
  // path.
  copy.makeSymlink = [](const std::string&, const std::string&) {
    return NewError("symbolic links are not supported");
  };
  // A to B to F: B becomes a copy of F in the first pass, A a copy of B in the second.
  auto [dest, err] = extract(
      {{"2", "A", "B"}, {"2", "B", "dir/F"}, {"0", "dir/F", "payload", 0755}, {"2", "D", "dir"}},
      copy);
  ASSERT_TRUE(err.ok()) << err.Message();
  // D names a folder, so its fallback is a copy of the tree, which puts the payload at D/F. Lstat
  // does not follow links, so IsRegular shows that real files were made, with the 0755 of dir/F.
  for (const char* name : {"A", "B", "D/F"}) {
    SCOPED_TRACE(name);
    Result<FileInfo> info = Lstat(dest + "/" + name);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->IsRegular());
    EXPECT_EQ(info->Perm(), 0755u);
    EXPECT_EQ(readOr(dest + "/" + name), "payload");
  }
  // A link to nothing fails after a pass without progress.
  auto [dest2, err2] = extract({{"2", "L", "missing"}}, copy);
  // rfind from position 0 tests for a prefix; what follows is the wording of the copy failure,
  // which is left open.
  EXPECT_EQ(err2.Message().rfind("create symlink L: symbolic links are not supported; fallback "
                                 "copy from " +
                                     dest2 + "/missing failed: ",
                                 0),
            0u)
      << err2.Message();
  // Without the fallback, the first failure ends the extraction.
  extractOptions strict = copy;
  // The link function still fails as before; the difference is that no copy is tried, so its error
  // comes back directly.
  strict.fallbackToCopy = false;
  EXPECT_EQ(extract({{"2", "L", "x"}}, strict).second.Message(),
            "create symlink L: symbolic links are not supported");
}

// The damage is met at different stages: a missing file at opening, plain text at the gzip header,
// a cut file while an entry's data is copied.
TEST_F(ExtractTest, DamagedArchives) {
  const std::string good = makeArchive(home_->Join("good.tar.gz"),
                                       {{"0", "big", std::string(100000, 'q')}, {"0", "b", "x"}});
  Result<std::string> bytes = ReadFile(good);
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(MkdirAll(home_->Join("d")).ok());
  ASSERT_TRUE(WriteFile(home_->Join("plain"), "not compressed").ok());
  EXPECT_EQ(extractTarGzipWithOptions(home_->Join("plain"), home_->Join("d"), {}).Message(),
            "open runtime gzip: gzip: invalid header");
  EXPECT_EQ(extractTarGzipWithOptions(home_->Join("none"), home_->Join("d"), {})
                .Message()
                .rfind("open runtime archive: open ", 0),
            0u);
  // Cut inside the big file's data: its write fails with the end of the compressed stream.
  std::string cut = bytes->substr(0, bytes->size() / 2);
  ASSERT_TRUE(WriteFile(home_->Join("cut"), cut).ok());
  Error err = extractTarGzipWithOptions(home_->Join("cut"), home_->Join("d"), {});
  // The path in the message shows that the failure came while big was being written; an ordinary
  // end of data would have been taken for a complete file.
  EXPECT_EQ(err.Message(), "write " + home_->Join("d/big") + ": unexpected EOF");
}

TEST_F(ExtractTest, TreeCopyKeepsLinksAndModes) {
  const std::string src = home_->Join("src");
  // The modes 0751 and 0600 are unlike the usual 0644 and 0755, so a copy that ignored the
  // source's bits would fail the checks below.
  testing::WriteAt(src, "bin/tool", "#!/bin/sh\n", 0751);
  testing::WriteAt(src, "lib/a.txt", "a", 0600);
  ASSERT_TRUE(Symlink("../lib/a.txt", src + "/bin/a").ok());
  ASSERT_TRUE(MkdirAll(src + "/empty").ok());
  ASSERT_TRUE(copyDir(src, home_->Join("dst")).ok());
  const std::string dst = home_->Join("dst");
  EXPECT_EQ(Stat(dst + "/bin/tool")->Perm(), 0751u);
  EXPECT_EQ(Stat(dst + "/lib/a.txt")->Perm(), 0600u);
  // The value is kept as text, so ../lib/a.txt now leads from dst/bin to the copied file in
  // dst/lib.
  EXPECT_EQ(Readlink(dst + "/bin/a").value_or(""), "../lib/a.txt");
  EXPECT_EQ(readOr(dst + "/bin/a"), "a");
  // A folder without files is copied too, since copyTree makes the folder before it lists the
  // entries.
  EXPECT_TRUE(Stat(dst + "/empty")->IsDir());
}

}  // namespace
}  // namespace quelt::runtime
