// An independent check of device signatures for tests: OpenSSL's own ECDSA verification under the
// key a device tag names, over the proof message rebuilt from the event as it was received.
// Header only; a test that includes it links `zorv_auth`.
#pragma once

#include <zorv/auth/device_proof.hpp>
#include <zorv/platform/encoding.hpp>
#include <zorv/platform/nostr.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv::testing {

// ECDSA P-256 / SHA-256 verification by OpenSSL under a compressed public key given as hex.
inline bool openssl_verifies(std::string_view public_key_hex, std::string_view message,
                             std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    auto public_key = platform::hex_decode(public_key_hex);
    if (!public_key) return false;
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_key->data(), public_key->size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    const bool decoded = from && EVP_PKEY_fromdata_init(from) == 1 &&
                         EVP_PKEY_fromdata(from, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(from);
    if (!decoded) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr), BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const bool ok = der_len > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<std::size_t>(der_len),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    EVP_PKEY_free(pkey);
    return ok;
}

// The event's last tag is ["device", <key>, <signature>] and the signature verifies under that key
// over the proof message of the event as given. Works for signed and unsigned events alike.
template <class EventLike>
bool last_device_tag_verifies(const EventLike& event) {
    if (event.tags.empty()) return false;
    const auto& tag = event.tags.back();
    if (tag.size() != 3 || tag[0] != auth::DEVICE_TAG_NAME) return false;
    const auto signature = platform::hex_decode(tag[2]);
    if (!signature) return false;
    const std::string message = auth::device_event_proof(
        event.pubkey.to_hex(), static_cast<std::uint64_t>(event.created_at), event.kind, event.tags, event.content);
    return openssl_verifies(tag[1], message, *signature);
}

}  // namespace zorv::testing
