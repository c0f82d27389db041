// Publishing the paused notice.
#include <zorv/acp/turn/turn_notice.hpp>

#include <zorv/acp/turn/turn_bookkeeping.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>

namespace zorv::acp {

// Builds a thread reply that mentions the one given key and posts it to the relay within
// kPausedNoticeLimit. Every failure ends in a warning log only, so the caller never sees an error.
// If the event cannot be built, the coroutine returns without posting anything.
boost::asio::awaitable<void> publish_turn_paused_notice(RelayHttpClient client, ThreadRef thread, std::string text,
                                                        std::string mention, platform::Uuid channel) {
    std::vector<std::string> mentions{std::move(mention)};
    auto event = build_thread_reply_event(client.identity, channel, thread, std::move(text), mentions, *client.clock);
    if (!event) co_return;
    const std::string channel_text = channel.to_string();
    auto& clock = *client.clock;
    auto published = co_await platform::with_timeout(clock, kPausedNoticeLimit, relay_post_event(client, std::move(*event)));
    // An empty result from with_timeout means the post timed out. A present result that holds an
    // error means the relay answered but refused or failed the post.
    if (!published) ZORV_WARN(kPoolTarget, "turn paused notice timed out", {"channel", channel_text});
    else if (!*published)
        ZORV_WARN(kPoolTarget, "turn paused notice failed: " + relay_error_display(published->error()),
                  {"channel", channel_text});
}

// Binds publish_turn_paused_notice as the context's publisher, next to the client and executor it
// will be called with.
TurnNoticeContext turn_notice_context(RelayHttpClient client, platform::Executor executor) {
    return TurnNoticeContext{std::move(client), std::move(executor), publish_turn_paused_notice};
}

}  // namespace zorv::acp
