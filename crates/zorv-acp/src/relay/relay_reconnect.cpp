// Rebuilding a lost connection inside the task: the unlimited ladder (after Reconnect, or when
// the quick attempts gave up), the five quick attempts after a self-detected loss, the replay of
// what the new connection buffered during its handshake, resubscription and the command drain.
#include "relay_internal.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace zorv::acp::relay_detail {

namespace {

// Waits for reconnect_after_loss: rung n waits kLossLadder[n]. From rung 6 onward every wait is
// kLossLadderTop. Jitter is applied to each wait.
constexpr std::array<Duration, 6> kLossLadder = {1s, 2s, 4s, 8s, 16s, 32s};
constexpr Duration kLossLadderTop = 60s;
// Waits between the five autonomous attempts, indexed by attempt. There are only four because no
// wait follows the last attempt.
constexpr std::array<Duration, 4> kAutonomousWaits = {1s, 2s, 4s, 8s};
constexpr std::size_t kAutonomousAttempts = 5;
// Within one autonomous run, up to 10 DNS failures are retried at a flat delay without using up an
// attempt. The 11th counts as an ordinary failed attempt.
constexpr std::uint64_t kDnsFailuresPerRun = 10;

// Stop passes on a stop reported by a paced sleep or by the drain. Failure makes the caller treat
// the whole attempt as failed.
enum class Resubscribed { Success, Failure, Stop };

// Fractional seconds, used only for the log text.
double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// Both procedures start by putting unacknowledged observer frames back in line; the
// acknowledgements awaited on the old connection will not come.
void common_start(RelayTask& task) {
    requeue_in_flight_observer_frames(task.state);
    task.state.pending_acks.clear();
    // Recovery REQs still waiting for EOSE on the old connection become recovery floors again, so
    // the next resubscribe asks from those points once more.
    restore_unanswered_recovery(task.state);
}

// One connect and authentication; on success the new socket replaces the old one.
boost::asio::awaitable<RelayResult<std::deque<RelayMessage>>> connect_attempt(RelayTask& task) {
    // The authentication context is taken before the await and used for this attempt.
    const auto ctx = task.auth_context();
    auto connection = co_await authenticate_connection(ctx);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    // The old socket is replaced only on success. A failed attempt leaves task.socket as it was.
    task.socket = std::move(connection->socket);
    auto& state = task.state;
    // Saturates at the maximum instead of wrapping back to 0.
    if (state.connection_generation != std::numeric_limits<std::uint64_t>::max()) ++state.connection_generation;
    // A re-AUTH still waiting on the old connection is answered with a default outcome, because
    // the new connection has just completed its own authentication.
    if (state.pending_reauth_reply) {
        auto reply = std::move(state.pending_reauth_reply);
        state.pending_reauth_reply = {};
        reply.send(ReAuthOutcome{});
    }
    // Messages that arrived during the handshake, handed back for replay_handshake_buffer.
    co_return std::move(connection->handshake_buffer);
}

// The three commands that send a REQ. Only these are paced during the drain.
bool is_subscription_command(const RelayCommand& command) {
    return std::holds_alternative<relay_cmd::Subscribe>(command) ||
           std::holds_alternative<relay_cmd::SubscribeMembership>(command) ||
           std::holds_alternative<relay_cmd::SubscribeObserverControl>(command);
}

// Takes commands buffered during paced sleeps first, then whatever is already queued on the
// channel, without waiting. It returns once both are empty, or Stop if all senders are gone. After
// one send failure, the remaining commands are only recorded as intent, and the result becomes
// ReconnectedSendFailed.
boost::asio::awaitable<ReconnectOutcome> post_reconnect_drain(RelayTask& task, std::deque<RelayCommand> buffered) {
    bool failed = false;
    for (;;) {
        std::optional<RelayCommand> command;
        if (!buffered.empty()) {
            command = std::move(buffered.front());
            buffered.pop_front();
        } else {
            command = task.commands.try_recv();
            if (!command) {
                if (task.commands.senders_gone()) co_return ReconnectOutcome::Stop;
                co_return failed ? ReconnectOutcome::ReconnectedSendFailed : ReconnectOutcome::Reconnected;
            }
        }
        // The connection has just been rebuilt, so a queued Reconnect has nothing left to do.
        if (std::holds_alternative<relay_cmd::Reconnect>(*command)) {
            ZORV_DEBUG(kTarget, "drained stale Reconnect after reconnect");
            continue;
        }
        if (std::holds_alternative<relay_cmd::Shutdown>(*command)) {
            ZORV_DEBUG(kTarget, "shutdown received during post-reconnect drain");
            // The close frame's send result is ignored because the task stops either way.
            OutgoingFrame close{OutgoingFrame::Kind::Close, {}};
            (void)co_await task.send(std::move(close));
            co_return ReconnectOutcome::Stop;
        }
        if (failed) {
            record_command_intent(task, std::move(*command));
            continue;
        }
        // Decided before the command is moved. When the gate is already closed, a subscribe
        // command only parks itself and sends nothing, so no pause is needed.
        const bool pace = is_subscription_command(*command) && !rate_gate_active(task);
        if (!co_await subscribe_channel_gated(task, std::move(*command))) {
            ZORV_WARN(kTarget, "send failed during post-reconnect drain — recording remaining commands as intent");
            failed = true;
            continue;
        }
        // Commands arriving during the pause go into buffered and are handled in later iterations,
        // in order.
        if (pace && !co_await sleep_buffering_commands(task, kDrainPacing, buffered)) co_return ReconnectOutcome::Stop;
    }
}

// The rate-limited and retry sets are cleared because this pass rebuilds them. The channel keys
// are copied first, so the loop walks a fixed list across its suspensions.
boost::asio::awaitable<Resubscribed> resubscribe_after_reconnect(RelayTask& task) {
    auto& state = task.state;
    state.rate_limited_pending.clear();
    state.resubscribe_retry.clear();
    std::vector<Uuid> channels;
    for (const auto& [channel, id] : state.subscriptions) channels.push_back(channel);
    if (!channels.empty()) ZORV_INFO(kTarget, fmt::format("resubscribing to {} channel(s) after reconnect", channels.size()));

    std::deque<RelayCommand> buffered;
    for (const auto& channel : channels) {
        // Once the gate closes partway through the pass, each remaining channel is parked until
        // the gate's end time instead of being sent.
        if (auto gate = rate_gate_active(task)) {
            ZORV_DEBUG(kTarget, "rate-gated mid-resubscribe: parking channel " + channel.to_string() + " in rate_limited_pending");
            state.rate_limited_pending[channel] = *gate;
            continue;
        }
        const auto since = since_for_channel(state, channel);
        auto filter = state.subscription_filters.find(channel);
        // Without a stored filter no REQ is built. The channel goes to the retry set instead.
        if (filter == state.subscription_filters.end()) {
            ZORV_WARN(kTarget, "missing filter for channel " + channel.to_string() + " — skipping resubscribe (fail-closed)");
            state.resubscribe_retry.insert(channel);
            continue;
        }
        // Copied so that no reference into the map has to survive the suspension in the send.
        const ChannelFilter copy = filter->second;
        // A successful REQ moves the channel's recovery floor into the awaiting-EOSE state. A
        // paced pause follows before the next REQ.
        if (co_await send_channel_req(task, channel, copy, since)) {
            recovery_req_sent(state, channel);
            if (!co_await sleep_buffering_commands(task, kDrainPacing, buffered)) co_return Resubscribed::Stop;
        } else {
            ZORV_WARN(kTarget, "failed to resubscribe channel " + channel.to_string() + " after reconnect — parking for retry");
            state.resubscribe_retry.insert(channel);
        }
    }

    // Unlike a channel failure, a failed membership or observer-control REQ fails the whole pass.
    bool failed = false;
    if (state.membership_subscribed) {
        if (rate_gate_active(task)) {
            ZORV_DEBUG(kTarget, "rate-gated: parking membership resubscribe after reconnect");
            state.membership_resubscribe_pending = true;
        } else {
            // The pause is taken only when channel subscriptions exist, since otherwise no REQ
            // came just before this one.
            if (!state.subscriptions.empty() && !co_await sleep_buffering_commands(task, kDrainPacing, buffered))
                co_return Resubscribed::Stop;
            if (co_await subscribe_membership_notifications(task, membership_recovery_since_value(state))) {
                membership_recovery_req_sent(state);
                state.membership_resubscribe_pending = false;
            } else {
                ZORV_WARN(kTarget, "failed to resubscribe membership after reconnect");
                failed = true;
            }
        }
    }
    // Observer control is not attempted once membership has failed.
    if (!failed && state.observer_control_subscribed) {
        if (rate_gate_active(task)) {
            ZORV_DEBUG(kTarget, "rate-gated: parking observer control resubscribe after reconnect");
            state.observer_control_resubscribe_pending = true;
        } else {
            if (!co_await sleep_buffering_commands(task, kDrainPacing, buffered)) co_return Resubscribed::Stop;
            if (co_await subscribe_observer_control(task)) {
                state.observer_control_resubscribe_pending = false;
            } else {
                ZORV_WARN(kTarget, "failed to resubscribe observer controls after reconnect");
                failed = true;
            }
        }
    }
    // Buffered commands other than Reconnect are recorded as intent, so the next attempt's
    // resubscribe applies them from state.
    if (failed) {
        while (!buffered.empty()) {
            auto command = std::move(buffered.front());
            buffered.pop_front();
            if (!std::holds_alternative<relay_cmd::Reconnect>(command)) record_command_intent(task, std::move(command));
        }
        co_return Resubscribed::Failure;
    }
    // A send failure in the drain maps to Failure, so the caller retries with a fresh connection.
    switch (co_await post_reconnect_drain(task, std::move(buffered))) {
        case ReconnectOutcome::Stop: co_return Resubscribed::Stop;
        case ReconnectOutcome::ReconnectedSendFailed: co_return Resubscribed::Failure;
        default: co_return Resubscribed::Success;
    }
}

}  // namespace

