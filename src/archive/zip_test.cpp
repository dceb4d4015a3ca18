/*
 * Checks the zip reader on archives written by Python's zipfile, some with directory fields
 * altered afterwards. The fixture makes each archive in a temporary directory and returns its
 * bytes, so the same content can be read from memory or from the file. The tests cover reading
 * through both kinds of source, the byte limit, declared sizes and checksums that do not match the
 * data, input that is no archive, and the cap on the number of entries.
 */
#include "archive/zip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_test_util.h"
#include "base/file.h"
#include "testutil/temp_home.h"

namespace quelt::archive {
namespace {

// Writes a zip with Python's zipfile: entries given as name=size of repeated letters, the
// directory's declared sizes or checksums patched afterwards where asked.
constexpr const char* kMakeZip = R"(
import struct, sys, zipfile
path, mode = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    if mode == 'many':
        for i in range(20): z.writestr('f%02d' % i, 'x')
    else:
        z.writestr('a.txt', 'hello ' * 1000)
        z.writestr(zipfile.ZipInfo('stored.bin'), b'raw bytes', compress_type=zipfile.ZIP_STORED)
        z.writestr('big', b'\0' * (4 << 20))
        z.writestr('a.txt', 'second copy')
data = bytearray(open(path, 'rb').read())
def patch(name, field, value):
    i = data.find(b'PK\x01\x02')
    while i >= 0:
        n = struct.unpack_from('<H', data, i + 28)[0]
        if data[i + 46:i + 46 + n] == name:
            struct.pack_into('<I', data, i + field, value)
        i = data.find(b'PK\x01\x02', i + 4)
if mode == 'lies':
    patch(b'big', 24, 1024)        # uncompressed size understated
    patch(b'stored.bin', 16, 1234)  # checksum wrong
open(path, 'wb').write(data)
)";

// Owns the temporary directory that the archives of one test are written to.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
  }
  // The archive also stays on disk as <mode>.zip, which lets a test open the same file. A failure
  // is recorded as a test failure and yields an empty string.
  std::string Make(const std::string& mode) {
    const std::string path = home_->Join(mode + ".zip");
    Result<std::string> out = testing::RunPython(kMakeZip, {path, mode});
    EXPECT_TRUE(out.ok()) << out.err().Message();
    Result<std::string> data = ReadFile(path);
    EXPECT_TRUE(data.ok());
    return data.ok() ? *data : "";
  }
  std::unique_ptr<testutil::TempHome> home_;
};

TEST_F(ZipTest, EntriesOverFileAndBytes) {
  const std::string bytes = Make("plain");
  Result<File> f = File::Open(home_->Join("plain.zip"));
  ASSERT_TRUE(f.ok());
  // The source is told its size and does not ask the file, so the length of the bytes read earlier
  // is passed in.
  FileRandomAccess file(&*f, static_cast<int64_t>(bytes.size()));
  BytesRandomAccess mem(bytes);
  // The casts give both pointers one type, which the braced list needs to be usable in a
  // range-for.
  for (const RandomAccess* src :
       {static_cast<const RandomAccess*>(&file), static_cast<const RandomAccess*>(&mem)}) {
    Result<std::unique_ptr<ZipReader>> z = ZipReader::Open(src);
    ASSERT_TRUE(z.ok()) << z.err().Message();
    const auto& entries = (*z)->Entries();
    ASSERT_EQ(entries.size(), 4u);
    // Duplicates are visible, in directory order.
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[3].name, "a.txt");
    EXPECT_EQ(entries[1].method, kZipStore);
    EXPECT_EQ(entries[0].method, kZipDeflate);
    std::string hello;
    for (int i = 0; i < 1000; ++i) hello += "hello ";
    // The limit is far above the 6000 bytes, so the read reaches the end and the size and checksum
    // are checked too. A failure would show up as "?".
    EXPECT_EQ((*z)->ReadEntry(entries[0], 1 << 20).value_or("?"), hello);
    EXPECT_EQ((*z)->ReadEntry(entries[1], 100).value_or("?"), "raw bytes");
    EXPECT_EQ((*z)->ReadEntry(entries[3], 100).value_or("?"), "second copy");
    // A limit stops the inflation one byte past it.
    EXPECT_EQ((*z)->ReadEntry(entries[2], 1000).value_or("?").size(), 1001u);
    // A limit of 3 yields 4 bytes, the one extra telling the caller that there is more. The same
    // rule holds for stored data as for inflated data.
    EXPECT_EQ((*z)->ReadEntry(entries[1], 3).value_or("?"), "raw ");
  }
}

TEST_F(ZipTest, LiesAndDamage) {
  const std::string bytes = Make("lies");
  BytesRandomAccess mem(bytes);
  Result<std::unique_ptr<ZipReader>> z = ZipReader::Open(&mem);
  // Opening succeeds because the directory is taken at its word; the false values only matter when
  // an entry is read to its end.
  ASSERT_TRUE(z.ok());
  const auto& entries = (*z)->Entries();
  // The understated entry: still bounded by the caller's limit, not by what it declares.
  EXPECT_EQ(entries[2].uncompressedSize, 1024);
  // The entry really holds 4 MiB. A 1 MiB limit runs out first, giving 1048577 bytes with no check
  // made; an 8 MiB limit lets the reader reach the end, where 4194304 bytes against the declared
  // 1024 is a format error.
  EXPECT_EQ((*z)->ReadEntry(entries[2], 1 << 20).value_or("?").size(), (1u << 20) + 1);
  // Read to its end, the lie shows.
  EXPECT_TRUE(Is((*z)->ReadEntry(entries[2], 8 << 20).err(), ErrZipFormat));
  // The 9 bytes agree with the declared size, so this entry gets past the size check and fails on
  // the altered checksum.
  EXPECT_TRUE(Is((*z)->ReadEntry(entries[1], 100).err(), ErrZipChecksum));

  // Three ways to fail: the text is longer than 22 bytes but has no end record, the empty input is
  // too short to hold one, and the first half of an archive has lost the record at its end.
  for (const std::string& bad : {std::string("not a zip archive at all, just text"), std::string(),
                                 bytes.substr(0, bytes.size() / 2)}) {
    BytesRandomAccess b(bad);
    EXPECT_TRUE(Is(ZipReader::Open(&b).err(), ErrZipFormat));
  }
}

TEST_F(ZipTest, EntryCountIsCapped) {
  const std::string bytes = Make("many");
  BytesRandomAccess mem(bytes);
  Result<std::unique_ptr<ZipReader>> z = ZipReader::Open(&mem, 10);
  ASSERT_TRUE(z.ok());
  // 11 entries for a cap of 10 is how a caller learns that the archive has too many. With a cap of
  // 20 the loop ends at the archive's own count, and nothing is over.
  EXPECT_EQ((*z)->Entries().size(), 11u);
  Result<std::unique_ptr<ZipReader>> all = ZipReader::Open(&mem, 20);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ((*all)->Entries().size(), 20u);
}

}  // namespace
}  // namespace quelt::archive
