// The hardware path of the device key store: opening, creating and finishing a scope's key in the
// TPM, and signing with it, through a backend that speaks the Windows key storage calls and their
// 32-bit statuses. Every failure is marked fatal or unavailable; only unavailable ones let the
// store fall back to a software key.
#pragma once

#include <zorv/auth/device_key.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorv::auth {

using TpmStatus = std::uint32_t;
using TpmHandle = std::uintptr_t;  // 0 is no handle

inline constexpr TpmStatus TPM_SUCCESS = 0;
inline constexpr TpmStatus NTE_BAD_ALGID = 0x80090008;
inline constexpr TpmStatus NTE_BAD_FLAGS = 0x80090009;
inline constexpr TpmStatus NTE_EXISTS = 0x8009000F;
inline constexpr TpmStatus NTE_BAD_PROVIDER = 0x80090013;
inline constexpr TpmStatus NTE_BAD_KEYSET = 0x80090016;
inline constexpr TpmStatus NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr TpmStatus NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr TpmStatus NTE_INVALID_HANDLE = 0x80090026;
inline constexpr TpmStatus NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr TpmStatus NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr TpmStatus NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr TpmStatus NTE_DEVICE_NOT_READY = 0x80090030;
inline constexpr TpmStatus NTE_DEVICE_NOT_FOUND = 0x80090035;
inline constexpr TpmStatus TPM_E_DISABLED = 0x80280006;
inline constexpr TpmStatus TPM_E_DEACTIVATED = 0x80280007;
inline constexpr TpmStatus TBS_E_TPM_NOT_FOUND = 0x8028400F;
inline constexpr TpmStatus TBS_E_SERVICE_DISABLED = 0x80284010;

inline constexpr std::uint32_t NCRYPT_SILENT_FLAG = 0x40;
inline constexpr std::u16string_view TPM_PROVIDER_NAME = u"Microsoft Platform Crypto Provider";
inline constexpr std::u16string_view TPM_KEY_ALGORITHM = u"ECDSA_P256";
inline constexpr std::u16string_view TPM_EXPORT_POLICY_PROPERTY = u"Export Policy";
inline constexpr std::u16string_view TPM_PUBLIC_BLOB_TYPE = u"ECCPUBLICBLOB";
inline constexpr std::size_t TPM_PUBLIC_BLOB_SIZE = 72;      // ECCPUBLICBLOB of a P-256 key
inline constexpr std::uint32_t TPM_PUBLIC_BLOB_MAGIC = 0x31534345;  // "ECS1", little-endian

// The key storage calls, one method each, with their arguments and statuses. Names and texts are
// NUL-terminated UTF-16. Methods may block on the TPM and are called from worker threads.
class TpmBackend {
public:
    virtual ~TpmBackend() = default;
    virtual TpmStatus open_storage_provider(const std::u16string& provider_name, std::uint32_t flags,
                                            TpmHandle& provider) = 0;
    virtual TpmStatus open_key(TpmHandle provider, const std::u16string& key_name, std::uint32_t legacy_key_spec,
                               std::uint32_t flags, TpmHandle& key) = 0;
    virtual TpmStatus create_persisted_key(TpmHandle provider, const std::u16string& algorithm,
                                           const std::u16string& key_name, std::uint32_t legacy_key_spec,
                                           std::uint32_t flags, TpmHandle& key) = 0;
    virtual TpmStatus set_property(TpmHandle object, const std::u16string& property, platform::ByteView value,
                                   std::uint32_t flags) = 0;
    virtual TpmStatus finalize_key(TpmHandle key, std::uint32_t flags) = 0;
    virtual TpmStatus export_key(TpmHandle key, const std::u16string& blob_type, std::span<std::uint8_t> output,
                                 std::uint32_t& result_length, std::uint32_t flags) = 0;
    virtual TpmStatus sign_hash(TpmHandle key, platform::ByteView digest, std::span<std::uint8_t> signature,
                                std::uint32_t& result_length, std::uint32_t flags) = 0;
    virtual TpmStatus free_object(TpmHandle object) = 0;
};

// The backend of a machine without the Windows key storage: the provider never opens
// (NTE_PROV_DLL_NOT_FOUND), so every load falls back to the software key.
class UnavailableTpmBackend final : public TpmBackend {
public:
    TpmStatus open_storage_provider(const std::u16string&, std::uint32_t, TpmHandle&) override;
    TpmStatus open_key(TpmHandle, const std::u16string&, std::uint32_t, std::uint32_t, TpmHandle&) override;
    TpmStatus create_persisted_key(TpmHandle, const std::u16string&, const std::u16string&, std::uint32_t,
                                   std::uint32_t, TpmHandle&) override;
    TpmStatus set_property(TpmHandle, const std::u16string&, platform::ByteView, std::uint32_t) override;
    TpmStatus finalize_key(TpmHandle, std::uint32_t) override;
    TpmStatus export_key(TpmHandle, const std::u16string&, std::span<std::uint8_t>, std::uint32_t&,
                         std::uint32_t) override;
    TpmStatus sign_hash(TpmHandle, platform::ByteView, std::span<std::uint8_t>, std::uint32_t&,
                        std::uint32_t) override;
    TpmStatus free_object(TpmHandle) override;
};

// A key opened or created in the TPM: its key and provider handles and its name. Owns the handles
// and releases them (key first) when it goes.
class HardwareKey {
public:
    HardwareKey(std::shared_ptr<TpmBackend> backend, TpmHandle provider, TpmHandle key, std::string name);
    HardwareKey(HardwareKey&& other) noexcept;
    HardwareKey& operator=(HardwareKey&& other) noexcept;
    HardwareKey(const HardwareKey&) = delete;
    HardwareKey& operator=(const HardwareKey&) = delete;
    ~HardwareKey();

    [[nodiscard]] TpmBackend& backend() const noexcept { return *backend_; }
    [[nodiscard]] TpmHandle key_handle() const noexcept { return key_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    void release() noexcept;
    std::shared_ptr<TpmBackend> backend_;
    TpmHandle provider_ = 0;
    TpmHandle key_ = 0;
    std::string name_;
};

// A `Tpm` error of opening or creating, with its mark.
struct TpmFailure {
    DeviceKeyError error;
    bool unavailable = false;  // else fatal
};

// Found, none (the TPM answered and holds no key of that name), or a marked failure.
std::expected<std::optional<HardwareKey>, TpmFailure> open_tpm_key(const std::shared_ptr<TpmBackend>& backend,
                                                                   std::string_view key_name);
// Created (or, when another process finalized it first, opened), or a marked failure.
std::expected<HardwareKey, TpmFailure> create_tpm_key(const std::shared_ptr<TpmBackend>& backend,
                                                      std::string_view key_name);
// Checks the exported public key, writes the scope's hardware marker when absent and wraps the key
// in a `DeviceKey`; on failure the key's handles are released.
DeviceKeyResult<DeviceKey> finish_tpm_key(HardwareKey key, std::string_view scope, const SecretStore& store);

}  // namespace zorv::auth
