/*
 * Implements the scripted TPM backend behind one mutex. Every operation except free_object appends
 * its key storage name to calls_ and asks scripted_locked for a scripted status before checking
 * its arguments as a working TPM would. Handles live in handles_ under increasing ids. Keys live
 * in keys_ by name and are made by add_key or finalize_key. A new key needs the order: open the
 * provider, create, set the export policy, finalize, then export or sign. open_key hands out
 * handles that are already finalized, since the key exists. sign_hash copies what it needs under
 * the lock, then waits and signs outside it.
 */
#include <zorv/testing/scripted_tpm.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>

namespace zorv::testing {

using namespace auth;

namespace {

// Shared ownership lets sign_hash keep using a key after it releases the mutex.
std::shared_ptr<EVP_PKEY> generate_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("scripted TPM: P-256 key generation failed");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// 04, X, Y.
std::array<std::uint8_t, 65> uncompressed_point(EVP_PKEY* key) {
    std::array<std::uint8_t, 65> point{};
    std::size_t length = 0;
    // Only the uncompressed form passes: exactly 65 bytes starting with 0x04. A 33-byte compressed
    // point throws.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != point.size() || point[0] != 0x04)
        throw std::runtime_error("scripted TPM: public key export failed");
    return point;
}

// ECDSA over the digest as given: r then s, 32 bytes each.
std::array<std::uint8_t, 64> sign_digest(EVP_PKEY* key, platform::ByteView digest) {
    std::array<std::uint8_t, 64> out{};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // A DER ECDSA signature over P-256 is at most 72 bytes, so 80 is enough. der_length goes in as
    // the buffer size and comes back as the bytes written.
    std::array<unsigned char, 80> der{};
    std::size_t der_length = der.size();
    const bool signed_ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                           EVP_PKEY_sign(ctx, der.data(), &der_length, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = signed_ok ? d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_length)) : nullptr;
    if (!sig) throw std::runtime_error("scripted TPM: signing failed");
    // The padding adds leading zeros, so a 31-byte r still fills 32 bytes and s always starts at
    // offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

std::string narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    // Least significant byte first: 0x11223344 is written as 44 33 22 11.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Appends to what is still queued, so script(c, {A}) then script(c, {B}) answers A, then B.
void ScriptedTpmBackend::script(Call call, std::vector<TpmStatus> statuses) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[call];
    queue.insert(queue.end(), statuses.begin(), statuses.end());
}

void ScriptedTpmBackend::always(Call call, TpmStatus status) {
    std::lock_guard lock(mutex_);
    always_[call] = status;
}

void ScriptedTpmBackend::fail_at(std::size_t step, TpmStatus status) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier step, so only one step is armed at a time.
    fail_at_.emplace(step, status);
}

void ScriptedTpmBackend::add_key(std::string_view name) {
    std::lock_guard lock(mutex_);
    keys_.insert_or_assign(std::string(name), generate_key());
}

bool ScriptedTpmBackend::has_key(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(std::string(name));
}

void ScriptedTpmBackend::set_export_blob(std::vector<std::uint8_t> blob) {
    std::lock_guard lock(mutex_);
    export_blob_ = std::move(blob);
}

void ScriptedTpmBackend::set_signature_length(std::uint32_t length) {
    std::lock_guard lock(mutex_);
    signature_length_ = length;
}

void ScriptedTpmBackend::set_sign_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    sign_delay_ = delay;
}

std::vector<std::string> ScriptedTpmBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t ScriptedTpmBackend::live_handles() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

TpmStatus ScriptedTpmBackend::scripted_locked(Call call) {
    // The current call is already in calls_, so step N matches when calls_.size() is N. For
    // example, fail_at(1, s) fails the first call. Step 0 never fires. The check comes before the
    // queue, so the call's queued status stays for the next call of that kind. Calls to
    // free_object are not counted.
    if (fail_at_ && fail_at_->first == calls_.size()) return fail_at_->second;
    auto& queue = scripts_[call];
    if (!queue.empty()) {
        const TpmStatus status = queue.front();
        queue.pop_front();
        return status;
    }
    auto it = always_.find(call);
    // The always status applies only once the queue is empty.
    return it == always_.end() ? TPM_SUCCESS : it->second;
}

