// The presence heartbeat: its event on the wire, its token-mode form, the refresh that aborts a
// stuck run, and a relay task that is gone.
#include "support/relay_support.hpp"

#include <zorv/acp/presence/presence.hpp>

namespace zorv::acp::test {
namespace {

namespace pf = platform;

// Adds a count of the zorv_acp log lines that begin with the heartbeat failure prefix; each test
// checks it against zero or against the number of refreshes.
struct Presence : RelayFixture {
    std::size_t heartbeat_warnings() const {
        return logs_starting(logs, "zorv_acp", "presence heartbeat failed: ").size();
    }
};

TEST_F(Presence, OnlineReachesTheRelaySignedWithoutTags) {
    connect();
    rt.block_on(publish_presence(commands, core::SigningIdentity::key(bot_key()), clock));
    ASSERT_TRUE(eventually([&] { return !relay->texts("EVENT").empty(); }));
    auto frame = json::parse(relay->texts("EVENT").front())->as_array();
    // The wire frame is ["EVENT", event], so element 1 is written out again and parsed with
    // signature verification; a bad signature would fail this assertion.
    auto event = nostr::parse_and_verify_event(json::write_compact(frame.at(1)));
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(event->kind, 20001);
    EXPECT_EQ(event->content, "online");
    EXPECT_TRUE(event->tags.empty());
    EXPECT_EQ(event->pubkey, bot_key().public_key());
    EXPECT_EQ(heartbeat_warnings(), 0u);
}

TEST_F(Presence, TokenModeSendsAnAllZeroSignature) {
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(4);
    // No relay is involved: publish_presence only queues a PublishEvent command, which the test
    // then takes straight from the channel.
    rt.block_on(publish_presence(RelayCommandSender(tx), core::SigningIdentity::token(bot_key().public_key()), clock));
    auto command = rx.try_recv();
    ASSERT_TRUE(command);
    auto* publish = std::get_if<relay_cmd::PublishEvent>(&*command);
    ASSERT_TRUE(publish && publish->event);
    EXPECT_EQ(publish->event->content, "online");
    EXPECT_EQ(publish->event->pubkey, bot_key().public_key());
    // A token identity holds only the bot's public key, so the event keeps that pubkey while its
    // signature is 128 hex zeros.
    EXPECT_EQ(publish->event->sig.to_hex(), std::string(128, '0'));
}

TEST_F(Presence, RefreshAbortsTheStuckRunSoOneOnlineIsPending) {
    // A command queue with no room: the first run waits for room.
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(1);
    RelayCommandSender sender(tx);
    // This fills the single slot, so the first presence run blocks while it waits for room.
    ASSERT_TRUE(sender.try_send(relay_cmd::Reconnect{}));
    const auto identity = core::SigningIdentity::key(bot_key());
    std::optional<pf::JoinHandle<void>> running;

    refresh_presence(running, rt.executor(), sender, identity, clock);
    auto first = *running;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(first.finished());

    // The second refresh aborts the still-blocked first run, which is why it finishes, and stores
    // a new handle that is itself blocked.
    refresh_presence(running, rt.executor(), sender, identity, clock);
    EXPECT_TRUE(eventually([&] { return first.finished(); }));
    EXPECT_FALSE(running->finished());

    // Room again: the second run, and only it, queues its "online".
    ASSERT_TRUE(rx.try_recv());
    // Taking the Reconnect frees the slot, and only the second run can use it.
    EXPECT_TRUE(eventually([&] { return running->finished(); }));
    std::size_t onlines = 0;
    while (auto command = rx.try_recv())
        if (std::holds_alternative<relay_cmd::PublishEvent>(*command)) ++onlines;
    // One PublishEvent shows that the aborted run never queued its "online" event.
    EXPECT_EQ(onlines, 1u);
    // Aborting a run is not logged as a heartbeat failure.
    EXPECT_EQ(heartbeat_warnings(), 0u);
}

TEST_F(Presence, EveryRefreshAgainstAGoneTaskLogsOneWarning) {
    auto [tx, rx] = pf::Channel<RelayCommand>::bounded(4);
    { auto gone = std::move(rx); }
    RelayCommandSender sender(tx);
    std::optional<pf::JoinHandle<void>> running;
    for (int tick = 1; tick <= 3; ++tick) {
        refresh_presence(running, rt.executor(), sender, core::SigningIdentity::key(bot_key()), clock);
        ASSERT_TRUE(eventually([&] { return running->finished(); }));
        // Each run logs exactly one warning, so after ticks 1, 2 and 3 the count is 1, 2 and 3.
        EXPECT_EQ(heartbeat_warnings(), static_cast<std::size_t>(tick));
    }
    EXPECT_EQ(logs_starting(logs, "zorv_acp", "presence heartbeat failed: Connection closed").size(), 3u);
}

}  // namespace
}  // namespace zorv::acp::test
