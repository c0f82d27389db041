/*
 * Creates, opens and signs with persisted keys through a TpmBackend whose calls follow the NCrypt
 * storage-provider API, and sorts failures into "no TPM here" and fatal ones. Opening or creating
 * first gets a provider handle and then a key handle; HandleGuard frees each handle until a
 * HardwareKey takes both, and HardwareKey then frees them on release. finish_tpm_key exports the
 * public blob, turns it into a compressed key and makes sure the SecretStore holds a marker entry
 * with that key's SHA-256 before wrapping the handle in a DeviceKey. Signing holds the record's
 * mutex, so calls on one key handle run one at a time.
 */
#include "key_record.hpp"
#include "p256.hpp"

#include <zorv/auth/tpm.hpp>
#include <zorv/platform/crypto.hpp>

#include <algorithm>
#include <cstring>

namespace zorv::auth {
namespace {

// The steps whose failures can mean "no TPM here" rather than a fault.
enum class Step { Provider, Create, Finalize, Other };

// Which codes count as absence depends on the step: the missing-provider and disabled-TPM codes
// count at any step but Other, while unsupported-algorithm codes count only at Create and
// Finalize; for example, NTE_NOT_SUPPORTED from the provider step is fatal.
bool is_unavailable(TpmStatus status, Step step) {
    switch (status) {
        case NTE_BAD_PROVIDER:
        case NTE_PROVIDER_DLL_FAIL:
        case NTE_PROV_DLL_NOT_FOUND:
        case NTE_DEVICE_NOT_FOUND:
        case TPM_E_DISABLED:
        case TPM_E_DEACTIVATED:
        case TBS_E_TPM_NOT_FOUND:
        case TBS_E_SERVICE_DISABLED: return step != Step::Other;
        case NTE_BAD_ALGID:
        case NTE_NOT_SUPPORTED: return step == Step::Create || step == Step::Finalize;
        default: return false;
    }
}

// Wraps the status as a TPM error named after the operation and flags it as unavailable according
// to is_unavailable.
TpmFailure failure(std::string operation, TpmStatus status, Step step) {
    return TpmFailure{DeviceKeyError::tpm(std::move(operation), status), is_unavailable(status, step)};
}

// Used for failures that must never be taken as "no TPM", whatever their status.
TpmFailure fatal(DeviceKeyError error) { return TpmFailure{std::move(error), false}; }

// Widens each byte to one UTF-16 unit, which matches the text only for ASCII input.
std::u16string utf16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Frees a handle that no `HardwareKey` owns yet.
struct HandleGuard {
    TpmBackend& backend;
    TpmHandle handle = 0;
    // Frees the handle on scope exit unless take() has already zeroed it.
    ~HandleGuard() { release(); }
    void release() {
        // exchange zeroes the field before the free, so a second release does nothing.
        if (handle) backend.free_object(std::exchange(handle, 0));
    }
    TpmHandle take() { return std::exchange(handle, 0); }
};

std::expected<TpmHandle, TpmFailure> open_provider(TpmBackend& backend) {
    TpmHandle provider = 0;
    const TpmStatus status = backend.open_storage_provider(std::u16string(TPM_PROVIDER_NAME), 0, provider);
    if (status != TPM_SUCCESS) return std::unexpected(failure("NCryptOpenStorageProvider", status, Step::Provider));
    return provider;
}

// Reads the bytes little-endian, so 01 00 00 00 reads as 1.
std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The compressed key of an ECCPUBLICBLOB: magic, key length 32, then X and Y.
std::optional<CompressedPublicKey> public_key_of_blob(std::span<const std::uint8_t> blob) {
    // The blob length must match exactly; X starts at offset 8, Y follows it, and both are copied
    // behind a 0x04 prefix.
    if (blob.size() != TPM_PUBLIC_BLOB_SIZE) return std::nullopt;
    if (read_le32(blob.data()) != TPM_PUBLIC_BLOB_MAGIC || read_le32(blob.data() + 4) != 32) return std::nullopt;
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;
    std::copy(blob.begin() + 8, blob.end(), point.begin() + 1);
    // compress rejects coordinates that are not on the curve, so a malformed blob yields none.
    return p256::compress(point);
}

}  // namespace

// Every call on this backend fails; the provider step returns NTE_PROV_DLL_NOT_FOUND, which
// is_unavailable treats as no TPM.
TpmStatus UnavailableTpmBackend::open_storage_provider(const std::u16string&, std::uint32_t, TpmHandle&) {
    return NTE_PROV_DLL_NOT_FOUND;
}
TpmStatus UnavailableTpmBackend::open_key(TpmHandle, const std::u16string&, std::uint32_t, std::uint32_t, TpmHandle&) {
    return NTE_INVALID_HANDLE;
}
TpmStatus UnavailableTpmBackend::create_persisted_key(TpmHandle, const std::u16string&, const std::u16string&,
                                                      std::uint32_t, std::uint32_t, TpmHandle&) {
    return NTE_INVALID_HANDLE;
}
TpmStatus UnavailableTpmBackend::set_property(TpmHandle, const std::u16string&, platform::ByteView, std::uint32_t) {
    return NTE_INVALID_HANDLE;
}
TpmStatus UnavailableTpmBackend::finalize_key(TpmHandle, std::uint32_t) { return NTE_INVALID_HANDLE; }
TpmStatus UnavailableTpmBackend::export_key(TpmHandle, const std::u16string&, std::span<std::uint8_t>, std::uint32_t&,
                                            std::uint32_t) {
    return NTE_INVALID_HANDLE;
}
TpmStatus UnavailableTpmBackend::sign_hash(TpmHandle, platform::ByteView, std::span<std::uint8_t>, std::uint32_t&,
                                           std::uint32_t) {
    return NTE_INVALID_HANDLE;
}
TpmStatus UnavailableTpmBackend::free_object(TpmHandle) { return NTE_INVALID_HANDLE; }

std::shared_ptr<TpmBackend> default_tpm_backend() {
    // One instance is built on first use and shared by every caller.
    static const std::shared_ptr<TpmBackend> backend = std::make_shared<UnavailableTpmBackend>();
    return backend;
}

HardwareKey::HardwareKey(std::shared_ptr<TpmBackend> backend, TpmHandle provider, TpmHandle key, std::string name)
    : backend_(std::move(backend)), provider_(provider), key_(key), name_(std::move(name)) {}

// The moved-from key is left with zero handles and an empty backend pointer, so its destructor
// frees nothing.
HardwareKey::HardwareKey(HardwareKey&& other) noexcept
    : backend_(std::move(other.backend_)),
      provider_(std::exchange(other.provider_, 0)),
      key_(std::exchange(other.key_, 0)),
      name_(std::move(other.name_)) {}

HardwareKey& HardwareKey::operator=(HardwareKey&& other) noexcept {
    if (this != &other) {
        // Frees this key's own handles before taking over the other key's.
        release();
        backend_ = std::move(other.backend_);
        provider_ = std::exchange(other.provider_, 0);
        key_ = std::exchange(other.key_, 0);
        name_ = std::move(other.name_);
    }
    return *this;
}

HardwareKey::~HardwareKey() { release(); }

void HardwareKey::release() noexcept {
    // A moved-from key has no backend and returns here.
    if (!backend_) return;
    // The key handle is freed first, then the provider it was opened from.
    if (key_) backend_->free_object(std::exchange(key_, 0));
    if (provider_) backend_->free_object(std::exchange(provider_, 0));
}

std::expected<std::optional<HardwareKey>, TpmFailure> open_tpm_key(const std::shared_ptr<TpmBackend>& backend,
                                                                   std::string_view key_name) {
    auto provider = open_provider(*backend);
    if (!provider) return std::unexpected(provider.error());
    // The guard frees the provider on every early return; take() hands it to the HardwareKey.
    HandleGuard provider_guard{*backend, *provider};
    TpmHandle key = 0;
    const TpmStatus status = backend->open_key(*provider, utf16(key_name), 0, NCRYPT_SILENT_FLAG, key);
    // A missing key yields an empty optional rather than an error.
    if (status == NTE_BAD_KEYSET) return std::optional<HardwareKey>();
    // Step::Other makes every open failure fatal.
    if (status != TPM_SUCCESS) return std::unexpected(failure("NCryptOpenKey", status, Step::Other));
    return std::optional<HardwareKey>(HardwareKey(backend, provider_guard.take(), key, std::string(key_name)));
}

std::expected<HardwareKey, TpmFailure> create_tpm_key(const std::shared_ptr<TpmBackend>& backend,
                                                      std::string_view key_name) {
    // Another process created the key meanwhile: open the one it made.
    auto open_existing = [&](const char* operation) -> std::expected<HardwareKey, TpmFailure> {
        // Any failure here is fatal, even a status that would otherwise mean no TPM; a key that is
        // still absent after NTE_EXISTS becomes an NTE_EXISTS error naming the step.
        auto opened = open_tpm_key(backend, key_name);
        if (!opened) return std::unexpected(fatal(opened.error().error));
        if (!*opened) return std::unexpected(fatal(DeviceKeyError::tpm(operation, NTE_EXISTS)));
        return std::move(**opened);
    };
    auto provider = open_provider(*backend);
    if (!provider) return std::unexpected(provider.error());
    HandleGuard provider_guard{*backend, *provider};
    HandleGuard key_guard{*backend};
    TpmStatus status = backend->create_persisted_key(*provider, std::u16string(TPM_KEY_ALGORITHM), utf16(key_name), 0,
                                                     NCRYPT_SILENT_FLAG, key_guard.handle);
    // The name already exists: both handles are freed before open_tpm_key, which opens a provider
    // of its own.
    if (status == NTE_EXISTS) {
        key_guard.release();
        provider_guard.release();
        return open_existing("NCryptCreatePersistedKey");
    }
    if (status != TPM_SUCCESS) return std::unexpected(failure("NCryptCreatePersistedKey", status, Step::Create));
    // The export policy value is four zero bytes, so no export flag is set on the key.
    const std::array<std::uint8_t, 4> no_export{};
    status = key_guard.backend.set_property(key_guard.handle, std::u16string(TPM_EXPORT_POLICY_PROPERTY), no_export,
                                            NCRYPT_SILENT_FLAG);
    // A failed property set is fatal whatever its status.
    if (status != TPM_SUCCESS) return std::unexpected(fatal(DeviceKeyError::tpm("NCryptSetProperty(Export Policy)", status)));
    status = backend->finalize_key(key_guard.handle, NCRYPT_SILENT_FLAG);
    // Finalizing can also report that another process created the same name.
    if (status == NTE_EXISTS) {
        key_guard.release();
        provider_guard.release();
        return open_existing("NCryptFinalizeKey");
    }
    if (status != TPM_SUCCESS) return std::unexpected(failure("NCryptFinalizeKey", status, Step::Finalize));
    // Both handles pass to the HardwareKey only after every step has succeeded.
    const TpmHandle key = key_guard.take();
    return HardwareKey(backend, provider_guard.take(), key, std::string(key_name));
}

DeviceKeyResult<DeviceKey> finish_tpm_key(HardwareKey key, std::string_view scope, const SecretStore& store) {
    // length is what the backend reports writing; a value larger than the buffer counts as
    // corruption before any span is formed over it.
    std::array<std::uint8_t, TPM_PUBLIC_BLOB_SIZE> blob{};
    std::uint32_t length = 0;
    const TpmStatus status =
        key.backend().export_key(key.key_handle(), std::u16string(TPM_PUBLIC_BLOB_TYPE), blob, length, NCRYPT_SILENT_FLAG);
    if (status != TPM_SUCCESS) return std::unexpected(DeviceKeyError::tpm("NCryptExportKey", status));
    if (length > blob.size()) return std::unexpected(DeviceKeyError::corrupt());
    const auto public_key = public_key_of_blob(std::span<const std::uint8_t>(blob.data(), length));
    if (!public_key) return std::unexpected(DeviceKeyError::corrupt());

    // The marker entry is the scope plus "#tpm" and holds the SHA-256 of the compressed public
    // key.
    const std::string marker = marker_name(scope);
    auto present = store.read(marker);
    if (!present) return std::unexpected(present.error());
    // The marker is written only when it is absent; an existing marker is neither compared nor
    // replaced.
    if (!*present) {
        // Another process writing it first (already present) is as good as writing it here.
        auto written = store.write_new(marker, SecretValue(platform::sha256(platform::ByteView(*public_key))));
        // Any successful outcome is accepted, AlreadyPresent included; only an error stops here.
        if (!written) return std::unexpected(written.error());
    }
    // The record is shared and const, so every copy of the DeviceKey uses one HardwareRecord and
    // its lock.
    auto record = std::make_shared<const DeviceKey::Record>(std::in_place_type<HardwareRecord>, std::move(key));
    return DeviceKey(std::move(record), *public_key);
}

DeviceKeyResult<DeviceSignature> sign_with_hardware_key(const HardwareRecord& record,
                                                        const platform::Sha256Digest& digest) {
    // Serializes signing on this handle across all copies of the key.
    std::lock_guard lock(record.lock);
    DeviceSignature signature{};
    std::uint32_t length = 0;
    const TpmStatus status =
        record.key.backend().sign_hash(record.key.key_handle(), digest, signature, length, NCRYPT_SILENT_FLAG);
    if (status != TPM_SUCCESS) return std::unexpected(DeviceKeyError::tpm("NCryptSignHash", status));
    // A result other than 64 bytes (r then s) is treated as corrupt.
    if (length != signature.size()) return std::unexpected(DeviceKeyError::corrupt());
    return signature;
}

}  // namespace zorv::auth
