/*
 * Wraps OpenSSL digests and adds HMAC-SHA-256, hex, base64 and a constant-time comparison. The
 * digest classes each own a context: update() feeds it any number of times, then finish() ends it.
 * One-shot SHA-256 and the HMAC instead share one context per thread through digest_into(), which
 * saves an allocation per call but means that one digest must end before the next begins. Failing
 * to get or set up a context aborts the process.
 */
#include "base/crypto.h"

#include "base/encoding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace quorv {
namespace {

struct EvpCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpCtx = std::unique_ptr<EVP_MD_CTX, EvpCtxDeleter>;

// Fetched once: handing OpenSSL 3 its built-in EVP_sha256() makes every init look the algorithm up
// again, under a lock shared by all threads. Never freed; they live as long as the library.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();
  return md;
}
// The local static is initialised once even when several threads arrive together.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}
const EVP_MD* md5_md() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}

// Allocation failure of a digest context leaves nothing sensible to do.
EvpCtx new_digest(const EVP_MD* md) {
  EvpCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) std::abort();
  return ctx;
}

}  // namespace

struct Sha256::Ctx {
  EvpCtx evp = new_digest(sha256_md());
};
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(ctx_->evp.get(), data.data(), data.size());
}
void Sha256::update(std::string_view data) { EVP_DigestUpdate(ctx_->evp.get(), data.data(), data.size()); }
// The context is not set up again afterwards, so an object gives one digest and takes no update()
// after it. A moved-from object has no context at all.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->evp.get(), out.data(), &n);
  return out;
}

struct Md5::Ctx {
  EvpCtx evp = new_digest(md5_md());
};
Md5::Md5() : ctx_(std::make_unique<Ctx>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
void Md5::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_->evp.get(), data.data(), data.size()); }
void Md5::update(std::string_view data) { EVP_DigestUpdate(ctx_->evp.get(), data.data(), data.size()); }
Md5Digest Md5::finish() {
  Md5Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->evp.get(), out.data(), &n);
  return out;
}

namespace {

// One context per thread for the one-shot digests below, set up again for each use.
EVP_MD_CTX* scratch_context() {
  // Being per thread, it needs no lock, and it is freed when the thread ends.
  thread_local const EvpCtx ctx = [] {
    EvpCtx c(EVP_MD_CTX_new());
    if (!c) std::abort();
    return c;
  }();
  return ctx.get();
}

// Hashes the parts as if they were joined, without building the joined text. The init also clears
// what the previous use left in the context. `out` must have room for 32 bytes.
void digest_into(std::span<const std::string_view> parts, std::uint8_t* out) {
  EVP_MD_CTX* ctx = scratch_context();
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) std::abort();
  for (std::string_view part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  EVP_DigestFinal_ex(ctx, out, &n);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  const std::string_view parts[] = {data};
  digest_into(parts, out.data());
  return out;
}

// Uses an object of its own because digest_into() is tied to SHA-256.
Md5Digest md5(std::string_view data) {
  Md5 h;
  h.update(data);
  return h.finish();
}

struct Sha1::Ctx {
  EvpCtx evp = new_digest(EVP_sha1());
};
Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) {}
Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;
void Sha1::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_->evp.get(), data.data(), data.size()); }
Sha1Digest Sha1::finish() {
  Sha1Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_->evp.get(), out.data(), &n);
  return out;
}

Sha1Digest sha1(std::string_view data) {
  Sha1 h;
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return h.finish();
}

// RFC 2104 over the fetched SHA-256: OpenSSL 3's one-shot HMAC() sets up a MAC object per call,
// which costs more than the four blocks an S3 signature step hashes.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> padded{};
  // A key over 64 bytes is replaced by its 32-byte hash; one of exactly 64 is used as it is. The
  // rest of the block must stay zero: a 20-byte key is followed by 44 zero bytes.
  if (key.size() > kBlock) {
    const std::string_view parts[] = {as_text(key)};
    digest_into(parts, padded.data());
  } else if (!key.empty()) {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x36;
  Sha256Digest inner{};
  const std::string_view inner_parts[] = {as_text(pad), data};
  digest_into(inner_parts, inner.data());
  // The inner digest is finished by now, so both the pad and the thread's context can be used
  // again.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = padded[i] ^ 0x5c;
  Sha256Digest out{};
  const std::string_view outer_parts[] = {as_text(pad), as_text(inner)};
  digest_into(outer_parts, out.data());
  // Both blocks give away the key, the pad being just the key XORed with a constant.
  // OPENSSL_cleanse is used because a plain memset of dying locals may be optimised out.
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), data);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  // The high half of a byte comes first: 0x3f becomes "3f".
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

// An odd length or a character that is no hex digit gives none, while empty text gives an empty
// string. "41" becomes (4 << 4) | 1 = 0x41, the letter A.
std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 5 bytes need (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes are left over; the missing ones count as zero bits and "=" fills the group to
  // four. "M" gives "TQ==" and "Ma" gives "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Different lengths return at once, so the time hides where the contents differ but not that the
// lengths do.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorv
