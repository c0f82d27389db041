// A TPM for tests, in process: it behaves as a working TPM with real P-256 keys (its signatures
// verify) and checks the arguments it is given, and a test scripts what it answers instead: per-call
// failure statuses, an export blob, a signature length and a signing delay. It stands in for the
// TPM where none can be reached, for the harness's tests as for this library's.
#pragma once

#include <zorv/auth/tpm.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::auth {

class ScriptedTpmBackend final : public TpmBackend {
public:
    enum class Call { OpenStorageProvider, OpenKey, CreatePersistedKey, SetProperty, FinalizeKey, ExportKey, SignHash };

    // The next calls of `call` answer these statuses, in order (TPM_SUCCESS: as a working TPM
    // would); once they are used up, the `always` status if one is set, else the working answer.
    void script(Call call, std::vector<TpmStatus> statuses);
    void always(Call call, TpmStatus status);
    // A key persisted under `name` before the test, as by another process.
    void add_key(std::string_view name);
    [[nodiscard]] bool has_key(std::string_view name) const;
    // Exports answer these bytes (their length as the result length) in place of the key's blob.
    void set_export_blob(std::vector<std::uint8_t> blob);
    // Signings report this result length (the real signature cut or padded with zeros).
    void set_signature_length(std::uint32_t length);
    // Each signing waits this long before it answers (real time, on the calling thread).
    void set_sign_delay(std::chrono::milliseconds delay);

    // The operations called so far, by their key storage names ("NCryptOpenKey", ...).
    [[nodiscard]] std::vector<std::string> calls() const;
    // Provider and key handles handed out and not yet freed.
    [[nodiscard]] std::size_t live_handles() const;

    TpmStatus open_storage_provider(const std::u16string& provider_name, std::uint32_t flags,
                                    TpmHandle& provider) override;
    TpmStatus open_key(TpmHandle provider, const std::u16string& key_name, std::uint32_t legacy_key_spec,
                       std::uint32_t flags, TpmHandle& key) override;
    TpmStatus create_persisted_key(TpmHandle provider, const std::u16string& algorithm, const std::u16string& key_name,
                                   std::uint32_t legacy_key_spec, std::uint32_t flags, TpmHandle& key) override;
    TpmStatus set_property(TpmHandle object, const std::u16string& property, platform::ByteView value,
                           std::uint32_t flags) override;
    TpmStatus finalize_key(TpmHandle key, std::uint32_t flags) override;
    TpmStatus export_key(TpmHandle key, const std::u16string& blob_type, std::span<std::uint8_t> output,
                         std::uint32_t& result_length, std::uint32_t flags) override;
    TpmStatus sign_hash(TpmHandle key, platform::ByteView digest, std::span<std::uint8_t> signature,
                        std::uint32_t& result_length, std::uint32_t flags) override;
    TpmStatus free_object(TpmHandle object) override;

private:
    struct Handle {
        bool is_provider = false;
        std::string key_name;  // key handles
        bool finalized = false;
    };
    // Caller holds mutex_. The scripted status of this call, or TPM_SUCCESS to behave normally.
    TpmStatus scripted_locked(Call call);
    TpmHandle new_handle_locked(Handle handle);
    const Handle* handle_locked(TpmHandle handle, bool provider) const;

    mutable std::mutex mutex_;
    std::map<Call, std::deque<TpmStatus>> scripts_;
    std::map<Call, TpmStatus> always_;
    std::map<std::string, SecretValue> keys_;  // persisted keys: name to private scalar
    std::map<TpmHandle, Handle> handles_;
    TpmHandle next_handle_ = 1;
    std::optional<std::vector<std::uint8_t>> export_blob_;
    std::optional<std::uint32_t> signature_length_;
    std::chrono::milliseconds sign_delay_{0};
    std::vector<std::string> calls_;
};

}  // namespace zorv::auth
