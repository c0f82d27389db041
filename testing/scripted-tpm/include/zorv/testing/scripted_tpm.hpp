// A TPM for tests, in process: it behaves as a working TPM with real P-256 keys (OpenSSL's, so its
// signatures verify) and checks the arguments it is given, and a test scripts what it answers
// instead: per-call failure statuses, a failure at the n-th call of any kind, an export blob, a
// signature length and a signing delay. It stands in for the TPM where none can be reached, for
// the device key tests of zorv-auth and of the harness.
#pragma once

#include <zorv/auth/tpm.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace zorv::testing {

class ScriptedTpmBackend final : public auth::TpmBackend {
public:
    enum class Call { OpenStorageProvider, OpenKey, CreatePersistedKey, SetProperty, FinalizeKey, ExportKey, SignHash };

    // The next calls of `call` answer these statuses, in order (TPM_SUCCESS: as a working TPM
    // would); once they are used up, the `always` status if one is set, else the working answer.
    void script(Call call, std::vector<auth::TpmStatus> statuses);
    void always(Call call, auth::TpmStatus status);
    // The `step`-th call (from 1, counting every call that `calls` lists) answers `status`, whatever
    // its kind; a status scripted for that call's kind is then left for the next one.
    void fail_at(std::size_t step, auth::TpmStatus status);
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

    auth::TpmStatus open_storage_provider(const std::u16string& provider_name, std::uint32_t flags,
                                          auth::TpmHandle& provider) override;
    auth::TpmStatus open_key(auth::TpmHandle provider, const std::u16string& key_name, std::uint32_t legacy_key_spec,
                             std::uint32_t flags, auth::TpmHandle& key) override;
    auth::TpmStatus create_persisted_key(auth::TpmHandle provider, const std::u16string& algorithm,
                                         const std::u16string& key_name, std::uint32_t legacy_key_spec,
                                         std::uint32_t flags, auth::TpmHandle& key) override;
    auth::TpmStatus set_property(auth::TpmHandle object, const std::u16string& property, platform::ByteView value,
                                 std::uint32_t flags) override;
    auth::TpmStatus finalize_key(auth::TpmHandle key, std::uint32_t flags) override;
    auth::TpmStatus export_key(auth::TpmHandle key, const std::u16string& blob_type, std::span<std::uint8_t> output,
                               std::uint32_t& result_length, std::uint32_t flags) override;
    auth::TpmStatus sign_hash(auth::TpmHandle key, platform::ByteView digest, std::span<std::uint8_t> signature,
                              std::uint32_t& result_length, std::uint32_t flags) override;
    auth::TpmStatus free_object(auth::TpmHandle object) override;

private:
    struct Handle {
        bool is_provider = false;
        std::string key_name;  // key handles
        bool finalized = false;
    };
    // Caller holds mutex_. The scripted status of this call, or TPM_SUCCESS to behave normally.
    auth::TpmStatus scripted_locked(Call call);
    auth::TpmHandle new_handle_locked(Handle handle);
    const Handle* handle_locked(auth::TpmHandle handle, bool provider) const;

    mutable std::mutex mutex_;
    std::map<Call, std::deque<auth::TpmStatus>> scripts_;
    std::map<Call, auth::TpmStatus> always_;
    std::map<std::string, std::shared_ptr<evp_pkey_st>> keys_;  // persisted keys by name
    std::map<auth::TpmHandle, Handle> handles_;
    auth::TpmHandle next_handle_ = 1;
    std::optional<std::vector<std::uint8_t>> export_blob_;
    std::optional<std::uint32_t> signature_length_;
    std::chrono::milliseconds sign_delay_{0};
    std::vector<std::string> calls_;
    std::optional<std::pair<std::size_t, auth::TpmStatus>> fail_at_;
};

}  // namespace zorv::testing
