// Failure notice replies: route, position, build and sign, post.
#include <zorv/acp/admission/failure_notice.hpp>

#include <zorv/acp/admission/edit_routing.hpp>

#include <zorv/core/events.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

namespace nostr = platform::nostr;

namespace {

void warn(const platform::Uuid& channel, const std::string& message) {
    ZORV_WARN(kPoolTarget, message, {"channel", channel.to_string()});
}

}  // namespace

// Returns nullopt, after a warning with the channel, when building or signing fails. Otherwise it
// returns the signed event, placed in a thread only when the position's root is valid hex.
std::optional<nostr::Event> build_thread_reply_event(const core::SigningIdentity& identity, const platform::Uuid& channel,
                                                     const ThreadRef& position, std::string text,
                                                     const std::vector<std::string>& mentions, platform::Clock& clock) {
    std::optional<core::ThreadIds> thread;
    // An absent or invalid root gives a top-level channel message, and any parent is then ignored.
    if (position.root) {
        if (auto root = nostr::EventId::from_hex(*position.root)) {
            // The parent starts equal to the root and is replaced only by a valid hex parent. For
            // example, a valid root with an invalid parent gives thread {root, root}.
            thread = core::ThreadIds{*root, *root};
            if (position.parent)
                if (auto parent = nostr::EventId::from_hex(*position.parent)) thread->parent = *parent;
        }
    }
    auto draft = core::build_channel_message(channel, std::move(text), thread, mentions, false, {}, {});
    if (!draft) {
        warn(channel, "failure notice: build failed: " + core::to_string(draft.error()));
        return std::nullopt;
    }
    core::SigningEnvironment environment;
    // The environment keeps only a pointer to the caller's clock, so the clock must stay alive for
    // the signing call.
    environment.clock = &clock;
    auto event = core::sign_with_identity(identity, std::move(*draft), environment);
    if (!event) {
        warn(channel, "failure notice: sign failed: " + core::to_string(event.error()));
        return std::nullopt;
    }
    return std::move(*event);
}

boost::asio::awaitable<void> deliver_failure_notice(QueuedEvent last, platform::Uuid channel, std::string notice,
                                                    RelayHttpClient client) {
    // A route already stored on the queued event is reused. The relay is asked only when there is
    // none and the event is an edit.
    auto route = last.edit_original;
    if (!route && edit_target_id(last.event)) route = co_await route_edit(last.event, client, channel);
    // If route_edit refused, the route is nullopt and the position is just the resolved one,
    // without the target fallback.
    const auto position = edit_route_key(last.event, route);
    auto& clock = *client.clock;
    auto reply = build_thread_reply_event(client.identity, channel, position, std::move(notice), {}, clock);
    if (!reply) co_return;
    // Both a passed limit and a relay failure are only logged: the notice is not retried.
    auto posted = co_await platform::with_timeout(clock, kFailureNoticePostLimit, relay_post_event(client, std::move(*reply)));
    if (!posted) warn(channel, "failure notice timed out");
    else if (!*posted) warn(channel, "failure notice failed: " + relay_error_display(posted->error()));
}

}  // namespace zorv::acp
