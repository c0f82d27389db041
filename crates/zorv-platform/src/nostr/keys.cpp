/*
 * Builds and checks secp256k1 x-only keys and Schnorr signatures over 32-byte event ids. One
 * process-wide context from detail::secp_context serves every call. SecretKey keeps both the raw
 * secret and the library's opaque keypair bytes, so sign_id can rebuild the keypair without
 * deriving it again. Verification and public-key checks go through a per-thread cache of lifted
 * keys, and temporary copies of secret material are wiped with secure_zero once used.
 */
#include "context.hpp"

#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>

#include <cstring>

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <cstdlib>

namespace zorv::platform::nostr {

namespace detail {

// Created on first use and then shared for the life of the process; the static initialiser runs
// once even when several threads call in together, and the context is never destroyed.
const secp256k1_context* secp_context() {
    static secp256k1_context* const ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        // Randomisation only hardens signing against side channels; without a seed the context still
        // works, so a failing random source is not fatal here.
        if (auto seed = random_array<32>(); seed) {
            if (!secp256k1_context_randomize(c, seed->data())) std::fprintf(stderr, "secp256k1 randomize failed\n");
            secure_zero(seed->data(), seed->size());
        }
        return c;
    }();
    return ctx;
}

}  // namespace detail

template <std::size_t N, class Kind>
Result<FixedBytes<N, Kind>> FixedBytes<N, Kind>::from_hex(std::string_view hex) {
    FixedBytes out;
    if (auto r = hex_decode_into(hex, out.bytes); !r) return std::unexpected(r.error());
    return out;
}

template <std::size_t N, class Kind>
std::string FixedBytes<N, Kind>::to_hex() const {
    return hex_encode(ByteView(bytes));
}

// The member templates are defined in this file, so these explicit instantiations emit from_hex
// and to_hex for the three kinds used here: event ids, public keys and signatures.
template struct FixedBytes<32, EventIdKind>;
template struct FixedBytes<32, PublicKeyKind>;
template struct FixedBytes<64, SignatureKind>;

namespace {

// Lifting an x-only key onto the curve costs a square root, a sizeable part of a verification.
// Events come from a limited set of authors, so each thread keeps the last keys it lifted.
bool lift_public_key(const PublicKey& key, secp256k1_xonly_pubkey& out) {
    struct Slot {
        PublicKey key;
        secp256k1_xonly_pubkey lifted;
        bool used = false;
    };
    // Direct-mapped: each key has one slot, and a key landing on a used slot evicts it. Being
    // thread-local, it needs no lock. Only keys that parse are stored, so an invalid key is parsed
    // again on every call.
    thread_local std::array<Slot, 256> cache{};
    // For bytes[0] = 0x01 and bytes[31] = 0x02 the slot is 1 ^ 14 = 15, and the mask keeps it
    // under 256. The full key is compared below, so a collision only costs a fresh parse.
    auto& slot = cache[(std::size_t{key.bytes[0]} ^ std::size_t{key.bytes[31]} * 7) & 255];
    if (slot.used && slot.key == key) {
        out = slot.lifted;
        return true;
    }
    if (secp256k1_xonly_pubkey_parse(detail::secp_context(), &out, key.bytes.data()) != 1) return false;
    slot.key = key;
    slot.lifted = out;
    slot.used = true;
    return true;
}

}  // namespace

bool is_valid_public_key(const PublicKey& key) {
    secp256k1_xonly_pubkey pk;
    return lift_public_key(key, pk);
}

