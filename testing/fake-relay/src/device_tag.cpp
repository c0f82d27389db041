/*
 * Rebuilds the text that a device key signs for an event, and checks the event's device tag
 * against that text. device_proof_message writes the event as a prefixed compact JSON array with
 * the signature slot of each device tag blanked, so a signature can be made before the tag holds
 * it. device_tag_problem finds the device tag and checks its shape and place. It then hands the
 * key, the signature and the rebuilt message to verify, which does the ECDSA P-256 check through
 * OpenSSL.
 */
#include "device_tag.hpp"

#include <zorv/platform/encoding.hpp>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <memory>

namespace zorv::testing::detail {

namespace {

void write_string(std::string_view s, std::string& out) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

bool is_lower_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

std::string verify(std::string_view key_text, std::string_view signature_hex, const std::string& message) {
    // The key must be a compressed point: 33 bytes as hex, starting with 02 or 03.
    if (key_text.size() != 66 || !is_lower_hex(key_text) || !(key_text.starts_with("02") || key_text.starts_with("03")))
        return "device key text is not a compressed P-256 key";
    if (signature_hex.size() != 128 || !is_lower_hex(signature_hex)) return "device signature is not 128 lower-case hex";
    auto point = platform::hex_decode(key_text);
    auto sig = platform::hex_decode(signature_hex);
    if (!point || !sig) return "device tag is not hex";

    // Builds an EC public key from the encoded point. EVP_PKEY_fromdata fails when the point is
    // not on prime256v1, which gives the refusal below.
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
        EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return "device key is not a point of P-256";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

    // The signature arrives as a 32-byte r followed by a 32-byte s, but EVP_DigestVerify wants
    // DER. Both halves are therefore loaded into an ECDSA_SIG, which takes ownership of r and s,
    // and then encoded.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ecdsa(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(sig->data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(sig->data() + 32, 32, nullptr);
    ECDSA_SIG_set0(ecdsa.get(), r, s);
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(ecdsa.get(), &der);
    if (der_len <= 0) return "device signature cannot be encoded";
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return "verifier failed";
    // SHA-256 is applied to the message inside the verify call, and 1 is the only success value.
    const int ok = EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return ok == 1 ? std::string() : std::string("device signature does not verify");
}

}  // namespace

std::string device_proof_message(const platform::nostr::Event& event) {
    std::string out = "zorv-device-event/v1\n[0,";
    write_string(event.pubkey.to_hex(), out);
    out += ',' + std::to_string(event.created_at) + ',' + std::to_string(event.kind) + ",[";
    for (std::size_t i = 0; i < event.tags.size(); ++i) {
        if (i) out += ',';
        out += '[';
        const auto& tag = event.tags[i];
        // A tag named device with at least three strings has its third string written as an empty
        // JSON string, so it goes out as ["device","02ab…",""]; shorter tags go out whole.
        const bool device = !tag.empty() && tag[0] == "device" && tag.size() >= 3;
        for (std::size_t j = 0; j < tag.size(); ++j) {
            if (j) out += ',';
            write_string(device && j == 2 ? std::string_view() : std::string_view(tag[j]), out);
        }
        out += ']';
    }
    out += "],";
    write_string(event.content, out);
    out += ']';
    return out;
}

std::optional<std::string> device_tag_problem(const platform::nostr::Event& event) {
    // Returns on the first tag named device, which needs exactly three strings and must be the
    // event's last tag. An empty string from verify means the tag verifies.
    for (const auto& tag : event.tags) {
        if (tag.empty() || tag[0] != "device") continue;
        if (tag.size() != 3) return "device tag does not have three strings";
        if (&tag != &event.tags.back()) return "device tag is not the last tag";
        return verify(tag[1], tag[2], device_proof_message(event));
    }
    return std::nullopt;
}

}  // namespace zorv::testing::detail
