/*
 * Checks the digest, HMAC, AES, padding, randomness and comparison functions against published
 * vectors, round trips and exact error texts. Expected bytes are written as hex and either decoded
 * with Unhex or compared with a hex-encoded result. Most results are tested with ASSERT before
 * they are dereferenced, because ASSERT leaves the test while EXPECT carries on. The tests share
 * no data except the process-wide random reader, which one test replaces and has to put back
 * before it can fail.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "base/base64.h"

namespace quelt {
namespace {

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. Bad hex marks
// the test as failed and yields an empty string, so the caller keeps running.
std::string Unhex(std::string_view s) {
  Result<std::string> r = hex::DecodeString(s);
  EXPECT_TRUE(r.ok()) << r.err().Message();
  return r.ok() ? *r : std::string();
}

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The raw form has to be the 32 bytes that the 64 hex digits spell, not the digits themselves.
  EXPECT_EQ(Sha256("abc"),
            Unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Bytes after a NUL count: the input is a length, not a C string.
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

TEST(DigestTest, HasherMatchesOneShotAndKeepsRunning) {
  // A million 'a's fed in uneven pieces (the FIPS 180 long-message vector).
  Hasher h;
  // 999 is not a multiple of SHA-256's 64-byte block (15 * 64 + 39), so writes keep ending inside
  // a block and the hasher has to carry the partial block over.
  std::string chunk(999, 'a');
  size_t fed = 0;
  // The bound is tested before each write, so fed cannot pass 1000000 and the unsigned subtraction
  // below cannot wrap. The loop writes 1001 chunks, 999999 bytes, which leaves a tail of one byte.
  while (fed + chunk.size() <= 1000000) {
    h.Write(chunk);
    fed += chunk.size();
  }
  h.Write(std::string(1000000 - fed, 'a'));
  EXPECT_EQ(h.HexSum(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(h.Size(), 32u);

  Hasher running;
  running.Write("ab");
  EXPECT_EQ(running.Sum(), Sha256("ab"));
  running.Write("c");  // Sum did not finalise the state
  EXPECT_EQ(running.HexSum(), Sha256Hex("abc"));
  // Reset after a Sum has to return to the empty-input state, not to the point of the last Sum.
  running.Reset();
  EXPECT_EQ(running.HexSum(), Sha256Hex(""));

  // Moves a hasher in mid-stream: both the chosen algorithm and the bytes already written must
  // travel with it. The source is not used after the move.
  Hasher md5(HashAlgorithm::kMd5);
  md5.Write("a");
  md5.Write("bc");
  Hasher moved = std::move(md5);
  EXPECT_EQ(moved.HexSum(), Md5Hex("abc"));
}

TEST(HmacTest, KnownAnswers) {
  // RFC 4231 cases 1, 2 and 6 (key longer than the block), and the empty key and message.
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The key is 131 bytes against a 64-byte block, so it takes the path where HMAC hashes the key
  // before using it.
  EXPECT_EQ(HmacSha256Hex(std::string(131, '\xaa'),
                          "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(HmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HmacSha256("Jefe", "what do ya want for nothing?"),
            Unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  // RFC 2202 case 2.
  EXPECT_EQ(hex::EncodeToString(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(AesGcmTest, KnownAnswers) {
  std::string zero_key(32, '\0');
  std::string zero_nonce(12, '\0');
  // The AES-256 cases of the published GCM test vectors (13, 14 and 16).
  Result<std::string> empty = AesGcmSeal(zero_key, zero_nonce, "");
  ASSERT_TRUE(empty.ok());
  // With no plaintext the sealed text is the tag alone: 16 bytes, 32 hex digits.
  EXPECT_EQ(hex::EncodeToString(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  Result<std::string> block = AesGcmSeal(zero_key, zero_nonce, std::string(16, '\0'));
  ASSERT_TRUE(block.ok());
  // The first 32 digits are the encrypted block and the last 32 the tag, which pins the order of
  // the two.
  EXPECT_EQ(hex::EncodeToString(*block),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  std::string key = Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string nonce = Unhex("cafebabefacedbaddecaf888");
  // 60 bytes, three full blocks and 12 bytes over. GCM does not pad, so the sealed text is 60 + 16
  // = 76 bytes; the additional data is authenticated but does not appear in it.
  std::string plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
      "b525b16aedf5aa0de657ba637b39");
  std::string aad = Unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Result<std::string> sealed = AesGcmSeal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(
      hex::EncodeToString(*sealed),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  Result<std::string> opened = AesGcmOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened.ok()) << opened.err().Message();
  EXPECT_EQ(*opened, plain);
}

// Each case changes one input of a valid message and leaves the others intact, so a failure to
// open is due to that change. The unaltered message is opened last to show that the inputs
// themselves were good.
TEST(AesGcmTest, AnyAlterationFailsToOpen) {
  std::string key = RandomBytes(32);
  std::string nonce = RandomBytes(kGcmNonceSize);
  Result<std::string> sealed = AesGcmSeal(key, nonce, "attack at dawn", "header");
  ASSERT_TRUE(sealed.ok());
  // 14 is the length of the plaintext. The truncated case below relies on this layout: its 15
  // bytes are one short of a tag.
  ASSERT_EQ(sealed->size(), 14 + kGcmTagSize);

  std::string bad_body = *sealed;
  // One flipped bit is enough; the size stays the same, so only authentication can notice it.
  bad_body[0] ^= 1;
  std::string bad_tag = *sealed;
  bad_tag.back() ^= 0x80;
  std::string wrong_key = key;
  wrong_key[5] ^= 1;
  std::string wrong_nonce = nonce;
  wrong_nonce[11] ^= 1;
  struct Case {
    const char* name;
    std::string key, nonce, sealed, aad;
  } cases[] = {
      {"ciphertext", key, nonce, bad_body, "header"},
      {"tag", key, nonce, bad_tag, "header"},
      {"additional data", key, nonce, *sealed, "headeR"},
      {"missing additional data", key, nonce, *sealed, ""},
      {"key", wrong_key, nonce, *sealed, "header"},
      {"nonce", key, wrong_nonce, *sealed, "header"},
      {"truncated below the tag", key, nonce, sealed->substr(0, 15), "header"},
  };
  // The truncated input must give the same error as a forged one, not a size error of its own, so
  // callers have one failure to handle.
  for (const Case& c : cases) {
    Result<std::string> r = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r.ok()) << c.name;
    // Is checks the identity that callers branch on, while the next line pins the text.
    EXPECT_TRUE(Is(r.err(), ErrAuthenticationFailed)) << c.name;
    EXPECT_EQ(r.err().Message(), "cipher: message authentication failed");
  }
  Result<std::string> good = AesGcmOpen(key, nonce, *sealed, "header");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "attack at dawn");
}

TEST(AesGcmTest, RejectsBadKeyAndNonceSizes) {
  // One byte short of an AES-256 key; the message reports the length in bytes.
  Result<std::string> short_key = AesGcmSeal(std::string(31, 'k'), std::string(12, 'n'), "x");
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.err().Message(), "crypto/aes: invalid key size 31");
  // The one-byte input is also too short to hold a tag, yet the nonce error is expected, so the
  // nonce length has to be checked before the input is authenticated.
  Result<std::string> long_nonce = AesGcmOpen(std::string(32, 'k'), std::string(16, 'n'), "x");
  ASSERT_FALSE(long_nonce.ok());
  EXPECT_EQ(long_nonce.err().Message(), "crypto/cipher: incorrect nonce length given to GCM");
  // AES-128 keys work too.
  Result<std::string> sealed = AesGcmSeal(std::string(16, 'k'), std::string(12, 'n'), "x");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*AesGcmOpen(std::string(16, 'k'), std::string(12, 'n'), *sealed), "x");
}

TEST(AesBlockTest, KnownAnswers) {
  // FIPS-197 appendix C.1 and SP 800-38A F.1.1 (ECB), F.2.1 (CBC).
  Result<std::string> fips = AesEcbEncrypt(Unhex("000102030405060708090a0b0c0d0e0f"),
                                           Unhex("00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(fips.ok());
  EXPECT_EQ(hex::EncodeToString(*fips), "69c4e0d86a7b0430d8cdb78070b4c55a");

  std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  // Two AES blocks. The ECB check needs just the first, since ECB treats blocks independently; CBC
  // uses both, so the second block also proves the chaining.
  std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  Result<std::string> ecb = AesEcbDecrypt(key, Unhex("3ad77bb40d7a3660a89ecaf32466ef97"));
  ASSERT_TRUE(ecb.ok());
  EXPECT_EQ(*ecb, plain.substr(0, 16));

  std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  std::string cbc_cipher =
      Unhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  Result<std::string> cbc = AesCbcEncrypt(key, iv, plain);
  ASSERT_TRUE(cbc.ok());
  EXPECT_EQ(*cbc, cbc_cipher);
  Result<std::string> back = AesCbcDecrypt(key, iv, cbc_cipher);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
}

TEST(AesBlockTest, MediaStyleDecryptWithPadding) {
  std::string key = RandomBytes(16);
  // Lengths 0, 1, 16 and 33 pad to 16, 16, 32 and 48. Empty and exact-multiple inputs gain a whole
  // block, which is why the padded size must be strictly greater.
  for (std::string plain :
       {std::string(), std::string("x"), std::string(16, 'y'), std::string(33, 'z')}) {
    std::string padded = Pkcs7Pad(plain);
    EXPECT_EQ(padded.size() % 16, 0u);
    EXPECT_GT(padded.size(), plain.size());
    Result<std::string> cipher = AesEcbEncrypt(key, padded);
    ASSERT_TRUE(cipher.ok());
    Result<std::string> decrypted = AesEcbDecrypt(key, *cipher);
    ASSERT_TRUE(decrypted.ok());
    Result<std::string> unpadded = Pkcs7Unpad(*decrypted, 16);
    ASSERT_TRUE(unpadded.ok()) << unpadded.err().Message();
    EXPECT_EQ(*unpadded, plain);
  }
}

TEST(AesBlockTest, ErrorTexts) {
  std::string key(16, 'k');
  struct Case {
    std::string key, input, want;
  } cases[] = {
      {std::string(7, 'k'), std::string(16, 'c'), "crypto/aes: invalid key size 7"},
      {key, "", "ciphertext is not a multiple of AES block size"},
      {key, std::string(17, 'c'), "ciphertext is not a multiple of AES block size"},
  };
  // The first case pairs a bad key with a valid 16-byte input, and the other two a valid key with
  // a bad input, so each has one possible error.
  for (const Case& c : cases) {
    Result<std::string> r = AesEcbDecrypt(c.key, c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), c.want);
  }
  // Key and input have valid sizes here, leaving the 5-byte IV as the sole fault.
  Result<std::string> bad_iv = AesCbcDecrypt(key, "short", std::string(16, 'c'));
  ASSERT_FALSE(bad_iv.ok());
  EXPECT_EQ(bad_iv.err().Message(), "cipher: IV length must equal block size");
}

TEST(Pkcs7Test, UnpadRejectsMalformedPadding) {
  // One byte short of a block, so that appending a single pad byte gives a full 16 bytes.
  std::string block15(15, 'a');
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "invalid PKCS7 data size"},
      {std::string(15, '\x01'), "invalid PKCS7 data size"},
      {block15 + '\x00', "invalid PKCS7 padding"},
      {block15 + '\x11', "invalid PKCS7 padding"},  // more than the block
      {std::string(14, 'a') + "\x01\x02", "invalid PKCS7 padding"},
      {std::string(13, 'a') + "\x02\x03\x03", "invalid PKCS7 padding"},
  };
  // A 15-byte input fails on size although its last byte looks like valid padding. In the full
  // blocks, pad values 0 and 17 are out of range; a final 2 needs two 2s and a final 3 needs three
  // 3s.
  for (const Case& c : cases) {
    Result<std::string> r = Pkcs7Unpad(c.data, 16);
    // Prints the data as hex because it contains control bytes.
    ASSERT_FALSE(r.ok()) << hex::EncodeToString(c.data);
    EXPECT_EQ(r.err().Message(), c.want);
  }
  EXPECT_EQ(*Pkcs7Unpad(block15 + '\x01', 16), block15);
  // A block made up of sixteen 16s is all padding, so an empty result is valid and not an error.
  EXPECT_EQ(*Pkcs7Unpad(std::string(16, '\x10'), 16), "");
}

TEST(RandomTest, LengthsAndUniqueness) {
  EXPECT_EQ(RandomBytes(0), "");
  EXPECT_EQ(RandomBytes(24).size(), 24u);
  std::string token = RandomHex(16);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::string> seen;
  // With 128 random bits per value, a repeat among 100 is practically impossible and would mean
  // that the source repeats itself.
  for (int i = 0; i < 100; ++i) seen.insert(RandomHex(16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, FallibleSourceReportsAnInstalledFailure) {
  Result<std::string> real = ReadRandomHex(16);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->size(), 32u);

  const Error broken = NewError("entropy gone");
  // The lambda holds broken by reference, so this reader must not stay installed after the test
  // returns.
  RandomReader previous = SetRandomReaderForTesting([&](char*, size_t) { return broken; });
  // Results are collected first and asserted after the reader is restored: an ASSERT failing in
  // between would return early and leave the fake reader active for later tests.
  Result<std::string> failed = ReadRandom(16);
  Result<std::string> failed_hex = ReadRandomHex(16);
  std::string unaffected = RandomHex(4);  // the infallible source ignores the test reader
  // The return value is dropped on purpose: it is the failing reader, while previous still holds
  // the one to restore.
  SetRandomReaderForTesting([](char* out, size_t n) {
    std::fill(out, out + n, '\x2a');
    return Error();
  });
  Result<std::string> fixed = ReadRandomHex(2);
  SetRandomReaderForTesting(previous);

  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.err(), broken));
  ASSERT_FALSE(failed_hex.ok());
  EXPECT_TRUE(Is(failed_hex.err(), broken));
  EXPECT_EQ(unaffected.size(), 8u);
  ASSERT_TRUE(fixed.ok());
  // Two bytes of 0x2a become four digits, which shows that the hex form draws from the installed
  // reader too.
  EXPECT_EQ(*fixed, "2a2a");
  EXPECT_TRUE(ReadRandom(8).ok());  // the system source is back
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret-token", "secret-token"));
  // The strings differ in the last byte alone, so a comparison that stops early would miss it.
  EXPECT_FALSE(ConstantTimeEqual("secret-token", "secret-tokeN"));
  // A shared prefix must not count as equality when the lengths differ.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret-token"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The explicit length keeps the bytes after the NUL, where the next pair differs.
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace quelt
