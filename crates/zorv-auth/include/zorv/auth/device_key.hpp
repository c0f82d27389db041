// The machine's device key: one ECDSA P-256 key per scope, in the TPM when it can be reached, else
// a software key kept in a `SecretStore`; opening, creating and signing with it.
#pragma once

#include <zorv/platform/crypto.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::auth {

// The scope of this system's device key, used by the harness and the git helpers alike.
inline constexpr std::string_view DEVICE_KEY_SCOPE = "zorv-device-v1";

enum class DeviceKeyErrorKind { InvalidScope, Tpm, SecureEnclave, Store, File, Corrupt, AlreadyTagged, Tag };

struct DeviceKeyError {
    DeviceKeyErrorKind kind = DeviceKeyErrorKind::Corrupt;
    std::string operation;     // Tpm, SecureEnclave
    std::uint32_t status = 0;  // Tpm
    std::string detail;        // SecureEnclave message, Store text, File system text, Tag text

    static DeviceKeyError invalid_scope() { return {DeviceKeyErrorKind::InvalidScope, {}, 0, {}}; }
    static DeviceKeyError tpm(std::string operation, std::uint32_t status) {
        return {DeviceKeyErrorKind::Tpm, std::move(operation), status, {}};
    }
    static DeviceKeyError secure_enclave(std::string operation, std::string message) {
        return {DeviceKeyErrorKind::SecureEnclave, std::move(operation), 0, std::move(message)};
    }
    static DeviceKeyError store(std::string text) { return {DeviceKeyErrorKind::Store, {}, 0, std::move(text)}; }
    static DeviceKeyError file(std::string text) { return {DeviceKeyErrorKind::File, {}, 0, std::move(text)}; }
    static DeviceKeyError corrupt() { return {DeviceKeyErrorKind::Corrupt, {}, 0, {}}; }
    static DeviceKeyError already_tagged() { return {DeviceKeyErrorKind::AlreadyTagged, {}, 0, {}}; }
    static DeviceKeyError tag(std::string text) { return {DeviceKeyErrorKind::Tag, {}, 0, std::move(text)}; }

    friend bool operator==(const DeviceKeyError&, const DeviceKeyError&) = default;
};

// The display text, e.g. "TPM key operation NCryptSignHash failed: 0x80090030".
std::string to_string(const DeviceKeyError& error);

template <class T>
using DeviceKeyResult = std::expected<T, DeviceKeyError>;

// A stored 32-byte secret (a private scalar or a hardware marker); zeroed when released.
struct SecretValue {
    std::array<std::uint8_t, 32> bytes{};

    SecretValue() = default;
    explicit SecretValue(std::span<const std::uint8_t, 32> value);
    SecretValue(const SecretValue&) = default;
    SecretValue& operator=(const SecretValue&) = default;
    ~SecretValue();
};

// Answers of `SecretStore::write_new`: the value is now stored, or another writer came first and
// this is the value it stored (nothing changed).
struct Stored {};
struct AlreadyPresent {
    SecretValue value;
};
using WriteNewOutcome = std::variant<Stored, AlreadyPresent>;

// Small secrets under names (a scope, optionally followed by "#tpm"). A value once stored is never
// replaced by `write_new`. Implementations may be used from several threads and processes at once.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The value, none when absent, or an error.
    virtual DeviceKeyResult<std::optional<SecretValue>> read(std::string_view name) const = 0;
    virtual DeviceKeyResult<WriteNewOutcome> write_new(std::string_view name, const SecretValue& value) const = 0;
    // A missing value counts as success.
    virtual DeviceKeyResult<void> remove(std::string_view name) const = 0;
};

using CompressedPublicKey = std::array<std::uint8_t, 33>;  // SEC 1 compressed: 02/03, then X
using DeviceSignature = std::array<std::uint8_t, 64>;      // r then s, big-endian

enum class DeviceKeyKind { Hardware, Software };
// "hardware" or "software".
std::string_view to_string(DeviceKeyKind kind);

// A shared handle of one opened key: copies share the key record, which may be used from several
// threads at once. When the last copy goes, a hardware key's handles are released and a software
// key's private scalar is overwritten.
class DeviceKey {
public:
    struct Record;  // opaque: only the key store makes one
    DeviceKey(std::shared_ptr<const Record> record, const CompressedPublicKey& public_key);

    [[nodiscard]] DeviceKeyKind kind() const noexcept;
    [[nodiscard]] const CompressedPublicKey& public_key() const noexcept { return public_key_; }

private:
    friend DeviceKeyResult<DeviceSignature> sign_with_device_key(const DeviceKey& key, platform::ByteView message);

    std::shared_ptr<const Record> record_;
    CompressedPublicKey public_key_;
};

class TpmBackend;
// The TPM access of this build (see tpm.hpp).
std::shared_ptr<TpmBackend> default_tpm_backend();

// Opens the scope's existing key: in the TPM, else the software key of `store`. None when the
// machine has no key for the scope. Never creates one.
DeviceKeyResult<std::optional<DeviceKey>> load_device_key(
    std::string_view scope, const SecretStore& store,
    const std::shared_ptr<TpmBackend>& tpm = default_tpm_backend());

// The same, creating the key when there is none. Processes that create at once end with one key.
DeviceKeyResult<DeviceKey> load_or_create_device_key(std::string_view scope, const SecretStore& store,
                                                     const std::shared_ptr<TpmBackend>& tpm = default_tpm_backend());

// ECDSA P-256 over SHA-256 of `message`; a software key uses deterministic nonces (RFC 6979), so
// the same message gives the same signature. Software signing does not fail.
DeviceKeyResult<DeviceSignature> sign_with_device_key(const DeviceKey& key, platform::ByteView message);

// The compressed public key as 66 lower-case hex characters.
std::string device_key_text(const DeviceKey& key);

}  // namespace zorv::auth
