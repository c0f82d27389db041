#include <zorv/acp/config/device.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

#include <mutex>

namespace zorv::acp {
namespace {

constexpr std::string_view kTarget = "zorv_acp::device";

struct Slot {
    std::mutex mutex;
    std::shared_ptr<const DeviceTagger> tagger;
};
Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

std::shared_ptr<const DeviceTagger> process_device_tagger() {
    std::lock_guard lock(slot().mutex);
    return slot().tagger;
}

bool set_process_device_tagger(std::shared_ptr<const DeviceTagger> tagger) {
    std::lock_guard lock(slot().mutex);
    if (slot().tagger) return false;
    slot().tagger = std::move(tagger);
    return true;
}

boost::asio::awaitable<platform::nostr::UnsignedEvent> tag_outgoing_event(platform::nostr::UnsignedEvent event,
                                                                          std::shared_ptr<const DeviceTagger> tagger,
                                                                          platform::Clock& clock) {
    if (!tagger) co_return event;
    using Outcome = platform::Result<platform::nostr::UnsignedEvent>;
    // The job works on its own copy: after the limit it finishes in the background, unheard.
    auto job = [tagger, copy = event]() -> Outcome { return tagger->attach_device_tag(copy); };
    std::optional<Outcome> outcome;
    try {
        auto timed = co_await platform::with_timeout(clock, kDeviceTagLimit, platform::spawn_blocking(std::move(job)));
        if (!timed) {
            ZORV_WARN(kTarget, "device tag timed out; sending without it");
            co_return event;
        }
        outcome = std::move(*timed);
    } catch (...) {
        auto error = std::current_exception();
        if (platform::is_cancellation(error)) throw;
        ZORV_WARN(kTarget, "device tag task failed; sending without it: " + platform::exception_message(error));
        co_return event;
    }
    if (!*outcome) {
        ZORV_WARN(kTarget, "device tag failed; sending without it: " + outcome->error().message);
        co_return event;
    }
    co_return std::move(**outcome);
}

boost::asio::awaitable<platform::nostr::UnsignedEvent> tag_outgoing_event_task(platform::nostr::UnsignedEvent event,
                                                                               platform::Clock& clock) {
    co_return co_await tag_outgoing_event(std::move(event), process_device_tagger(), clock);
}

}  // namespace zorv::acp
