/*
 * Checks the writer by reading its archives back with unzip, zipinfo, Python's zipfile and the
 * project's own reader. The fixture's writer appends to out_, and Save puts those bytes in a
 * temporary home for the tools, so an archive has to be closed before it is saved if it is to be
 * complete. Further tests cover an empty archive, copying from a source, errors from the sink and
 * from a source, and more entries than the classic end record can count.
 */
#include "archive/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "archive/archive_test_util.h"
#include "archive/zip.h"
#include "base/file.h"
#include "base/process.h"
#include "testutil/temp_home.h"

namespace quelt::archive {
namespace {

// The failure test relies on a tool that refuses its input coming back as a failed Result.
Result<std::string> RunTool(std::vector<std::string> argv) {
  Command cmd(std::move(argv));
  return cmd.CombinedOutput(Background());
}

// Varied bytes that deflate does not shrink to nothing.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  // A fixed, nonzero start value gives the same bytes on each run; zero would stay zero through
  // the shifts and xors below.
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x % 7 == 0 ? x >> 8 : 'a' + x % 26);
  }
  return out;
}

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }
  // A writer into out_.
  ZipWriter Writer() {
    // The lambda holds this, so the writer must not outlive the fixture. Returning it works
    // without a move, which ZipWriter does not have, because the temporary is built directly in
    // the caller's variable.
    return ZipWriter([this](std::string_view b) {
      out_.append(b);
      return Error();
    });
  }
  std::string Save(const std::string& name) {
    const std::string path = home_->Join(name);
    // An Error converts to true when it holds a failure, so success is checked with the FALSE
    // macros throughout.
    EXPECT_FALSE(WriteFile(path, out_));
    return path;
  }
  std::unique_ptr<testutil::TempHome> home_;
  std::string out_;
};

struct Item {
  std::string name;
  std::string data;
  bool timed;
  uint32_t mode;
};

TEST_F(ZipWriterTest, EntriesReadBackByUnzipAndOurReader) {
  // Local time, so that the zone-less DOS fields and the Unix timestamp, shown in the local zone,
  // both give 14:30 in the listing below.
  const Time when = Date(2024, Month::kMarch, 5, 14, 30, 22, 0, Location::Local());
  const std::vector<Item> items = {
      {"chat.log", Noise(300000), true, S_IFREG | 0644},
      {"empty.txt", "", false, 0},
      {"metadata.json", R"({"title":"x"})", false, 0},
      {"llamafactory/quelt-agent.jsonl", std::string(200000, 'z') + "\n", false, 0},
      {"日志.txt", "non-ASCII name", true, S_IFREG | 0444},
  };
  {
    ZipWriter zw = Writer();
    for (const Item& it : items) {
      ZipFileHeader h{it.name, std::nullopt, it.mode};
      if (it.timed) h.modified = when;
      ASSERT_FALSE(zw.Create(h));
      // In pieces of uneven size, so that deflate is fed across its own buffer bounds.
      for (size_t pos = 0; pos < it.data.size(); pos += 70001) {
        // The 300,000 bytes of chat.log go in as four pieces of 70,001 and one of 19,996. The loop
        // does not run for empty.txt, which covers an entry closed without a single Write.
        ASSERT_FALSE(zw.Write(std::string_view(it.data).substr(pos, 70001)));
      }
    }
    ASSERT_FALSE(zw.Close());
    // The two agree only after Close has drained the buffer.
    EXPECT_EQ(zw.Written(), static_cast<int64_t>(out_.size()));
  }
  const std::string path = Save("a.zip");

  Result<std::string> tested = RunTool({"unzip", "-t", path});
  ASSERT_TRUE(tested.ok()) << tested.err().Message();
  EXPECT_NE(tested->find("No errors detected"), std::string::npos) << *tested;
  Result<std::string> info = RunTool({"zipinfo", path});
  ASSERT_TRUE(info.ok()) << info.err().Message();
  for (const Item& it : items) {
    size_t line = info->find(it.name);
    ASSERT_NE(line, std::string::npos) << *info;
    // The row is cut from the last newline before the name up to the name, leaving the columns
    // with mode and method. Were there no newline, npos + 1 would wrap to 0, the start of the
    // text.
    size_t start = info->rfind('\n', line);
    std::string row = info->substr(start + 1, line - start - 1);
    EXPECT_NE(row.find("defN"), std::string::npos) << row;
    if (it.mode == (S_IFREG | 0444)) {
      EXPECT_EQ(row.substr(0, 10), "-r--r--r--") << row;
    }
    if (it.mode == (S_IFREG | 0644)) {
      EXPECT_EQ(row.substr(0, 10), "-rw-r--r--") << row;
    }
  }
  EXPECT_NE(info->find("24-Mar-05 14:30"), std::string::npos) << *info;

  BytesRandomAccess src(out_);
  auto reader = ZipReader::Open(&src);
  ASSERT_TRUE(reader.ok()) << reader.err().Message();
  ASSERT_EQ((*reader)->Entries().size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const ZipEntry& e = (*reader)->Entries()[i];
    EXPECT_EQ(e.name, items[i].name);
    EXPECT_EQ(e.method, kZipDeflate);
    EXPECT_TRUE(e.flags & 0x0008) << "sizes in a data descriptor";
    EXPECT_EQ(e.uncompressedSize, static_cast<int64_t>(items[i].data.size()));
    if (!items[i].timed) {
      EXPECT_EQ(e.modTime, 0);
      EXPECT_EQ(e.modDate, 0);
    }
    // The upper half holds the whole st_mode, file type included; for mode 0 the attributes are
    // zero altogether.
    EXPECT_EQ(e.externalAttrs >> 16, items[i].mode);
    Result<std::string> data = (*reader)->ReadEntry(e, 1 << 20);
    ASSERT_TRUE(data.ok()) << data.err().Message();
    EXPECT_EQ(*data, items[i].data) << e.name;
  }
}