Result<SecretKey> SecretKey::generate() {
    std::array<std::uint8_t, 32> bytes{};
    // A draw fails only when from_bytes rejects the 32 bytes (zero, or not below the curve order),
    // and eight attempts bound the loop; a failing random source ends it at once with its own
    // error.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (auto r = random_bytes(bytes); !r) return std::unexpected(r.error().context("generate secret key"));
        auto key = from_bytes(bytes);
        // Wiped after every draw, kept or not, since from_bytes holds its own copy.
        secure_zero(bytes.data(), bytes.size());
        if (key) return key;
    }
    return fail("generate secret key: no valid key drawn");
}

Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    const auto* ctx = detail::secp_context();
    if (secp256k1_ec_seckey_verify(ctx, bytes.data()) != 1) return fail("invalid secret key: out of range");
    secp256k1_keypair kp;
    if (secp256k1_keypair_create(ctx, &kp, bytes.data()) != 1) return fail("invalid secret key: out of range");
    secp256k1_xonly_pubkey xonly;
    int parity = 0;
    SecretKey key;
    if (secp256k1_keypair_xonly_pub(ctx, &xonly, &parity, &kp) != 1 ||
        secp256k1_xonly_pubkey_serialize(ctx, key.public_key_.bytes.data(), &xonly) != 1) {
        secure_zero(&kp, sizeof kp);
        return fail("invalid secret key: public key derivation failed");
    }
    // The opaque keypair bytes are kept so sign_id can copy them back into a secp256k1_keypair;
    // the stack copy is wiped right after.
    key.keypair_ = SecretBytes(ByteView(kp.data, sizeof kp.data));
    secure_zero(&kp, sizeof kp);
    key.secret_ = SecretBytes(ByteView(bytes));
    return key;
}

Result<SecretKey> SecretKey::from_hex(std::string_view hex) {
    std::array<std::uint8_t, 32> bytes{};
    if (auto r = hex_decode_into(hex, bytes); !r) return std::unexpected(r.error().context("invalid secret key"));
    auto key = from_bytes(bytes);
    secure_zero(bytes.data(), bytes.size());
    return key;
}

Result<SecretKey> SecretKey::parse(std::string_view text) {
    // Exactly 64 hex digits of either case go to from_hex; any other text, including 64 characters
    // with one non-hex character, falls through to the nsec check.
    if (text.size() == 64) {
        bool all_hex = true;
        for (char c : text)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) all_hex = false;
        if (all_hex) return from_hex(text);
    }
    // Either an all-lower or an all-upper prefix is let through here; bech32_decode itself rejects
    // mixed case.
    if (text.starts_with("nsec1") || text.starts_with("NSEC1")) return from_nsec(text);
    return fail("invalid secret key: expected 64 hex characters or an nsec bech32 string");
}

SecretString SecretKey::expose_hex() const { return SecretString(hex_encode(secret_.expose())); }

Result<Signature> sign_id(const SecretKey& key, const EventId& id, std::optional<std::array<std::uint8_t, 32>> aux_rand) {
    std::array<std::uint8_t, 32> aux{};
    // A caller-supplied aux value makes the signature repeatable for the same key and id;
    // otherwise 32 fresh random bytes are drawn.
    if (aux_rand) {
        aux = *aux_rand;
    } else if (auto r = random_bytes(aux); !r) {
        return std::unexpected(r.error().context("sign"));
    }
    const auto* ctx = detail::secp_context();
    secp256k1_keypair kp;
    const auto pair = key.keypair_.expose();
    // The stored bytes must fill the opaque keypair exactly, or the copy below would read past
    // them.
    if (pair.size() != sizeof kp.data) return fail("sign: invalid secret key");
    std::memcpy(kp.data, pair.data(), sizeof kp.data);
    Signature sig;
    int ok = secp256k1_schnorrsig_sign32(ctx, sig.bytes.data(), id.bytes.data(), &kp, aux.data());
    // Both wipes come before the result is checked, so the failure path also leaves no copy of the
    // keypair or aux bytes.
    secure_zero(&kp, sizeof kp);
    secure_zero(aux.data(), aux.size());
    if (ok != 1) return fail("sign: schnorr signing failed");
    return sig;
}

bool verify_signature(const PublicKey& pubkey, const EventId& id, const Signature& sig) {
    secp256k1_xonly_pubkey pk;
    // A key that is not on the curve gives false rather than an error; the 32-byte id itself is
    // the signed message.
    if (!lift_public_key(pubkey, pk)) return false;
    return secp256k1_schnorrsig_verify(detail::secp_context(), sig.bytes.data(), id.bytes.data(), id.bytes.size(), &pk) == 1;
}

}  // namespace zorv::platform::nostr
