/*
 * Checks the tar reader end to end: archives made by Python's tarfile and by the system tar go
 * through gzip decoding into TarReader, and the entries that come out are compared with what was
 * put in. The helper list() drains an archive into Seen records plus one final error, so a test
 * can look at both the contents and the way the reading stopped. Later cases break a compressed
 * archive or hand-build a raw header block, to see that the failure is reported as an error value.
 */
#include "archive/tar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_test_util.h"
#include "archive/gzip.h"
#include "base/file.h"
#include "base/format.h"
#include "testutil/temp_home.h"

namespace quelt::archive {
namespace {

// One entry as the reader gave it, with its data drained into memory so that it can be compared
// after the reader has moved on.
struct Seen {
  char type;
  std::string name, linkname, data;
  int64_t mode;
};

// Every entry of a tar.gz file and the error that ended the reading (empty at the end).
std::pair<std::vector<Seen>, Error> list(const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f.ok()) return {{}, f.err()};
  FileSource src(&*f);
  // Each stage holds a pointer to the one before it, so they are declared in this order and
  // destroyed in reverse, with the file going last.
  GzipReader gz(&src);
  TarReader tar(&gz);
  std::vector<Seen> out;
  for (;;) {
    Result<TarEntry> e = tar.Next();
    // ErrEOF is the normal end and becomes an empty Error. Any other error is passed on together
    // with the entries completed before it.
    if (!e.ok()) return {out, Is(e.err(), ErrEOF) ? Error() : e.err()};
    Seen s{e->type, e->name, e->linkname, "", e->mode};
    // The buffer is smaller than a 512-byte tar block, so larger entries take several reads: the
    // 1200 bytes of dir/a.txt need at least 12.
    char buf[100];
    for (;;) {
      Result<size_t> n = tar.Read(buf);
      if (!n.ok()) {
        // An entry whose data breaks off is left out of the result; only those read to their end
        // are listed.
        if (!Is(n.err(), ErrEOF)) return {out, n.err()};
        break;
      }
      s.data.append(buf, *n);
    }
    out.push_back(std::move(s));
  }
}

// Entries of every kind, in one format of Python's tarfile; long names need the format's own
// way of writing them.
constexpr const char* kMakeTar = R"(
import io, sys, tarfile
path, fmt = sys.argv[1], {'ustar': tarfile.USTAR_FORMAT, 'pax': tarfile.PAX_FORMAT,
                          'gnu': tarfile.GNU_FORMAT}[sys.argv[2]]
long = 'd' * 60 + '/' + 'e' * 70 + '/file.txt'
if sys.argv[2] != 'ustar':
    long = 'x' * 150 + '/' + 'y' * 120 + '.txt'
with tarfile.open(path, 'w:gz', format=fmt) as t:
    def add(name, type, data=b'', link='', mode=0o644):
        i = tarfile.TarInfo(name); i.type = type; i.mode = mode; i.linkname = link
        i.size = len(data)
        t.addfile(i, io.BytesIO(data) if data else None)
    add('dir/', tarfile.DIRTYPE, mode=0o755)
    add('dir/a.txt', tarfile.REGTYPE, b'hello\n' * 200, mode=0o750)
    add(long, tarfile.REGTYPE, b'long one')
    add('dir/hard', tarfile.LNKTYPE, link='dir/a.txt')
    add('dir/soft', tarfile.SYMTYPE, link=('../' * 40 + 'z' * 80) if sys.argv[2] != 'ustar' else '../a')
    add('fifo', tarfile.FIFOTYPE)
    add('tty', tarfile.CHRTYPE)
    add('disk', tarfile.BLKTYPE)
print(long)
)";

