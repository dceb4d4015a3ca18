/*
 * Checks both gzip readers against streams made with zlib. gzipMember builds the input, bigText
 * gives text larger than one output buffer, and readAll drains a GzipReader in small reads. One
 * table covers whole, joined, cut and foreign input; the second test pushes a two-member stream
 * through GzipInflater, with and without reaching the limit.
 */
#include "archive/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quelt::archive {
namespace {

// data as one gzip member.
std::string gzipMember(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // A single deflate call with Z_FINISH returns Z_STREAM_END only if all the output fits, so the
  // buffer is sized for the worst case and trimmed to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Everything the reader gives, read in small pieces, and its final error.
std::pair<std::string, Error> readAll(const std::string& compressed, bool start = false) {
  BytesSource src(compressed);
  GzipReader r(&src);
  if (start) {
    if (Error err = r.Start()) return {"", err};
  }
  std::string out;
  char buf[7];
  for (;;) {
    Result<size_t> n = r.Read(buf);
    // ErrEOF is the normal end and becomes an empty error; the text read before a failure is
    // returned with it.
    if (!n.ok()) return {out, Is(n.err(), ErrEOF) ? Error() : n.err()};
    out.append(buf, *n);
  }
}

// About 198,000 bytes, several times the 64 KiB output buffer, so the readers need more than one
// step. The multiplication mixes the order of the numbers.
std::string bigText() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i * 7919 % 10007) + "\n";
  return s;
}

TEST(GzipTest, Reader) {
  const std::string text = bigText();
  const std::string one = gzipMember(text);
  std::string damaged = one;
  // The middle byte lies in the compressed data, clear of the header and the trailer.
  damaged[damaged.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // output when no error is expected
    Error want_err;    // matched with Is; empty: success
  };
  const Case cases[] = {
      {"one member", one, text, {}},
      {"members in a row", gzipMember("ab") + gzipMember("") + gzipMember(text), "ab" + text, {}},
      {"empty member", gzipMember(""), "", {}},
      {"not gzip", "plain text, not compressed", "", ErrGzipHeader},
      {"empty input", "", "", ErrGzipHeader},
      {"cut inside the header", one.substr(0, 5), "", ErrGzipHeader},
      {"cut inside the data", one.substr(0, one.size() / 2), "", ErrUnexpectedEOF},
      {"cut before the trailer", one.substr(0, one.size() - 4), "", ErrUnexpectedEOF},
      {"garbage after a member", one + "xx", "", ErrGzipHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The verdict must be the same whether Start or the first Read meets the header.
    for (bool start : {false, true}) {
      auto [out, err] = readAll(c.in, start);
      // Output is not compared for failing cases, because a reader may deliver good text first:
      // with garbage after a member, all of that member's text comes before the error.
      if (c.want_err) {
        EXPECT_TRUE(Is(err, c.want_err)) << err.Message();
      } else {
        EXPECT_TRUE(err.ok()) << err.Message();
        EXPECT_EQ(out, c.want);
      }
    }
  }
  // Damaged compressed data is an error, but not a header error.
  auto [out, err] = readAll(damaged);
  EXPECT_TRUE(err) << "damaged stream read cleanly";
  EXPECT_FALSE(Is(err, ErrGzipHeader));
}

TEST(GzipTest, InflaterStopsPastTheLimit) {
  const std::string text = bigText();
  const std::string stream = gzipMember(text) + gzipMember("tail");
  std::string out;
  GzipInflater whole;
  for (size_t i = 0; i < stream.size(); i += 1000) {
    // Pieces of 1000 bytes are cut without regard to member borders, so the state has to carry
    // over from one Feed to the next.
    ASSERT_TRUE(whole.Feed(std::string_view(stream).substr(i, 1000), &out, 1 << 30).ok());
  }
  EXPECT_TRUE(whole.Finish().ok());
  EXPECT_EQ(out, text + "tail");

  std::string limited;
  GzipInflater cut;
  ASSERT_TRUE(cut.Feed(stream, &limited, 100).ok());
  // The first step fills the 65,536-byte buffer, which is already above 100, so Feed stops there
  // with most of the text still unread.
  EXPECT_GT(limited.size(), 100u);
  EXPECT_LT(limited.size(), text.size());

  GzipInflater bad;
  std::string none;
  Error err = bad.Feed("not gzip at all", &none, 100);
  EXPECT_TRUE(Is(err, ErrGzipHeader)) << err.Message();
  GzipInflater nothing;
  // Finishing without any Feed is reported like data that is not gzip.
  EXPECT_TRUE(Is(nothing.Finish(), ErrGzipHeader));
  GzipInflater partial;
  // 100 bytes hold the whole header and the start of the data, so Finish must report a cut stream
  // and not a bad header.
  ASSERT_TRUE(partial.Feed(stream.substr(0, 100), &none, 1 << 20).ok());
  EXPECT_TRUE(Is(partial.Finish(), ErrUnexpectedEOF));
}

}  // namespace
}  // namespace quelt::archive