// Auth messages are skipped because authentication already finished. A false from
// handle_parsed_message stops the replay, and callers treat that as a failed attempt.
boost::asio::awaitable<bool> replay_handshake_buffer(RelayTask& task, std::deque<RelayMessage> buffer) {
    if (!buffer.empty()) ZORV_DEBUG(kTarget, fmt::format("processing {} buffered handshake message(s)", buffer.size()));
    while (!buffer.empty()) {
        auto message = std::move(buffer.front());
        buffer.pop_front();
        if (std::holds_alternative<relay_msg::Auth>(message)) continue;
        if (!co_await handle_parsed_message(task, std::move(message))) co_return false;
    }
    co_return true;
}

boost::asio::awaitable<ReconnectOutcome> drain_after_reconnect(RelayTask& task) {
    std::deque<RelayCommand> nothing_buffered;
    co_return co_await post_reconnect_drain(task, std::move(nothing_buffered));
}

// Never gives up: it returns only Stop or the drain's outcome. The rung starts at
// state.reconnect_attempt. Starting at 2, successive failures wait about 4, 8, 16 and 32 s, then
// 60 s each time after that.
boost::asio::awaitable<ReconnectOutcome> reconnect_after_loss(RelayTask& task) {
    common_start(task);
    auto& state = task.state;
    std::uint64_t rung = state.reconnect_attempt;
    for (;;) {
        ZORV_INFO(kTarget, "attempting relay reconnect to " + task.relay_url + "…");
        auto attempt = co_await connect_attempt(task);
        if (attempt) {
            ZORV_INFO(kTarget, "relay reconnected to " + task.relay_url);
            if (!co_await replay_handshake_buffer(task, std::move(*attempt))) {
                ZORV_WARN(kTarget, "handshake buffer contained a drop signal after reconnect — will retry with backoff");
            } else {
                const auto resubscribed = co_await resubscribe_after_reconnect(task);
                if (resubscribed == Resubscribed::Stop) co_return ReconnectOutcome::Stop;
                if (resubscribed == Resubscribed::Success) co_return co_await drain_after_reconnect(task);
                ZORV_WARN(kTarget, "resubscribe failed after reconnect — will retry with backoff");
            }
        } else if (is_dns_failure(attempt.error())) {
            ZORV_WARN(kTarget, "relay reconnect DNS failure (not consuming ladder rung): " + relay_error_display(attempt.error()));
            if (!co_await sleep_applying_commands(task, kDnsRetryDelay)) co_return ReconnectOutcome::Stop;
            continue;
        } else {
            ZORV_WARN(kTarget, "relay reconnect failed: " + relay_error_display(attempt.error()));
        }
        // Stores the rung being waited on before the wait begins.
        state.reconnect_attempt = rung;
        const Duration base = rung < kLossLadder.size() ? kLossLadder[rung] : kLossLadderTop;
        const auto delay = apply_jitter(base, task.clock());
        ZORV_WARN(kTarget, fmt::format("retrying reconnect in {:.1f}s", secs(delay)));
        // Commands are served during the wait. False means the task must stop.
        if (!co_await serve_commands_for(task, delay)) co_return ReconnectOutcome::Stop;
        ++rung;
    }
}

