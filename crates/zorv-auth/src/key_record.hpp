// What a `DeviceKey` shares between its copies, and the scope rule the key store and the file
// store both apply.
#pragma once

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/tpm.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::auth {

// 1 to 64 bytes, each an ASCII letter, digit, "-", "." or "_".
bool is_valid_scope(std::string_view scope);

inline constexpr std::string_view MARKER_SUFFIX = "#tpm";
inline constexpr std::string_view KEY_NAME_PREFIX = "Zorv-Device-";

// The store entry of a scope's hardware marker.
inline std::string marker_name(std::string_view scope) { return std::string(scope) + std::string(MARKER_SUFFIX); }

struct HardwareRecord {
    explicit HardwareRecord(HardwareKey k) : key(std::move(k)) {}
    HardwareKey key;
    mutable std::mutex lock;  // one signing at a time on the key handle
};

struct SoftwareRecord {
    explicit SoftwareRecord(const SecretValue& d) : scalar(d) {}
    SecretValue scalar;  // zeroed when released
};

struct DeviceKey::Record {
    template <class R, class... Args>
    explicit Record(std::in_place_type_t<R> type, Args&&... args) : key(type, std::forward<Args>(args)...) {}
    std::variant<HardwareRecord, SoftwareRecord> key;
};

// 64 bytes from the TPM, or its error.
DeviceKeyResult<DeviceSignature> sign_with_hardware_key(const HardwareRecord& record,
                                                        const platform::Sha256Digest& digest);

}  // namespace zorv::auth
