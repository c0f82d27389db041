/*
 * Wraps OpenSSL for SHA-256 (one-shot and incremental), HMAC-SHA256, HKDF extract and expand,
 * ChaCha20 keystream XOR, secure random bytes, constant-time comparison and memory wiping.
 * Algorithms are fetched once per process, and each thread keeps one digest context and one cipher
 * context that sha256, hmac_sha256 and chacha20_xor reuse. hmac_sha256 hashes a long key with
 * sha256 before it reinitialises the shared digest context, so the nested use finishes first.
 * Failures come back as Result errors carrying OpenSSL's queued error text when there is one.
 */
#include <zorv/platform/crypto.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace zorv::platform {

// Takes the oldest queued error and clears the rest of this thread's queue, so a leftover error is
// not reported against a later failure.
std::string openssl_error_text(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

namespace {

// Joins the caller's text with OpenSSL's, as "chacha20: init failed: <reason>"; with nothing
// queued, only `what` is returned.
std::string openssl_error(std::string_view what) {
    const std::string queued = openssl_error_text("");
    return queued.empty() ? std::string(what) : std::string(what) + ": " + queued;
}

// Algorithms fetched once: an implicit fetch on every call costs more than hashing a short input.
const EVP_MD* sha256_md() {
    // Function-local statics are initialised once, even under concurrent first calls, and are
    // never freed.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

const EVP_CIPHER* chacha20_cipher() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    return cipher;
}

// Freed when the owning thread exits. Either pointer may be null if allocation failed; sha256 and
// chacha20_xor check for that.
struct ThreadContexts {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    ~ThreadContexts() {
        EVP_MD_CTX_free(md);
        EVP_CIPHER_CTX_free(cipher);
    }
};

ThreadContexts& contexts() {
    thread_local ThreadContexts c;
    return c;
}

}  // namespace

Sha256Digest sha256(ByteView data) {
    // SHA256() fetches the algorithm and allocates a context on every call, which costs more than
    // hashing a short input; this thread's context and the fetched algorithm do not.
    Sha256Digest out;
    EVP_MD_CTX* ctx = contexts().md;
    if (ctx && EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) == 1 && EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
        EVP_DigestFinal_ex(ctx, out.data(), nullptr) == 1)
        return out;
    // Reached when the thread's context is missing or any step fails; the one-shot call needs
    // neither.
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr); }

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()); }

// Reinitialising after finishing lets the same object hash a new message right away.
Sha256Digest Sha256::finish() {
    Sha256Digest out;
    unsigned int len = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
    return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    // HMAC (RFC 2104) over the pre-fetched digest: H((K ^ opad) || H((K ^ ipad) || data)).
    std::array<std::uint8_t, 64> block{};
    // A key longer than the 64-byte block is replaced by its 32-byte hash. Shorter keys are
    // zero-padded up to the block size.
    if (key.size() > block.size()) {
        auto hashed = sha256(key);
        std::memcpy(block.data(), hashed.data(), hashed.size());
        secure_zero(hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, 64> pad{};
    EVP_MD_CTX* ctx = contexts().md;
    Sha256Digest inner;
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
    EVP_DigestUpdate(ctx, pad.data(), pad.size());
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, inner.data(), nullptr);
    for (std::size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    Sha256Digest out;
    EVP_DigestInit_ex2(ctx, sha256_md(), nullptr);
    EVP_DigestUpdate(ctx, pad.data(), pad.size());
    EVP_DigestUpdate(ctx, inner.data(), inner.size());
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    secure_zero(block.data(), block.size());
    secure_zero(pad.data(), pad.size());
    secure_zero(inner.data(), inner.size());
    return out;
}

Sha256Digest hkdf_extract(ByteView salt, ByteView input_key) {
    if (salt.empty()) {
        const std::array<std::uint8_t, 32> zeros{};
        return hmac_sha256(zeros, input_key);
    }
    return hmac_sha256(salt, input_key);
}

Result<Bytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
    // The block counter is one byte, so at most 255 blocks of 32 bytes can be produced: 255 × 32 =
    // 8160.
    if (length > 255 * 32) return fail("hkdf expand: output length " + std::to_string(length) + " exceeds 8160");
    Bytes out;
    out.reserve(length);
    Bytes block;
    block.reserve(32 + info.size() + 1);
    Sha256Digest t{};
    // Block i is HMAC(prk, previous block || info || i), with no previous block for i = 1. For
    // length 40, all 32 bytes of block 1 are taken, then 8 bytes of block 2. The length check
    // keeps the counter from wrapping.
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        block.clear();
        if (counter > 1) block.insert(block.end(), t.begin(), t.end());
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(counter);
        t = hmac_sha256(prk, block);
        std::size_t take = std::min<std::size_t>(32, length - out.size());
        out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
    }
    secure_zero(t.data(), t.size());
    secure_zero(block.data(), block.size());
    return out;
}

Result<void> chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                          std::uint32_t counter, std::span<std::uint8_t> data) {
    // OpenSSL takes a 16-byte IV: the 32-bit block counter (little endian), then the nonce.
    std::array<std::uint8_t, 16> iv{};
    // With counter 1, the IV begins 01 00 00 00 and the 12 nonce bytes follow.
    iv[0] = static_cast<std::uint8_t>(counter);
    iv[1] = static_cast<std::uint8_t>(counter >> 8);
    iv[2] = static_cast<std::uint8_t>(counter >> 16);
    iv[3] = static_cast<std::uint8_t>(counter >> 24);
    std::memcpy(iv.data() + 4, nonce.data(), 12);
    EVP_CIPHER_CTX* ctx = contexts().cipher;
    if (ctx == nullptr || chacha20_cipher() == nullptr) return fail(openssl_error("chacha20: unavailable"));
    // Initialising on every call resets this thread's reused context to the new key and counter.
    if (EVP_EncryptInit_ex2(ctx, chacha20_cipher(), key.data(), iv.data(), nullptr) != 1)
        return fail(openssl_error("chacha20: init failed"));
    std::size_t done = 0;
    while (done < data.size()) {
        // Chunks of at most 2^30 bytes keep each length within int. Encryption runs in place, and
        // output length equals input length, so outl is not read. XOR with the keystream also
        // decrypts.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
        int outl = 0;
        if (EVP_EncryptUpdate(ctx, data.data() + done, &outl, data.data() + done, chunk) != 1)
            return fail(openssl_error("chacha20: update failed"));
        done += static_cast<std::size_t>(chunk);
    }
    secure_zero(iv.data(), iv.size());
    return {};
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Same chunking as chacha20_xor, so sizes beyond int are filled in several calls.
        int chunk = static_cast<int>(std::min<std::size_t>(out.size() - done, 1 << 30));
        if (RAND_bytes(out.data() + done, chunk) != 1) return fail(openssl_error("secure random source failed"));
        done += static_cast<std::size_t>(chunk);
    }
    return {};
}

// A length mismatch returns early, which reveals only the lengths. Empty inputs compare equal
// without calling CRYPTO_memcmp.
bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A null pointer or zero size does nothing. OPENSSL_cleanse is used instead of memset so the store
// is not optimised away.
void secure_zero(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace zorv::platform