TEST(TarTest, EveryEntryKindInEachFormat) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  for (const char* format : {"ustar", "pax", "gnu"}) {
    SCOPED_TRACE(format);
    const std::string path = (*home)->Join(std::string(format) + ".tar.gz");
    Result<std::string> long_name = testing::RunPython(kMakeTar, {path, format});
    ASSERT_TRUE(long_name.ok()) << long_name.err().Message();
    auto [entries, err] = list(path);
    ASSERT_TRUE(err.ok()) << err.Message();
    // Eight entries were added, so the headers that carry long names in the pax and gnu formats
    // must not show up as entries of their own.
    ASSERT_EQ(entries.size(), 8u);
    // 200 lines of 6 bytes make 1200 bytes: two full 512-byte blocks and 176 bytes of a third. The
    // reader has to pass over 336 bytes of padding to find the next header.
    std::string hello;
    for (int i = 0; i < 200; ++i) hello += "hello\n";
    // The long target is 40 * 3 + 80 = 200 characters, more than the 100 bytes of a ustar link
    // name field, so only the pax and gnu runs use it.
    const std::string soft = std::string(format) == "ustar" ? "../a" : [] {
      std::string s;
      for (int i = 0; i < 40; ++i) s += "../";
      return s + std::string(80, 'z');
    }();
    // The script prints the long name it chose, and the last character is cut off because print
    // adds a newline. For ustar the name has 140 characters and must be rebuilt from the prefix
    // and name fields; for the other formats it has 275, which those two fields cannot hold.
    const Seen want[] = {
        {kTarDirectory, "dir/", "", "", 0755},
        {kTarRegular, "dir/a.txt", "", hello, 0750},
        {kTarRegular, long_name->substr(0, long_name->size() - 1), "", "long one", 0644},
        {kTarHardLink, "dir/hard", "dir/a.txt", "", 0644},
        {kTarSymlink, "dir/soft", soft, "", 0644},
        {kTarFIFO, "fifo", "", "", 0644},
        {kTarCharDevice, "tty", "", "", 0644},
        {kTarBlockDevice, "disk", "", "", 0644},
    };
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(entries[i].type, want[i].type);
      EXPECT_EQ(entries[i].name, want[i].name);
      EXPECT_EQ(entries[i].linkname, want[i].linkname);
      EXPECT_EQ(entries[i].data, want[i].data);
      EXPECT_EQ(entries[i].mode, want[i].mode);
    }
  }
}

TEST(TarTest, GNUTarAndDamage) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Path();
  ASSERT_TRUE(MkdirAll(dir + "/src/sub").ok());
  std::string big(300000, '\0');
  // A repeatable pattern that varies from byte to byte, so misplaced data would show. Each byte is
  // bits 13 to 20 of the product: i = 1 gives 0x9E3779B1 >> 13 = 0x4F1BB, stored as 0xBB.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(WriteFile(dir + "/src/sub/big.bin", big).ok());
  ASSERT_TRUE(Symlink("sub/big.bin", dir + "/src/link").ok());
  Command tar({"/usr/bin/tar", "-czf", dir + "/gnu.tar.gz", "-C", dir + "/src", "."});
  Result<std::string> out = tar.CombinedOutput(Background());
  ASSERT_TRUE(out.ok()) << out.err().Message();
  auto [entries, err] = list(dir + "/gnu.tar.gz");
  ASSERT_TRUE(err.ok()) << err.Message();
  // The four are the top directory, sub, big.bin and link. Only the first has a fixed place; the
  // order of the rest follows the directory listing, so they are looked up by name.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "./");
  bool saw_big = false;
  for (const Seen& s : entries) {
    if (s.name == "./sub/big.bin") {
      saw_big = true;
      EXPECT_EQ(s.data, big);
    }
    if (s.name == "./link") {
      EXPECT_EQ(s.linkname, "sub/big.bin");
    }
  }
  // Without this flag the data comparison above could be passed over unnoticed if the entry were
  // missing.
  EXPECT_TRUE(saw_big);

  // A damaged stream and a cut one end the reading with an error, never silently.
  Result<std::string> bytes = ReadFile(dir + "/gnu.tar.gz");
  ASSERT_TRUE(bytes.ok());
  std::string damaged = *bytes;
  // Flipping one bit in the middle leaves the length unchanged, so the error has to come from
  // decoding or from a check on the content.
  damaged[damaged.size() / 2] ^= 0x40;
  ASSERT_TRUE(WriteFile(dir + "/damaged.tar.gz", damaged).ok());
  EXPECT_TRUE(list(dir + "/damaged.tar.gz").second);
  ASSERT_TRUE(WriteFile(dir + "/cut.tar.gz", bytes->substr(0, bytes->size() / 2)).ok());
  EXPECT_TRUE(list(dir + "/cut.tar.gz").second);
}

TEST(TarTest, BadHeaders) {
  // A header block whose checksum is wrong.
  std::string block(512, '\0');
  // Name, mode, size and checksum sit at offsets 0, 100, 124 and 148. With the checksum field
  // counted as eight spaces the bytes add up to 466 + 350 + 528 + 256 = 1600, so the stored value
  // 1 cannot match. The block is not all zero, so it is not taken for the end of the archive.
  block.replace(0, 5, "name1");
  block.replace(100, 7, "0000644");
  block.replace(124, 11, "00000000000");
  block.replace(148, 7, "0000001");
  BytesSource src(block);
  TarReader tar(&src);
  Result<TarEntry> e = tar.Next();
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(Is(e.err(), ErrTarHeader)) << e.err().Message();

  // No entries at all: the end.
  BytesSource empty("");
  TarReader none(&empty);
  EXPECT_TRUE(Is(none.Next().err(), ErrEOF));
}

}  // namespace
}  // namespace quelt::archive
