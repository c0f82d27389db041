/*
 * Manages a process-wide signer that adds a device tag to outgoing events, and interprets the
 * relay's answer to the device-binding status check. open_device_key loads the key on a blocking
 * task and installs it into a mutex-guarded slot that keeps only its first value; later calls and
 * tag_outgoing_event_task read that slot. Tagging runs on a blocking task limited by
 * kDeviceTagLimit. A timeout or any failure other than cancellation is logged, and the event is
 * sent untagged. A separate atomic flag records whether a device-binding exit was requested.
 */
#include <zorv/acp/config/device.hpp>

#include <zorv/auth/device_key.hpp>
#include <zorv/auth/device_proof.hpp>
#include <zorv/auth/file_secret_store.hpp>
#include <zorv/auth/key_directory.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/json.hpp>
#include <zorv/platform/log.hpp>

#include <atomic>
#include <mutex>

namespace zorv::acp {
namespace {

constexpr std::string_view kDeviceTarget = "zorv_acp::device";

// Slot is a function-local static, so it is initialized on first use whatever the static
// initialization order.
struct Slot {
    std::mutex mutex;
    std::shared_ptr<const DeviceTagSigner> tagger;
};
Slot& slot() {
    static Slot s;
    return s;
}

std::atomic<bool> g_device_binding_exit{false};

// Returns a string member, or nullopt for a null document, a non-object, a missing member or a
// non-string value.
std::optional<std::string> text_member(const platform::json::value* doc, std::string_view name) {
    const auto* obj = doc ? doc->if_object() : nullptr;
    const auto* v = obj ? obj->if_contains(name) : nullptr;
    if (v && v->is_string()) return std::string(v->get_string());
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const DeviceTagSigner> process_device_tagger() {
    std::lock_guard lock(slot().mutex);
    return slot().tagger;
}

// The first writer wins: once a tagger is set, later calls return false and leave it unchanged, so
// racing openers end up sharing one signer.
bool set_process_device_tagger(std::shared_ptr<const DeviceTagSigner> tagger) {
    std::lock_guard lock(slot().mutex);
    if (slot().tagger) return false;
    slot().tagger = std::move(tagger);
    return true;
}

namespace {

class StoreDeviceKey final : public DeviceTagSigner {
public:
    explicit StoreDeviceKey(auth::DeviceKey key) : key_(std::move(key)) {}
    platform::Result<platform::nostr::UnsignedEvent> attach_device_tag(
        const platform::nostr::UnsignedEvent& event) const override {
        auto tagged = auth::attach_device_tag(key_, event);
        // Library errors are converted to the platform failure type through their text form.
        if (!tagged) return platform::fail(auth::to_string(tagged.error()));
        return std::move(*tagged);
    }

private:
    auth::DeviceKey key_;
};

}  // namespace

std::shared_ptr<const DeviceTagSigner> device_tag_signer(auth::DeviceKey key) {
    return std::make_shared<StoreDeviceKey>(std::move(key));
}

DeviceKeyLoader machine_device_key_loader(platform::EnvLookup env, std::shared_ptr<auth::TpmBackend> tpm) {
    // The loader captures the env lookup and the TPM backend and runs later on a blocking thread.
    // It yields an error string on failure, nullopt when no key is stored, and otherwise the
    // opened key.
    return [env = std::move(env), tpm = std::move(tpm)]() -> std::expected<std::optional<OpenedDeviceKey>, std::string> {
        auto directory = auth::device_key_directory(env);
        if (!directory) return std::unexpected(auth::to_string(directory.error()));
        const auth::FileSecretStore store(*directory);
        // The TPM-aware overload is used when a backend is given; otherwise the store-only
        // overload is used.
        auto loaded = tpm ? auth::load_device_key(auth::DEVICE_KEY_SCOPE, store, tpm)
                          : auth::load_device_key(auth::DEVICE_KEY_SCOPE, store);
        if (!loaded) return std::unexpected(auth::to_string(loaded.error()));
        if (!*loaded) return std::nullopt;
        // Text and kind are read from the key before it is moved into the signer, which is why
        // `key` starts null.
        OpenedDeviceKey opened{nullptr, auth::device_key_text(**loaded), std::string(auth::to_string((*loaded)->kind()))};
        opened.key = device_tag_signer(std::move(**loaded));
        return opened;
    };
}

boost::asio::awaitable<std::shared_ptr<const DeviceTagSigner>> open_device_key(DeviceKeyLoader loader) {
    // Once a signer is installed, the loader is not run again.
    if (auto key = process_device_tagger()) co_return key;
    std::optional<std::expected<std::optional<OpenedDeviceKey>, std::string>> opened;
    std::string failure;
    try {
        opened.emplace(co_await platform::spawn_blocking(std::move(loader)));
    } catch (...) {
        auto error = std::current_exception();
        // Cancellation propagates; any other exception becomes a warning and a null signer.
        if (platform::is_cancellation(error)) throw;
        failure = platform::exception_message(error);
    }
    // The three checks unwrap the nested result: the task threw, the loader returned an error, or
    // no key is stored. Each case returns nullptr, so events go out untagged.
    if (!opened) {
        ZORV_WARN(kDeviceTarget, "device key task failed; signing without it: " + failure);
        co_return nullptr;
    }
    if (!*opened) {
        ZORV_WARN(kDeviceTarget, "device key unavailable; signing without it: " + opened->error());
        co_return nullptr;
    }
    if (!**opened) {
        ZORV_INFO(kDeviceTarget, "no device key on this machine yet; signing without one");
        co_return nullptr;
    }
    const OpenedDeviceKey& key = ***opened;
    ZORV_INFO(kDeviceTarget, "device key opened", {"device", key.text}, {"kind", key.kind});
    // Returns the slot's contents rather than key.key, so if another caller installed a signer
    // first, both use that one.
    set_process_device_tagger(key.key);
    co_return process_device_tagger();
}

boost::asio::awaitable<platform::nostr::UnsignedEvent> tag_outgoing_event(platform::nostr::UnsignedEvent event,
                                                                          std::shared_ptr<const DeviceTagSigner> tagger,
                                                                          platform::Clock& clock) {
    // Without a signer the event is returned unchanged and no task is started.
    if (!tagger) co_return event;
    using Outcome = platform::Result<platform::nostr::UnsignedEvent>;
    // The job works on its own copy: after the limit it finishes in the background, unheard.
    auto job = [tagger, copy = event]() -> Outcome { return tagger->attach_device_tag(copy); };
    std::optional<Outcome> outcome;
    try {
        // An empty result means kDeviceTagLimit elapsed first, and the original untagged event is
        // sent.
        auto timed = co_await platform::with_timeout(clock, kDeviceTagLimit, platform::spawn_blocking(std::move(job)));
        if (!timed) {
            ZORV_WARN(kDeviceTarget, "device tag timed out; sending without it");
            co_return event;
        }
        outcome = std::move(*timed);
    } catch (...) {
        auto error = std::current_exception();
        if (platform::is_cancellation(error)) throw;
        ZORV_WARN(kDeviceTarget, "device tag task failed; sending without it: " + platform::exception_message(error));
        co_return event;
    }
    if (!*outcome) {
        ZORV_WARN(kDeviceTarget, "device tag failed; sending without it: " + outcome->error().message);
        co_return event;
    }
    co_return std::move(**outcome);
}

boost::asio::awaitable<platform::nostr::UnsignedEvent> tag_outgoing_event_task(platform::nostr::UnsignedEvent event,
                                                                               platform::Clock& clock) {
    // Uses whatever signer is installed at call time; nullptr means the event is returned
    // untagged.
    co_return co_await tag_outgoing_event(std::move(event), process_device_tagger(), clock);
}

// Returns a message only for a 403 whose body contains `(wrong_host)` and whose `admission` is
// `enforce`. Any 2xx, any other status and any other mode return nullopt, so startup continues.
std::optional<std::string> check_device_binding(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 403 && body.find("(wrong_host)") != std::string_view::npos) {
        auto parsed = platform::json::parse(body);
        const platform::json::value* doc = parsed ? &*parsed : nullptr;
        // A body that fails to parse leaves doc null, so admission is empty and the case is
        // treated as not enforced.
        const auto admission = text_member(doc, "admission");
        if (admission == "enforce") {
            // The message prefers `message`, then `error`, then a fixed fallback text.
            if (auto message = text_member(doc, "message")) return message;
            if (auto error = text_member(doc, "error")) return error;
            return std::string("the agent key is bound to another device");
        }
        ZORV_WARN(kDeviceTarget, "the relay reports this agent bound to another device; starting anyway (not enforced)",
                  {"mode", admission.value_or("unnamed")});
        return std::nullopt;
    }
    ZORV_WARN(kDeviceTarget, "agent status check was not answered; starting anyway", {"status", status});
    return std::nullopt;
}

// Repeated requests have no further effect; the flag stays set until
// reset_device_binding_exit_request clears it.
void request_device_binding_exit() { g_device_binding_exit.exchange(true); }
bool device_binding_exit_requested() { return g_device_binding_exit.load(); }
void reset_device_binding_exit_request() { g_device_binding_exit.store(false); }

}  // namespace zorv::acp