TpmHandle ScriptedTpmBackend::new_handle_locked(Handle handle) {
    // Ids start at 1 and are never reused, so a freed handle stays invalid.
    const TpmHandle id = next_handle_++;
    handles_.emplace(id, std::move(handle));
    return id;
}

const ScriptedTpmBackend::Handle* ScriptedTpmBackend::handle_locked(TpmHandle handle, bool provider) const {
    auto it = handles_.find(handle);
    // A provider handle passed where a key is expected, or the reverse, is treated as unknown.
    if (it == handles_.end() || it->second.is_provider != provider) return nullptr;
    return &it->second;
}

TpmStatus ScriptedTpmBackend::open_storage_provider(const std::u16string& provider_name, std::uint32_t flags,
                                                    TpmHandle& provider) {
    std::lock_guard lock(mutex_);
    calls_.push_back("NCryptOpenStorageProvider");
    // Any nonzero scripted status is returned before any argument is checked. A zero status falls
    // through to the normal checks.
    if (const TpmStatus s = scripted_locked(Call::OpenStorageProvider)) return s;
    if (provider_name != TPM_PROVIDER_NAME) return NTE_BAD_PROVIDER;
    if (flags != 0) return NTE_BAD_FLAGS;
    provider = new_handle_locked(Handle{true, {}, false});
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::open_key(TpmHandle provider, const std::u16string& key_name,
                                       std::uint32_t legacy_key_spec, std::uint32_t flags, TpmHandle& key) {
    std::lock_guard lock(mutex_);
    calls_.push_back("NCryptOpenKey");
    if (const TpmStatus s = scripted_locked(Call::OpenKey)) return s;
    if (!handle_locked(provider, true)) return NTE_INVALID_HANDLE;
    if (flags != NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
    if (legacy_key_spec != 0) return NTE_INVALID_PARAMETER;
    const std::string name = narrow(key_name);
    if (!keys_.contains(name)) return NTE_BAD_KEYSET;
    // Marked finalized, so exports and signings work on it at once.
    key = new_handle_locked(Handle{false, name, true});
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::create_persisted_key(TpmHandle provider, const std::u16string& algorithm,
                                                   const std::u16string& key_name, std::uint32_t legacy_key_spec,
                                                   std::uint32_t flags, TpmHandle& key) {
    std::lock_guard lock(mutex_);
    calls_.push_back("NCryptCreatePersistedKey");
    if (const TpmStatus s = scripted_locked(Call::CreatePersistedKey)) return s;
    if (!handle_locked(provider, true)) return NTE_INVALID_HANDLE;
    if (algorithm != TPM_KEY_ALGORITHM) return NTE_BAD_ALGID;
    if (flags != NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
    if (legacy_key_spec != 0) return NTE_INVALID_PARAMETER;
    // A name taken by a persisted key is refused when the new key is finalized.
    key = new_handle_locked(Handle{false, narrow(key_name), false});
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::set_property(TpmHandle object, const std::u16string& property, platform::ByteView value,
                                           std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    calls_.push_back("NCryptSetProperty");
    if (const TpmStatus s = scripted_locked(Call::SetProperty)) return s;
    const Handle* h = handle_locked(object, false);
    if (!h) return NTE_INVALID_HANDLE;
    if (flags != NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
    // Only what a device key needs: no export of any kind, set before finalizing.
    const bool no_export = value.size() == 4 && std::all_of(value.begin(), value.end(), [](auto b) { return b == 0; });
    if (property != TPM_EXPORT_POLICY_PROPERTY || !no_export || h->finalized) return NTE_INVALID_PARAMETER;
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::finalize_key(TpmHandle key, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    calls_.push_back("NCryptFinalizeKey");
    if (const TpmStatus s = scripted_locked(Call::FinalizeKey)) return s;
    auto it = handles_.find(key);
    if (it == handles_.end() || it->second.is_provider || it->second.finalized) return NTE_INVALID_HANDLE;
    if (flags != NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
    // For example, add_key("k") followed by creating and finalizing "k" answers NTE_EXISTS. The
    // handle stays unfinalized.
    if (keys_.contains(it->second.key_name)) return NTE_EXISTS;
    keys_.emplace(it->second.key_name, generate_key());
    it->second.finalized = true;
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::export_key(TpmHandle key, const std::u16string& blob_type, std::span<std::uint8_t> output,
                                         std::uint32_t& result_length, std::uint32_t flags) {
    std::lock_guard lock(mutex_);
    calls_.push_back("NCryptExportKey");
    if (const TpmStatus s = scripted_locked(Call::ExportKey)) return s;
    const Handle* h = handle_locked(key, false);
    if (!h || !h->finalized) return NTE_INVALID_HANDLE;
    if (flags != NCRYPT_SILENT_FLAG) return NTE_BAD_FLAGS;
    if (blob_type != TPM_PUBLIC_BLOB_TYPE) return NTE_INVALID_PARAMETER;
    std::vector<std::uint8_t> blob;
    // A set blob replaces the key's blob for every export, whatever key the handle names.
    if (export_blob_) {
        blob = *export_blob_;
    } else {
        const auto point = uncompressed_point(keys_.at(h->key_name).get());
        // Layout: the magic, then 32 (both little-endian), then X and Y, the 64 point bytes after
        // the 0x04 prefix, from offset 8.
        blob.resize(TPM_PUBLIC_BLOB_SIZE);
        put_le32(blob.data(), TPM_PUBLIC_BLOB_MAGIC);
        put_le32(blob.data() + 4, 32);
        std::copy(point.begin() + 1, point.end(), blob.begin() + 8);
    }
    // A short output gets a truncated copy, but result_length is still the full size. An empty
    // span copies nothing and reports the size, so a caller can ask for the length first.
    std::copy_n(blob.begin(), std::min(blob.size(), output.size()), output.begin());
    result_length = static_cast<std::uint32_t>(blob.size());
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::sign_hash(TpmHandle key, platform::ByteView digest, std::span<std::uint8_t> signature,
                                        std::uint32_t& result_length, std::uint32_t flags) {
    std::chrono::milliseconds delay{0};
    TpmStatus status = TPM_SUCCESS;
    std::shared_ptr<EVP_PKEY> private_key;
    std::optional<std::uint32_t> length;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("NCryptSignHash");
        delay = sign_delay_;
        const Handle* h = handle_locked(key, false);
        // The scripted status takes precedence over the handle, flag and size checks below. The
        // delay applies to failing calls too, since the wait comes before the status is returned.
        status = scripted_locked(Call::SignHash);
        if (status == TPM_SUCCESS && (!h || !h->finalized)) status = NTE_INVALID_HANDLE;
        if (status == TPM_SUCCESS && flags != NCRYPT_SILENT_FLAG) status = NTE_BAD_FLAGS;
        if (status == TPM_SUCCESS && (digest.size() != 32 || signature.size() < 64)) status = NTE_INVALID_PARAMETER;
        if (status == TPM_SUCCESS) {
            // keys_.at cannot miss here: a finalized handle's name is always in keys_.
            private_key = keys_.at(h->key_name);
            length = signature_length_;
        }
    }
    // The wait holds no lock: other calls go on meanwhile, as with a busy TPM.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (status != TPM_SUCCESS) return status;
    const auto sig = sign_digest(private_key.get(), digest);
    // With no length set, 64 is reported. set_signature_length(60) copies 60 bytes and zeros the
    // rest. With 70, 64 bytes are copied, and 70 is reported whatever the buffer holds.
    const std::uint32_t reported = length.value_or(64);
    // Zeroing first makes any padding past the real signature zeros.
    std::fill(signature.begin(), signature.end(), 0);
    std::copy_n(sig.begin(), std::min<std::size_t>({reported, sig.size(), signature.size()}), signature.begin());
    result_length = reported;
    return TPM_SUCCESS;
}

TpmStatus ScriptedTpmBackend::free_object(TpmHandle object) {
    std::lock_guard lock(mutex_);
    // Not recorded in calls_ and never scripted. Freeing the same handle twice answers
    // NTE_INVALID_HANDLE.
    return handles_.erase(object) == 1 ? TPM_SUCCESS : NTE_INVALID_HANDLE;
}

}  // namespace zorv::testing
