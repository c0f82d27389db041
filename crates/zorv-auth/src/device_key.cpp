/*
 * Opens or creates a scope's device key, trying the TPM first and falling back to a software P-256
 * scalar in the `SecretStore` only when the TPM failure is marked unavailable. Fatal TPM failures
 * are passed on unchanged. A store holding the scope's hardware marker blocks that fallback, so a
 * scope whose key lived in the TPM never silently gets a software key. Creation prefers an
 * existing TPM key, then an existing software key, and only then makes a new TPM key. Signing
 * hashes the message with SHA-256 and dispatches on the record's variant.
 */
#include "key_record.hpp"
#include "p256.hpp"

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/tpm.hpp>
#include <zorv/platform/crypto.hpp>
#include <zorv/platform/encoding.hpp>

#include <cstdio>

namespace zorv::auth {
namespace {

// The TPM key name is `KEY_NAME_PREFIX` followed by the scope, while the software key is stored
// under the bare scope.
std::string key_name(std::string_view scope) { return std::string(KEY_NAME_PREFIX) + std::string(scope); }

// A stored scalar outside the P-256 range is reported as `Corrupt` rather than used. The record
// keeps its own copy of the scalar.
DeviceKeyResult<DeviceKey> software_key(const SecretValue& scalar) {
    if (!p256::scalar_in_range(scalar.bytes)) return std::unexpected(DeviceKeyError::corrupt());
    const CompressedPublicKey public_key = p256::public_key(scalar.bytes);
    auto record = std::make_shared<const DeviceKey::Record>(std::in_place_type<SoftwareRecord>, scalar);
    return DeviceKey(std::move(record), public_key);
}

// There are three outcomes: a store error is passed on, an absent value gives an empty optional
// rather than an error, and a present value gives a key or `Corrupt`.
DeviceKeyResult<std::optional<DeviceKey>> load_software_key(std::string_view scope, const SecretStore& store) {
    auto stored = store.read(scope);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<DeviceKey>();
    auto key = software_key(**stored);
    if (!key) return std::unexpected(key.error());
    return std::optional<DeviceKey>(std::move(*key));
}

// Reading first reuses a stored key. Because `write_new` never replaces a value, two racing
// processes both end with the first writer's scalar, and the loser's drawn scalar is discarded.
DeviceKeyResult<DeviceKey> create_software_key(std::string_view scope, const SecretStore& store) {
    auto existing = load_software_key(scope, store);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return std::move(**existing);
    const SecretValue drawn = p256::generate_device_scalar();
    auto written = store.write_new(scope, drawn);
    if (!written) return std::unexpected(written.error());
    // Another process stored first: its key is the scope's key, for every process.
    if (const auto* first = std::get_if<AlreadyPresent>(&*written)) return software_key(first->value);
    return software_key(drawn);
}

// An unavailable TPM: a scope whose key once lived in the TPM gets no software stand-in.
DeviceKeyResult<std::optional<DeviceKey>> software_key_fallback(const DeviceKeyError& unavailable, bool create,
                                                                std::string_view scope, const SecretStore& store) {
    // A failed marker read reports the store's error, not the TPM's.
    auto marker = store.read(marker_name(scope));
    if (!marker) return std::unexpected(marker.error());
    // Here the TPM's unavailable error is returned as is, and no software key is loaded or
    // created.
    if (*marker) return std::unexpected(unavailable);
    if (!create) return load_software_key(scope, store);
    auto created = create_software_key(scope, store);
    if (!created) return std::unexpected(created.error());
    return std::optional<DeviceKey>(std::move(*created));
}

// This turns the optional into a required key. An empty result here means the store reported
// neither a key nor an error.
DeviceKeyResult<DeviceKey> required(DeviceKeyResult<std::optional<DeviceKey>> r) {
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(DeviceKeyError::corrupt());  // a fallback with creation always gives a key
    return std::move(**r);
}

}  // namespace

// A valid scope is 1 to 64 ASCII letters, digits, '-', '.' or '_'. For example, "zorv-device-v1"
// passes, while "", "a/b" or 65 letters fail. The check runs before the scope is used in a TPM key
// name or a store name.
bool is_valid_scope(std::string_view scope) {
    if (scope.empty() || scope.size() > 64) return false;
    for (char c : scope) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string to_string(const DeviceKeyError& error) {
    switch (error.kind) {
        case DeviceKeyErrorKind::InvalidScope: return "invalid device key scope";
        case DeviceKeyErrorKind::Tpm: {
            // Sixteen bytes hold "0x", eight hex digits and the NUL terminator.
            char status[16];
            std::snprintf(status, sizeof status, "0x%08x", static_cast<unsigned>(error.status));
            return "TPM key operation " + error.operation + " failed: " + status;
        }
        case DeviceKeyErrorKind::SecureEnclave:
            return "Secure Enclave key operation " + error.operation + " failed: " + error.detail;
        case DeviceKeyErrorKind::Store: return "device key store: " + error.detail;
        case DeviceKeyErrorKind::File: return "device key file: " + error.detail;
        case DeviceKeyErrorKind::Corrupt: return "stored device key is corrupt";
        case DeviceKeyErrorKind::AlreadyTagged: return "event already has a device tag";
        case DeviceKeyErrorKind::Tag: return "device tag: " + error.detail;
    }
    // This is reached only for a kind value outside the enumerators.
    return "device key error";
}

SecretValue::SecretValue(std::span<const std::uint8_t, 32> value) { std::copy(value.begin(), value.end(), bytes.begin()); }
// Each copy zeroes its own bytes when destroyed, including temporaries such as `drawn`.
SecretValue::~SecretValue() { platform::secure_zero(bytes.data(), bytes.size()); }

std::string_view to_string(DeviceKeyKind kind) { return kind == DeviceKeyKind::Hardware ? "hardware" : "software"; }

DeviceKey::DeviceKey(std::shared_ptr<const Record> record, const CompressedPublicKey& public_key)
    : record_(std::move(record)), public_key_(public_key) {}

DeviceKeyKind DeviceKey::kind() const noexcept {
    return std::holds_alternative<HardwareRecord>(record_->key) ? DeviceKeyKind::Hardware : DeviceKeyKind::Software;
}

DeviceKeyResult<std::optional<DeviceKey>> load_device_key(std::string_view scope, const SecretStore& store,
                                                          const std::shared_ptr<TpmBackend>& tpm) {
    if (!is_valid_scope(scope)) return std::unexpected(DeviceKeyError::invalid_scope());
    auto opened = open_tpm_key(tpm, key_name(scope));
    if (!opened) {
        if (!opened.error().unavailable) return std::unexpected(opened.error().error);
        return software_key_fallback(opened.error().error, false, scope, store);
    }
    // The TPM answered with no key, so the store's marker is not consulted and the software key is
    // read directly.
    if (!*opened) return load_software_key(scope, store);  // the TPM answered: no marker to consult
    auto finished = finish_tpm_key(std::move(**opened), scope, store);
    if (!finished) return std::unexpected(finished.error());
    return std::optional<DeviceKey>(std::move(*finished));
}

DeviceKeyResult<DeviceKey> load_or_create_device_key(std::string_view scope, const SecretStore& store,
                                                     const std::shared_ptr<TpmBackend>& tpm) {
    if (!is_valid_scope(scope)) return std::unexpected(DeviceKeyError::invalid_scope());
    const std::string name = key_name(scope);
    auto opened = open_tpm_key(tpm, name);
    if (!opened) {
        if (!opened.error().unavailable) return std::unexpected(opened.error().error);
        return required(software_key_fallback(opened.error().error, true, scope, store));
    }
    // An existing TPM key wins over a software key for the same scope.
    if (*opened) return finish_tpm_key(std::move(**opened), scope, store);
    auto software = load_software_key(scope, store);
    if (!software) return std::unexpected(software.error());
    if (*software) return std::move(**software);
    // This is reached only when neither the TPM nor the store holds a key for the scope.
    auto created = create_tpm_key(tpm, name);
    if (!created) {
        if (!created.error().unavailable) return std::unexpected(created.error().error);
        return required(software_key_fallback(created.error().error, true, scope, store));
    }
    return finish_tpm_key(std::move(*created), scope, store);
}

DeviceKeyResult<DeviceSignature> sign_with_device_key(const DeviceKey& key, platform::ByteView message) {
    const platform::Sha256Digest digest = platform::sha256(message);
    if (const auto* hardware = std::get_if<HardwareRecord>(&key.record_->key))
        return sign_with_hardware_key(*hardware, digest);
    return p256::sign_digest(std::get<SoftwareRecord>(key.record_->key).scalar.bytes, digest);
}

// The 33 compressed bytes become 66 hex characters.
std::string device_key_text(const DeviceKey& key) { return platform::hex_encode(key.public_key()); }

}  // namespace zorv::auth
