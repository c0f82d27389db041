/*
 * Publishes the observer feed to the relay as sealed, signed telemetry events.
 * run_observer_publisher first queues a replay snapshot of past events, then takes live events
 * into the same publish queue. On each tick of a fixed period it sends at most one batch through
 * publish_batch. Each batch is fitted, encrypted for the owner, framed, signed with the bot key
 * and queued for the relay, and any failed step logs and drops that batch. The loop ends once the
 * live feed has closed and the queue is empty.
 */
#include <zorv/acp/presence/observer.hpp>

#include <zorv/acp/acp_client/observer_queue.hpp>
#include <zorv/core/sign.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <algorithm>

namespace zorv::acp {

namespace pf = platform;

namespace {

constexpr std::string_view kObserverTarget = "zorv_acp";

// Tags that tell which branch of the select fired.
struct Live {
    std::expected<ObserverEvent, pf::BroadcastError> item;
};
struct Tick {
    pf::Clock::time_point at;
};

// Seals, frames, signs and queues one batch; a failure is logged and the batch is gone.
boost::asio::awaitable<void> publish_batch(const ObserverPublisherSetup& setup, ObserverEvent batch) {
    fit_observer_event(batch);
    auto sealed = core::seal_frame_json(setup.bot_keys, setup.owner_key, observer_event_text(batch), setup.nonce);
    if (!sealed) {
        ZORV_WARN(kObserverTarget, "failed to encrypt relay observer event: " + core::to_string(sealed.error()));
        co_return;
    }
    auto frame = core::build_observer_frame_event(setup.owner_hex, setup.bot_pubkey_hex, "telemetry", std::move(*sealed));
    if (!frame) {
        ZORV_WARN(kObserverTarget, "failed to build relay observer event: " + core::to_string(frame.error()));
        co_return;
    }
    core::SigningEnvironment env;
    env.clock = setup.clock;
    auto signed_frame = core::sign_with_identity(core::SigningIdentity::key(setup.bot_keys), std::move(*frame), env);
    if (!signed_frame) {
        ZORV_WARN(kObserverTarget, "failed to sign relay observer event: " + core::to_string(signed_frame.error()));
        co_return;
    }
    auto queued = co_await publish_event(setup.commands, std::move(*signed_frame));
    if (!queued) ZORV_WARN(kObserverTarget, "relay observer event dropped: " + relay_error_display(queued.error()));
}

}  // namespace

boost::asio::awaitable<void> run_observer_publisher(ObserverPublisherSetup setup) {
    // Subscribed before the snapshot, so nothing falls between them.
    auto live = subscribe_observer_feed(setup.feed);
    auto snapshot = take_replay_snapshot(setup.feed);
    // Held, the handle would keep the feed from ever closing.
    { auto released = std::move(setup.feed); }
    // Holds the highest sequence number in the snapshot. The subscription began first, so live
    // events can repeat snapshot ones, and any live event with a seq at or below this is skipped.
    std::uint64_t high_water = 0;
    ObserverPublishQueue queue;
    for (auto& event : snapshot) {
        high_water = std::max(high_water, event.seq);
        enqueue_for_publish(queue, std::move(event));
    }
    snapshot.clear();
    pf::Interval ticker(*setup.clock, kObserverPublishPeriod);
    bool closed = false;
    while (true) {
        // Once the feed is closed, the live branch is switched off and only ticks remain to drain
        // the queue.
        auto ready = co_await pf::select_fair(pf::tagged<Live>(pf::when(!closed, live.recv_branch())),
                                              pf::tagged<Tick>(ticker.tick_branch()));
        if (auto* got = std::get_if<Live>(&ready)) {
            if (got->item) {
                if (got->item->seq > high_water) enqueue_for_publish(queue, std::move(*got->item));
            } else if (got->item.error().kind == pf::BroadcastError::Kind::Lagged) {
                ZORV_WARN(kObserverTarget, "relay observer publisher lagged", {"dropped", got->item.error().missed});
            } else {
                closed = true;
            }
            continue;
        }
        if (auto batch = next_publish_batch(queue)) co_await publish_batch(setup, std::move(*batch));
        if (closed && queue.empty()) co_return;
    }
}

}  // namespace zorv::acp
