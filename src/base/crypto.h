// Digests, MACs, ciphers and randomness on OpenSSL 3 (EVP interfaces only).
//
// Bytes travel as std::string / std::string_view (any byte value). Digest, MAC and random
// functions cannot fail on a working OpenSSL: if the library itself is broken they abort the
// process rather than hand back a wrong digest or predictable bytes. Cipher functions check
// their inputs and return errors. Nothing here logs or formats key material.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelt {

// Digests: raw bytes and lower-case hex.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// SHA-1 and MD5 exist only because formats and name-based UUIDs require them; never use them
// for anything that must resist forgery.
std::string Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Md5(std::string_view data);
std::string Md5Hex(std::string_view data);

enum class HashAlgorithm { kSha256, kSha1, kMd5 };

// An incremental digest, for data that arrives in pieces (files, streamed bodies).
// Not thread-safe; movable, not copyable.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm = HashAlgorithm::kSha256);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Write(std::string_view data);
  // The digest of everything written so far. Writing may continue afterwards.
  std::string Sum() const;
  std::string HexSum() const;
  // Forgets everything written.
  void Reset();
  // Digest length in bytes (32 for SHA-256).
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC (RFC 2104): raw bytes and lower-case hex.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// HMAC-SHA1, for request signatures of services that still define it.
std::string HmacSha1(std::string_view key, std::string_view data);

// Authenticated encryption with AES-GCM. The key selects AES-128/192/256 by its length (16, 24
// or 32 bytes; AES-256 is the one to use for new data); the nonce is 12 bytes and must never
// repeat under one key (RandomBytes(12) per message). Seal returns ciphertext followed by the
// 16-byte tag; Open takes the same layout and fails with ErrAuthenticationFailed when the
// ciphertext, tag, nonce or additional data were altered.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additional_data = {});
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additional_data = {});
inline const Error ErrAuthenticationFailed = NewError("cipher: message authentication failed");

// Unauthenticated AES block modes for formats that mandate them (media downloads use ECB). They
// do not pad: the input must be a non-empty multiple of 16 bytes ("ciphertext is not a multiple
// of AES block size"); the key 16, 24 or 32 bytes ("crypto/aes: invalid key size 7"); the CBC
// IV 16 bytes. Combine with Pkcs7Pad/Pkcs7Unpad.
inline constexpr size_t kAesBlockSize = 16;
Result<std::string> AesEcbEncrypt(std::string_view key, std::string_view plaintext);
Result<std::string> AesEcbDecrypt(std::string_view key, std::string_view ciphertext);
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plaintext);
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext);

// PKCS#7 padding to a multiple of block_size (1..255): always adds 1..block_size bytes.
std::string Pkcs7Pad(std::string_view data, size_t block_size = kAesBlockSize);
// Removes PKCS#7 padding: "invalid PKCS7 data size" for an empty input or one that is not a
// multiple of block_size, "invalid PKCS7 padding" for a bad pad byte.
Result<std::string> Pkcs7Unpad(std::string_view data, size_t block_size = kAesBlockSize);

// n bytes from the operating system's cryptographic random source. For ids and keys whose makers
// have no fallback: a failing source aborts the process instead of yielding guessable bytes.
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex digits: tokens and ids ("32 hex digits from 16 bytes").
std::string RandomHex(size_t n);

// The same source for callers that have a documented fallback when it fails (an id made from the
// clock, an "unavailable" error): the failure is returned, and tests can simulate it.
Result<std::string> ReadRandom(size_t n);
Result<std::string> ReadRandomHex(size_t n);

// Fills out[0..n) or fails. ReadRandom draws from the installed reader.
using RandomReader = std::function<Error(char* out, size_t n)>;
// Installs reader for the whole process and returns the previous one; an empty reader restores
// the system source. For tests of the fallbacks only; RandomBytes and RandomHex ignore it.
RandomReader SetRandomReaderForTesting(RandomReader reader);

// True when a and b are equal, in time that depends only on their lengths: for secrets (tokens,
// MACs) compared against input an attacker controls.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quelt