boost::asio::awaitable<ReconnectOutcome> autonomous_reconnect(RelayTask& task) {
    common_start(task);
    // Example: one short-lived connection waits 1 s and three wait 4 s. Seven or more would give
    // 64 s, which is capped to 60 s.
    if (task.short_lived_connections >= 1) {
        // A relay that keeps dropping fresh connections gets them at a growing distance.
        const auto exponent = std::min<std::uint64_t>(task.short_lived_connections - 1, 6);
        const Duration base = std::min<Duration>(std::chrono::seconds(std::uint64_t{1} << exponent), 60s);
        const auto delay = apply_jitter(base, task.clock());
        ZORV_INFO(kTarget, fmt::format("connection lived under {}s — waiting {:.1f}s before reconnecting",
                                       std::chrono::duration_cast<std::chrono::seconds>(kStablePeriod).count(), secs(delay)));
        if (!co_await serve_commands_for(task, delay)) co_return ReconnectOutcome::Stop;
    }
    std::size_t i = 0;
    std::uint64_t dns_failures = 0;
    // i advances only on non-DNS outcomes. A DNS failure within its allowance continues without
    // using up an attempt.
    while (i < kAutonomousAttempts) {
        ZORV_INFO(kTarget, fmt::format("autonomous reconnect attempt {}/{} to {}…", i + 1, kAutonomousAttempts, task.relay_url));
        auto attempt = co_await connect_attempt(task);
        if (attempt) {
            ZORV_INFO(kTarget, fmt::format("autonomous reconnect succeeded (attempt {})", i + 1));
            if (!co_await replay_handshake_buffer(task, std::move(*attempt))) {
                ZORV_WARN(kTarget, fmt::format("handshake buffer drop signal after autonomous reconnect (attempt {})", i + 1));
            } else {
                const auto resubscribed = co_await resubscribe_after_reconnect(task);
                if (resubscribed == Resubscribed::Stop) co_return ReconnectOutcome::Stop;
                // The drain already ran inside resubscribe_after_reconnect, so success returns at
                // once.
                if (resubscribed == Resubscribed::Success) co_return ReconnectOutcome::Reconnected;
                ZORV_WARN(kTarget, "resubscribe failed after autonomous reconnect — treating as failed attempt");
            }
        } else if (is_dns_failure(attempt.error()) && dns_failures < kDnsFailuresPerRun) {
            ++dns_failures;
            ZORV_WARN(kTarget, fmt::format("autonomous reconnect DNS failure ({}/{}), flat retry in {:.1f}s: {}", dns_failures,
                                           kDnsFailuresPerRun, secs(kDnsRetryDelay), relay_error_display(attempt.error())));
            if (!co_await sleep_applying_commands(task, kDnsRetryDelay)) co_return ReconnectOutcome::Stop;
            continue;
        } else {
            ZORV_WARN(kTarget, fmt::format("autonomous reconnect attempt {} failed: {}", i + 1, relay_error_display(attempt.error())));
        }
        // No wait follows the fifth failure. Attempts one to four are followed by waits of about
        // 1, 2, 4 and 8 s.
        if (i + 1 >= kAutonomousAttempts) break;
        const auto delay = apply_jitter(kAutonomousWaits[i], task.clock());
        ZORV_INFO(kTarget, fmt::format("retrying autonomous reconnect in {:.1f}s", secs(delay)));
        if (!co_await serve_commands_for(task, delay)) co_return ReconnectOutcome::Stop;
        ++i;
    }
    co_return ReconnectOutcome::GaveUp;
}

}  // namespace zorv::acp::relay_detail
