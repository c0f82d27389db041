/*
 * Signs a batch of announcement events and publishes them one at a time. After each event it
 * waits, within kAnnouncementAckLimit, for the relay's acknowledgement. It reports the outcome
 * through the emitter as "ok" or "error", together with the events acknowledged so far. The same
 * file builds and signs typing-indicator and presence events, and sends a presence event through
 * the command sender. The caller's clock drives the signing time and also the acknowledgement
 * timeout.
 */
#include <zorv/acp/relay/relay_outgoing.hpp>

#include <zorv/platform/async.hpp>

namespace zorv::acp {

namespace {

// Prepended to every error emitted after signing succeeded. A signing error is emitted as the
// signer returned it, without this prefix.
constexpr std::string_view kErrorPrefix = "publish project announcement: ";

// The limit is truncated to whole seconds for the text, so a limit of 1500 ms would read "1s".
std::string no_acknowledgement_text() {
    return "no acknowledgement from the relay within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kAnnouncementAckLimit).count()) + "s";
}

}  // namespace

// Every path ends in exactly one emit call: a signing error, a failure at some event, or "ok"
// after the last event. The parameters are taken by value so they stay alive across the
// suspensions.
boost::asio::awaitable<void> publish_announcements_task(std::string request_id, RelayCommandSender commands,
                                                        AnnouncementSigner sign, AnnouncementResultEmitter emit,
                                                        platform::Clock& clock) {
    // Nothing has been published when signing fails, so this empty list is what gets reported.
    const std::vector<platform::nostr::Event> none;
    // A negative clock reading is clamped to 0 before it is passed to the signer as the signing
    // time.
    auto events = sign(platform::unix_seconds(clock) < 0 ? 0 : platform::unix_seconds(clock));
    if (!events) {
        emit(request_id, "error", none, std::move(events.error()));
        co_return;
    }
    std::vector<platform::nostr::Event> accepted;
    for (auto& event : *events) {
        // Kept because the event itself is moved into the publish call; this copy is what goes
        // into the accepted list.
        const auto copy = event;
        // On success this yields a receiver for the relay's reply. On failure the event was never
        // handed over, and the batch stops with the relay error text.
        auto queued = co_await publish_event_with_ack(commands, std::move(event));
        if (!queued) {
            emit(request_id, "error", accepted, std::string(kErrorPrefix) + relay_error_display(queued.error()));
            co_return;
        }
        // An empty outer result means the time limit ran out. An empty inner value means the reply
        // channel closed without an answer.
        auto answer = co_await platform::with_timeout(clock, kAnnouncementAckLimit, queued->recv());
        // A reply dropped unanswered (a reconnect, the task's end) counts as no acknowledgement.
        if (!answer || !*answer) {
            emit(request_id, "error", accepted, std::string(kErrorPrefix) + no_acknowledgement_text());
            co_return;
        }
        // An explicit rejection carries the relay's own message into the error text.
        if (!(*answer)->accepted) {
            emit(request_id, "error", accepted, std::string(kErrorPrefix) + (*answer)->message);
            co_return;
        }
        // The copy is appended only after a positive acknowledgement. An error report therefore
        // lists exactly the events accepted before the failing one.
        accepted.push_back(copy);
    }
    emit(request_id, "ok", accepted, std::nullopt);
}

// Always adds an "h" tag with the channel. "e" tags are added only when a parent is given. With
// root A and parent B, the tags are root A and then reply B. If the root is absent or equals the
// parent, only the reply tag is added. A root given without a parent adds no "e" tag.
std::expected<platform::nostr::Event, std::string> build_typing_indicator(const core::SigningIdentity& identity,
                                                                          const platform::Uuid& channel_id,
                                                                          const std::optional<std::string>& root_event_id,
                                                                          const std::optional<std::string>& parent_event_id,
                                                                          platform::Clock& clock) {
    core::EventTemplate draft;
    draft.kind = kTypingIndicatorKind;
    draft.tags.push_back({"h", channel_id.to_string()});
    if (parent_event_id) {
        if (root_event_id && *root_event_id != *parent_event_id) draft.tags.push_back({"e", *root_event_id, "", "root"});
        draft.tags.push_back({"e", *parent_event_id, "", "reply"});
    }
    // Only the clock is set in the signing environment, and the event's time comes from it.
    core::SigningEnvironment env;
    env.clock = &clock;
    auto signed_event = core::sign_with_identity(identity, std::move(draft), env);
    // The signing error is turned into text so that both builders share one error type.
    if (!signed_event) return std::unexpected(core::to_string(signed_event.error()));
    return std::move(*signed_event);
}

// The status string becomes the event content. No tags are added.
std::expected<platform::nostr::Event, std::string> build_presence_event(const core::SigningIdentity& identity,
                                                                        std::string_view status, platform::Clock& clock) {
    core::EventTemplate draft;
    draft.kind = kPresenceKind;
    draft.content = std::string(status);
    core::SigningEnvironment env;
    env.clock = &clock;
    auto signed_event = core::sign_with_identity(identity, std::move(draft), env);
    if (!signed_event) return std::unexpected(core::to_string(signed_event.error()));
    return std::move(*signed_event);
}

// A signing failure is reported as an HTTP-kind RelayError with a "presence sign error: " prefix.
// Otherwise the result of publish_event is returned unchanged.
boost::asio::awaitable<RelayResult<void>> set_presence_status(RelayCommandSender commands, core::SigningIdentity identity,
                                                              std::string status, platform::Clock& clock) {
    auto event = build_presence_event(identity, status, clock);
    if (!event) co_return std::unexpected(RelayError::http("presence sign error: " + event.error()));
    co_return co_await publish_event(commands, std::move(*event));
}

}  // namespace zorv::acp
