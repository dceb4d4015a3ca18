/*
 * Wraps OpenSSL's EVP interface for digests, HMAC, AES in GCM, ECB and CBC modes, and random
 * bytes, and adds PKCS7 padding and constant-time comparison. Bad caller input, such as a wrong
 * key or nonce length, comes back as an error, while an unexpected library failure aborts through
 * Fatal. The AES functions share one path: look up the cipher, check the input, then feed a
 * context with CipherUpdate and end with CipherFinal. Digest and cipher objects are fetched on
 * first use and kept for the life of the process.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/base64.h"

namespace quelt {

namespace {

// OpenSSL takes int lengths; longer inputs are fed in pieces of this size.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Only the operation is named: key material never reaches a message.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "quelt: OpenSSL failure in %s\n", what);
  std::abort();
}

// An empty view may hold a null pointer, which OpenSSL can take as "argument not given"; an empty
// HMAC key, for example, must still count as a key. The dummy byte gives it a valid address with
// length 0.
const unsigned char* Bytes(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* MutableBytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Algorithms are fetched once: an implicit fetch on every use costs a provider lookup.
const EVP_MD* Digest(HashAlgorithm algorithm) {
  // All three are fetched on the first call, but a failed fetch matters only when that algorithm
  // is asked for, so a provider without MD5 still serves SHA-256.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = nullptr;
  switch (algorithm) {
    case HashAlgorithm::kSha256:
      md = sha256;
      break;
    case HashAlgorithm::kSha1:
      md = sha1;
      break;
    case HashAlgorithm::kMd5:
      md = md5;
      break;
  }
  if (md == nullptr) Fatal("digest fetch");
  return md;
}

std::string OneShot(HashAlgorithm algorithm, std::string_view data) {
  const EVP_MD* md = Digest(algorithm);
  std::string out(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  // Larger inputs go through Hasher, which splits them; the digest is the same either way.
  if (data.size() <= kMaxChunk) {
    unsigned int len = 0;
    if (EVP_Digest(Bytes(data), data.size(), MutableBytes(out), &len, md, nullptr) != 1) {
      Fatal("digest");
    }
    return out;
  }
  Hasher h(algorithm);
  h.Write(data);
  return h.Sum();
}

std::string Mac(const char* digest, std::string_view key, std::string_view data) {
  // Large enough for any digest; len then gives the bytes actually written.
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, Bytes(key), key.size(), Bytes(data),
                data.size(), out, sizeof(out), &len) == nullptr) {
    Fatal("HMAC");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Freeing the context also clears the key schedule it holds.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

CipherCtx NewCipherCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fatal("cipher context");
  return ctx;
}

// The order must match the rows of the table in Aes, which is indexed by the enum's value.
enum class Mode { kGcm, kEcb, kCbc };

// The AES cipher for a mode and key length; an error for a key of another length.
Result<const EVP_CIPHER*> Aes(Mode mode, size_t key_size) {
  static EVP_CIPHER* const ciphers[3][3] = {
      {EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)},
      {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)},
      {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
       EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)},
  };
  int size_index;
  switch (key_size) {
    case 16:
      size_index = 0;
      break;
    case 24:
      size_index = 1;
      break;
    case 32:
      size_index = 2;
      break;
    default:
      return NewError("crypto/aes: invalid key size " + std::to_string(key_size));
  }
  // A CBC request with a 24-byte key reads ciphers[2][1], which is AES-192-CBC.
  const EVP_CIPHER* cipher = ciphers[static_cast<int>(mode)][size_index];
  if (cipher == nullptr) Fatal("cipher fetch");
  return cipher;
}

// Runs EVP_CipherUpdate over input of any length, appending to *out.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, std::string_view in, std::string* out) {
  while (!in.empty()) {
    size_t n = std::min(in.size(), kMaxChunk);
    size_t at = out->size();
    // An update can also emit bytes held back from an earlier call, so up to a block more than n
    // may be written. The string is cut to the real length afterwards.
    out->resize(at + n + kAesBlockSize);
    int len = 0;
    if (EVP_CipherUpdate(ctx, MutableBytes(*out) + at, &len, Bytes(in), static_cast<int>(n)) != 1) {
      return false;
    }
    out->resize(at + static_cast<size_t>(len));
    in.remove_prefix(n);
  }
  return true;
}

// In GCM decryption this step verifies the tag; in the unpadded block modes it checks that no
// partial block is left. On failure *out keeps what the updates wrote, so the caller must deal
// with it.
bool CipherFinal(EVP_CIPHER_CTX* ctx, std::string* out) {
  size_t at = out->size();
  out->resize(at + kAesBlockSize);
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, MutableBytes(*out) + at, &len) != 1) {
    out->resize(at);
    return false;
  }
  out->resize(at + static_cast<size_t>(len));
  return true;
}

// Additional data goes through the update call with no output buffer.
bool GcmAad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
  while (!aad.empty()) {
    size_t n = std::min(aad.size(), kMaxChunk);
    int len = 0;
    // Must come before any payload is fed to the context, since GCM authenticates the additional
    // data first.
    if (EVP_CipherUpdate(ctx, nullptr, &len, Bytes(aad), static_cast<int>(n)) != 1) return false;
    aad.remove_prefix(n);
  }
  return true;
}

// The init calls take no nonce length: OpenSSL reads its default GCM length from the pointer, so a
// shorter nonce would be read past its end.
Error CheckNonce(std::string_view nonce) {
  if (nonce.size() != kGcmNonceSize) {
    return NewError("crypto/cipher: incorrect nonce length given to GCM");
  }
  return Error();
}

// ECB and CBC without padding: the caller pads.
Result<std::string> BlockMode(Mode mode, bool encrypt, std::string_view key, std::string_view iv,
                              std::string_view in) {
  QUELT_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, Aes(mode, key.size()));
  // As with the nonce, OpenSSL is not told the IV's length. ECB has no IV, so its argument is
  // ignored.
  if (mode == Mode::kCbc && iv.size() != kAesBlockSize) {
    return NewError("cipher: IV length must equal block size");
  }
  // Empty input is refused too: even an empty message takes up one block once padded.
  if (in.empty() || in.size() % kAesBlockSize != 0) {
    return NewError(encrypt ? "plaintext is not a multiple of AES block size"
                            : "ciphertext is not a multiple of AES block size");
  }
  CipherCtx ctx = NewCipherCtx();
  const unsigned char* iv_bytes = mode == Mode::kCbc ? Bytes(iv) : nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, Bytes(key), iv_bytes, encrypt ? 1 : 0, nullptr) != 1) {
    Fatal("cipher init");
  }
  // Left on, OpenSSL would add a block of its own when encrypting, and check and strip padding
  // when decrypting.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out;
  // The spare block covers the temporary growth in CipherUpdate and CipherFinal, so input of up to
  // one chunk causes no reallocation.
  out.reserve(in.size() + kAesBlockSize);
  // Key, IV and input sizes were checked above, so a failure here is the library's and not the
  // caller's.
  if (!CipherUpdate(ctx.get(), in, &out) || !CipherFinal(ctx.get(), &out)) Fatal("block cipher");
  return out;
}

}  // namespace

std::string Sha256(std::string_view data) { return OneShot(HashAlgorithm::kSha256, data); }
std::string Sha256Hex(std::string_view data) { return hex::EncodeToString(Sha256(data)); }
std::string Sha1(std::string_view data) { return OneShot(HashAlgorithm::kSha1, data); }
std::string Sha1Hex(std::string_view data) { return hex::EncodeToString(Sha1(data)); }
std::string Md5(std::string_view data) { return OneShot(HashAlgorithm::kMd5, data); }
std::string Md5Hex(std::string_view data) { return hex::EncodeToString(Md5(data)); }

// Owns ctx; md is borrowed from the process-wide objects in Digest and must not be freed.
struct Hasher::Impl {
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm algorithm) : impl_(std::make_unique<Impl>()) {
  impl_->md = Digest(algorithm);
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr) Fatal("digest context");
  Reset();
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it. A moved-from Hasher
// has no Impl and may only be destroyed or assigned to.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

// Drops everything written so far and starts again with the same algorithm.
void Hasher::Reset() {
  if (EVP_DigestInit_ex2(impl_->ctx, impl_->md, nullptr) != 1) Fatal("digest init");
}

// Splitting does not affect the result: the digest depends only on the concatenated bytes. Empty
// data is a no-op.
void Hasher::Write(std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxChunk);
    if (EVP_DigestUpdate(impl_->ctx, data.data(), n) != 1) Fatal("digest update");
    data.remove_prefix(n);
  }
}

// Can be called at any point and repeatedly: Write("a"), Sum, Write("b"), Sum gives the digests of
// "a" and then "ab".
std::string Hasher::Sum() const {
  // Finalise a copy so the running state stays usable.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) Fatal("digest copy");
  std::string out(Size(), '\0');
  unsigned int len = 0;
  int ok = EVP_DigestFinal_ex(copy, MutableBytes(out), &len);
  EVP_MD_CTX_free(copy);
  if (ok != 1) Fatal("digest final");
  return out;
}

std::string Hasher::HexSum() const { return hex::EncodeToString(Sum()); }

size_t Hasher::Size() const { return static_cast<size_t>(EVP_MD_get_size(impl_->md)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  return Mac("SHA256", key, data);
}
std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return hex::EncodeToString(HmacSha256(key, data));
}
std::string HmacSha1(std::string_view key, std::string_view data) { return Mac("SHA1", key, data); }

// Returns the ciphertext, as long as the plaintext, followed by the tag. The nonce and additional
// data are not included, so the opener must supply the same ones. A nonce must never repeat under
// one key, or GCM loses both secrecy and authenticity.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view additional_data) {
  QUELT_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, Aes(Mode::kGcm, key.size()));
  QUELT_RETURN_IF_ERROR(CheckNonce(nonce));
  CipherCtx ctx = NewCipherCtx();
  if (EVP_EncryptInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(nonce), nullptr) != 1) {
    Fatal("GCM init");
  }
  std::string out;
  out.reserve(plaintext.size() + kAesBlockSize + kGcmTagSize);
  // Short-circuit evaluation keeps the required order: additional data, payload, final.
  if (!GcmAad(ctx.get(), additional_data) || !CipherUpdate(ctx.get(), plaintext, &out) ||
      !CipherFinal(ctx.get(), &out)) {
    Fatal("GCM seal");
  }
  size_t at = out.size();
  out.resize(at + kGcmTagSize);
  // The tag exists only after the final step has succeeded.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, MutableBytes(out) + at) !=
      1) {
    Fatal("GCM tag");
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view additional_data) {
  QUELT_ASSIGN_OR_RETURN(const EVP_CIPHER* cipher, Aes(Mode::kGcm, key.size()));
  QUELT_RETURN_IF_ERROR(CheckNonce(nonce));
  // Too short to hold a tag. Input of exactly the tag size is valid and opens to an empty
  // plaintext.
  if (sealed.size() < kGcmTagSize) return ErrAuthenticationFailed;
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx = NewCipherCtx();
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, Bytes(key), Bytes(nonce), nullptr) != 1) {
    Fatal("GCM init");
  }
  std::string out;
  out.reserve(ciphertext.size() + kAesBlockSize);
  // From here until CipherFinal succeeds, out holds unverified plaintext and must not be returned.
  if (!GcmAad(ctx.get(), additional_data) || !CipherUpdate(ctx.get(), ciphertext, &out)) {
    Fatal("GCM open");
  }
  // Must be set before CipherFinal, which compares it with the computed tag. A wrong key, nonce,
  // additional data or ciphertext all end in the same error there.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1) {
    Fatal("GCM tag");
  }
  if (!CipherFinal(ctx.get(), &out)) {
    // Plaintext of a forged message must not leak out, even partly.
    OPENSSL_cleanse(out.data(), out.size());
    return ErrAuthenticationFailed;
  }
  return out;
}

// Equal plaintext blocks give equal ciphertext blocks under one key, as ECB has no IV or chaining.
Result<std::string> AesEcbEncrypt(std::string_view key, std::string_view plaintext) {
  return BlockMode(Mode::kEcb, true, key, {}, plaintext);
}
Result<std::string> AesEcbDecrypt(std::string_view key, std::string_view ciphertext) {
  return BlockMode(Mode::kEcb, false, key, {}, ciphertext);
}
// The IV is not part of the output, so the caller must keep it for decryption.
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plaintext) {
  return BlockMode(Mode::kCbc, true, key, iv, plaintext);
}
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext) {
  return BlockMode(Mode::kCbc, false, key, iv, ciphertext);
}

std::string Pkcs7Pad(std::string_view data, size_t block_size) {
  // The pad count is stored in a single byte and block_size is a divisor, so it must be from 1 to
  // 255.
  assert(block_size > 0 && block_size < 256);
  // With 16-byte blocks, 20 bytes get 12 bytes of value 12. A full 16 bytes get another 16, so
  // there is always padding to remove.
  size_t n = block_size - data.size() % block_size;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

Result<std::string> Pkcs7Unpad(std::string_view data, size_t block_size) {
  if (data.empty() || block_size == 0 || data.size() % block_size != 0) {
    return NewError("invalid PKCS7 data size");
  }
  // The last byte gives the pad length: a 3 means the last three bytes must all be 3, and those
  // are dropped.
  auto n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > block_size || n > data.size()) return NewError("invalid PKCS7 padding");
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return NewError("invalid PKCS7 padding");
  }
  return std::string(data.substr(0, data.size() - n));
}

namespace {

bool SystemRandom(char* out, size_t n) {
  for (size_t at = 0; at < n;) {
    // RAND_bytes takes an int length, so large requests are split.
    size_t chunk = std::min(n - at, kMaxChunk);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out) + at, static_cast<int>(chunk)) != 1) {
      return false;
    }
    at += chunk;
  }
  return true;
}

std::mutex random_reader_mu;
RandomReader& InstalledRandomReader() {
  // Never destroyed, so it can still be used while other static objects are torn down at exit.
  static RandomReader* const reader = new RandomReader();
  return *reader;
}

}  // namespace

// Uses the system source even when a test reader is installed, and aborts on failure; ReadRandom
// honours the reader and returns an error instead.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!SystemRandom(out.data(), n)) Fatal("random source");
  return out;
}

std::string RandomHex(size_t n) { return hex::EncodeToString(RandomBytes(n)); }

Result<std::string> ReadRandom(size_t n) {
  RandomReader reader;
  {
    std::lock_guard<std::mutex> lock(random_reader_mu);
    // Copied under the lock and called without it, so a reader may block or even install another
    // reader without deadlock. A replaced reader can therefore still be running in another thread.
    reader = InstalledRandomReader();
  }
  std::string out(n, '\0');
  // An empty reader means none is installed, so the system source is used.
  if (reader) {
    QUELT_RETURN_IF_ERROR(reader(out.data(), n));
    return out;
  }
  if (!SystemRandom(out.data(), n)) return NewError("crypto/rand: random source failed");
  return out;
}

Result<std::string> ReadRandomHex(size_t n) {
  QUELT_ASSIGN_OR_RETURN(std::string bytes, ReadRandom(n));
  return hex::EncodeToString(bytes);
}

// Returns the previous reader so that a test can put it back; passing an empty one restores the
// system source.
RandomReader SetRandomReaderForTesting(RandomReader reader) {
  std::lock_guard<std::mutex> lock(random_reader_mu);
  std::swap(InstalledRandomReader(), reader);
  return reader;
}

// Runs in time that does not depend on where the contents differ, unlike memcmp, so it suits
// comparing MACs. Only a difference in length returns early.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quelt