TEST_F(ZipWriterTest, CopyFromSourceAndEmptyArchive) {
  {
    ZipWriter zw = Writer();
    ASSERT_FALSE(zw.Close());
  }
  // Signature 4, four 16-bit fields 8, two 32-bit fields 8 and the comment length 2 make 22.
  EXPECT_EQ(out_.size(), 22u);  // the end record alone
  Result<std::string> empty = testing::RunPython(
      "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
      {Save("empty.zip")});
  ASSERT_TRUE(empty.ok()) << empty.err().Message();
  EXPECT_EQ(*empty, "0\n");

  // Writers append to out_, so the first archive has to go before the second is made.
  out_.clear();
  // 1 MiB is 16 times the buffer in Copy, so it takes at least 16 reads.
  const std::string data = Noise(1 << 20);
  {
    ZipWriter zw = Writer();
    ASSERT_FALSE(zw.Create({"copied.bin"}));
    BytesSource src(data);
    ASSERT_FALSE(zw.Copy(src));
    ASSERT_FALSE(zw.Close());
    EXPECT_TRUE(zw.Create({"late"})) << "nothing can be added after Close";
  }
  Result<std::string> piped = RunTool({"unzip", "-p", Save("copy.zip"), "copied.bin"});
  ASSERT_TRUE(piped.ok()) << piped.err().Message();
  EXPECT_EQ(*piped, data);
}

// A sink that fails once a byte budget is spent, and a source that fails halfway.
TEST_F(ZipWriterTest, FailuresStickAndLeaveNoDirectory) {
  size_t budget = 40000;
  std::string sent;
  int calls_after_failure = 0;
  bool failed = false;
  ZipWriter zw([&](std::string_view b) {
    if (failed) ++calls_after_failure;
    if (sent.size() + b.size() > budget) {
      failed = true;
      return NewError("connection reset");
    }
    sent.append(b);
    return Error();
  });
  ASSERT_FALSE(zw.Create({"a"}));
  Error err;
  // The sink sees nothing until the writer's 64 KiB buffer overflows, so the error may surface
  // some writes after the first. Noise repeats the same 50,000 bytes, but that distance is beyond
  // deflate's 32 KiB window, so the repeats do not compress away and the budget runs out.
  for (int i = 0; i < 20 && !err; ++i) err = zw.Write(Noise(50000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection reset");
  EXPECT_EQ(zw.Write("more").Message(), "connection reset");
  EXPECT_EQ(zw.Create({"b"}).Message(), "connection reset");
  EXPECT_EQ(zw.Close().Message(), "connection reset");
  // The stored error makes later calls return before they touch the sink.
  EXPECT_EQ(calls_after_failure, 0);

  class HalfwaySource : public ByteSource {
   public:
    Result<size_t> Read(std::span<char> buf) override {
      // Twenty reads of 10,000 bytes succeed and the next one fails, so Copy meets the error with
      // data already written to the entry.
      if (served_ >= 200000) return NewError("input/output error");
      size_t n = std::min<size_t>(buf.size(), 10000);
      std::fill_n(buf.data(), n, 'q');
      served_ += n;
      return n;
    }

   private:
    size_t served_ = 0;
  };
  out_.clear();
  ZipWriter copy = Writer();
  ASSERT_FALSE(copy.Create({"first", Time::Now(), S_IFREG | 0600}));
  ASSERT_FALSE(copy.Write("done"));
  ASSERT_FALSE(copy.Create({"broken"}));
  HalfwaySource src;
  EXPECT_EQ(copy.Copy(src).Message(), "input/output error");
  EXPECT_EQ(copy.Close().Message(), "input/output error");
  // What reached the sink is an archive without its directory, which unzip refuses.
  Result<std::string> tested = RunTool({"unzip", "-t", Save("cut.zip")});
  EXPECT_FALSE(tested.ok());
}

// 65,535 entries and more need the Zip64 end records; Python's reader and unzip both follow
// them.
TEST_F(ZipWriterTest, Zip64PastEntryLimit) {
  // One more than a 16-bit field can hold. The classic record then carries 65,535 as a marker, so
  // a reader that reports 65,536 must have taken the count from the Zip64 record or the directory
  // itself.
  constexpr int kEntries = 65536;
  {
    ZipWriter zw = Writer();
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_FALSE(zw.Create({"f" + std::to_string(i)}));
      ASSERT_FALSE(zw.Write(std::to_string(i)));
    }
    ASSERT_FALSE(zw.Close());
  }
  const std::string path = Save("many.zip");
  Result<std::string> count = testing::RunPython(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert z.read('f65535') == b'65535'
print(len(names))
)",
                                                 {path});
  ASSERT_TRUE(count.ok()) << count.err().Message();
  EXPECT_EQ(*count, "65536\n");
  Result<std::string> tested = RunTool({"unzip", "-tq", path});
  ASSERT_TRUE(tested.ok()) << tested.err().Message();
  EXPECT_NE(tested->find("No errors detected"), std::string::npos) << *tested;
}

}  // namespace
}  // namespace quelt::archive
