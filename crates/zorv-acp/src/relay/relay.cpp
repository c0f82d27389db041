// The relay handle's operations and the connection task: one task owns the socket and waits on
// its five sources at once (overflow replay, socket, commands, keep-alive, paced drain), starting
// each wait at a random source so that a busy socket starves nothing.
#include "relay_internal.hpp"

#include <zorv/platform/select.hpp>

#include <fmt/format.h>

namespace zorv::acp {

using namespace relay_detail;

// ---- the handle ----

boost::asio::awaitable<RelayResult<void>> RelayCommandSender::send(RelayCommand command) const {
    // Without a channel, and whenever the send fails, the caller gets connection_closed, so a
    // missing sender and an ended task look the same.
    if (!tx_) co_return std::unexpected(RelayError::connection_closed());
    // The awaitable sends on its own copy of the sender rather than through the member.
    auto tx = tx_;
    if (co_await tx.send(std::move(command))) co_return RelayResult<void>{};
    co_return std::unexpected(RelayError::connection_closed());
}

RelayResult<void> RelayCommandSender::try_send(RelayCommand command) const {
    if (!tx_) return std::unexpected(RelayError::connection_closed());
    auto tx = tx_;
    // Unlike send this never waits: any refusal from try_send comes back at once as
    // connection_closed.
    if (tx.try_send(std::move(command))) return {};
    return std::unexpected(RelayError::connection_closed());
}

boost::asio::awaitable<RelayResult<void>> subscribe_channel(const RelayHandle& handle, platform::Uuid channel,
                                                            ChannelFilter filter) {
    relay_cmd::Subscribe command{std::nullopt, std::move(filter), channel};
    // The command carries the filter and the channel; send_subscribe_command queues it.
    co_return co_await send_subscribe_command(handle, std::move(command), channel);
}

boost::asio::awaitable<RelayResult<void>> send_subscribe_command(const RelayHandle& handle, relay_cmd::Subscribe command,
                                                                 platform::Uuid channel) {
    RelayCommand wrapped(std::move(command));
    auto sent = co_await handle.commands.send(std::move(wrapped));
    // Logged only once the command is queued; the connection task handles the subscription later.
    if (sent) ZORV_DEBUG(kTarget, "queued subscribe for channel " + channel.to_string());
    co_return sent;
}

boost::asio::awaitable<RelayResult<void>> unsubscribe_channel(const RelayHandle& handle, platform::Uuid channel) {
    RelayCommand command(relay_cmd::Unsubscribe{channel});
    auto sent = co_await handle.commands.send(std::move(command));
    if (sent) ZORV_DEBUG(kTarget, "queued unsubscribe for channel " + channel.to_string());
    co_return sent;
}

boost::asio::awaitable<RelayResult<void>> set_startup_watermark(const RelayHandle& handle, std::uint64_t seconds) {
    RelayCommand command(relay_cmd::SetStartupWatermark{seconds});
    co_return co_await handle.commands.send(std::move(command));
}

boost::asio::awaitable<RelayResult<void>> request_reconnect(const RelayHandle& handle) {
    // The warning is logged before queuing, so it appears even when the send fails because the
    // task has ended.
    ZORV_WARN(kTarget, "relay connection lost — reconnecting…");
    RelayCommand command(relay_cmd::Reconnect{});
    co_return co_await handle.commands.send(std::move(command));
}

boost::asio::awaitable<RelayResult<void>> publish_event(const RelayCommandSender& commands, platform::nostr::Event event) {
    relay_cmd::PublishEvent publish;
    publish.event = std::make_unique<platform::nostr::Event>(std::move(event));
    RelayCommand command(std::move(publish));
    co_return co_await commands.send(std::move(command));
}

boost::asio::awaitable<RelayResult<platform::OneShot<PublishAck>::Receiver>> publish_event_with_ack(
    const RelayCommandSender& commands, platform::nostr::Event event) {
    // The sender half travels with the command to the connection task, and the receiver goes back
    // to the caller, who awaits the relay's acknowledgement on it.
    auto [tx, rx] = platform::OneShot<PublishAck>::make();
    relay_cmd::PublishEvent publish;
    publish.event = std::make_unique<platform::nostr::Event>(std::move(event));
    publish.ack = std::move(tx);
    RelayCommand command(std::move(publish));
    auto sent = co_await commands.send(std::move(command));
    // If the command was not queued, the caller gets the send error instead of a receiver.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::move(rx);
}

RelayResult<void> submit_publish(const RelayHandle& handle, platform::nostr::Event event) {
    relay_cmd::PublishEvent publish;
    publish.event = std::make_unique<platform::nostr::Event>(std::move(event));
    // Queues without suspending, so it fails at once when try_send refuses the command.
    return handle.commands.try_send(RelayCommand(std::move(publish)));
}

boost::asio::awaitable<RelayResult<void>> request_membership_subscription(const RelayHandle& handle) {
    RelayCommand command(relay_cmd::SubscribeMembership{});
    co_return co_await handle.commands.send(std::move(command));
}

boost::asio::awaitable<RelayResult<void>> request_observer_control_subscription(const RelayHandle& handle) {
    RelayCommand command(relay_cmd::SubscribeObserverControl{});
    co_return co_await handle.commands.send(std::move(command));
}

boost::asio::awaitable<void> shutdown_relay(RelayHandle handle) {
    // Shutdown is sent first and its result ignored, so a task that has already ended is still
    // joined below.
    RelayCommand command(relay_cmd::Shutdown{});
    (void)co_await handle.commands.send(std::move(command));
    if (!handle.task) co_return;
    // The join handle is moved out of the handle, so it is owned here while waiting.
    auto task = std::move(*handle.task);
    handle.task.reset();
    auto& clock = *handle.environment.clock;
    // Whichever comes first wins: the task ending, or five seconds on the environment's clock.
    // Index 1 is the deadline branch.
    auto ended = co_await platform::select(task.join_branch(), platform::deadline_after(clock, 5s));
    if (ended.index() == 1) {
        ZORV_WARN(kTarget, "relay background task did not finish in 5s — aborting");
        task.cancel();
    }
}

namespace relay_detail {

// ---- the task ----

namespace {

// Result of one loop turn. Continue keeps looping, ConnectionLost goes through
// handle_lost_connection, and End returns from the task.
enum class Turn { Continue, ConnectionLost, End };

// Tag types that tell wait_turn which of its sources fired. The socket and command tags carry what
// was read.
struct ReplayReady {};
struct FromSocket {
    platform::Result<platform::WebSocketMessage> message;
};
struct FromCommands {
    std::optional<RelayCommand> command;
};
struct PingDue {};
struct DrainDue {};

boost::asio::awaitable<Turn> on_socket(RelayTask& task, platform::Result<platform::WebSocketMessage> next) {
    if (!next) {
        // read_end_error sorts the failure. A plain close is logged at debug level and anything
        // else as a warning; both end this connection.
        const auto end = read_end_error(next.error());
        if (end.kind == RelayError::Kind::ConnectionClosed) ZORV_DEBUG(kTarget, "WebSocket stream ended");
        else ZORV_WARN(kTarget, "WebSocket error in background task: " + end.text);
        co_return Turn::ConnectionLost;
    }
    // When handle_relay_message returns false, the message signalled a lost connection.
    const bool keep = co_await handle_relay_message(task, std::move(*next));
    co_return keep ? Turn::Continue : Turn::ConnectionLost;
}

boost::asio::awaitable<Turn> on_command(RelayTask& task, std::optional<RelayCommand> command) {
    // An empty command is treated exactly like Shutdown: a close frame is sent, its failure is
    // ignored, and the task ends.
    if (!command || std::holds_alternative<relay_cmd::Shutdown>(*command)) {
        ZORV_DEBUG(kTarget, "background task shutting down — sending close frame");
        OutgoingFrame close{OutgoingFrame::Kind::Close, {}};
        (void)co_await task.send(std::move(close));
        co_return Turn::End;
    }
    if (std::holds_alternative<relay_cmd::Reconnect>(*command)) {
        // A requested reconnect calls reconnect_after_loss directly. It skips the stream-ended
        // marker and the short-lived count of handle_lost_connection, then restarts the
        // keep-alive.
        if (co_await reconnect_after_loss(task) == ReconnectOutcome::Stop) co_return Turn::End;
        reset_keepalive(task);
        co_return Turn::Continue;
    }
    // Every other command goes to subscribe_channel_gated, and a false result from it is treated
    // as a dead connection.
    if (co_await subscribe_channel_gated(task, std::move(*command))) co_return Turn::Continue;
    ZORV_WARN(kTarget, "command send failed — triggering reconnect");
    co_return Turn::ConnectionLost;
}

boost::asio::awaitable<Turn> on_ping_due(RelayTask& task) {
    const auto now = task.now();
    task.next_ping = now + kPingPeriod;  // a late tick delays the next one
    // Only one ping is outstanding at a time. While a pong is awaited, each tick only checks how
    // long ago the last pong came and sends nothing.
    if (task.awaiting_pong) {
        // last_pong_at is set by note_pong and by reset_keepalive, so after a reconnect the limit
        // counts from the new connection.
        if (now - task.last_pong_at > kPongLimit) {
            ZORV_WARN(kTarget, "no pong received within 10s — connection dead, reconnecting");
            co_return Turn::ConnectionLost;
        }
        co_return Turn::Continue;
    }
    OutgoingFrame ping{OutgoingFrame::Kind::Ping, {}};
    auto sent = co_await task.send(std::move(ping));
    if (!sent) {
        ZORV_WARN(kTarget, "failed to send ping: " + relay_error_display(sent.error()) + " — triggering reconnect");
        co_return Turn::ConnectionLost;
    }
    // Set only after the ping was written.
    task.awaiting_pong = true;
    ZORV_DEBUG(kTarget, "sent ping to relay");
    co_return Turn::Continue;
}

boost::asio::awaitable<Turn> on_replay_ready(RelayTask& task) {
    // A false result from targeted_overflow_replay counts as a lost connection.
    const bool sent = co_await targeted_overflow_replay(task);
    co_return sent ? Turn::Continue : Turn::ConnectionLost;
}

boost::asio::awaitable<Turn> on_drain_due(RelayTask& task) {
    // Clearing the deadline is all it does. The main loop runs drain_pass whenever no deadline is
    // set.
    task.drain_deadline.reset();
    co_return Turn::Continue;
}

// The stream-ended marker, then the quick attempts, then the ladder; false: the task ends.
boost::asio::awaitable<bool> handle_lost_connection(RelayTask& task) {
    (void)task.events.try_send(RelayEventItem{});
    // A connection that ended sooner than kStablePeriod after connecting adds one to
    // short_lived_connections, and a longer one resets it. The marker above uses try_send, so a
    // full event queue drops it rather than blocking.
    if (task.now() - task.connected_at < kStablePeriod) ++task.short_lived_connections;
    else task.short_lived_connections = 0;
    auto outcome = co_await autonomous_reconnect(task);
    // autonomous_reconnect decides the path. Reconnected goes on to drain_after_reconnect, GaveUp
    // falls back to reconnect_after_loss, and the result of that second step is the one that
    // counts.
    if (outcome == ReconnectOutcome::Reconnected) outcome = co_await drain_after_reconnect(task);
    else if (outcome == ReconnectOutcome::GaveUp) outcome = co_await reconnect_after_loss(task);
    if (outcome == ReconnectOutcome::Stop) co_return false;
    // Any outcome other than Stop restarts the keep-alive and stability clocks for the new
    // connection.
    reset_keepalive(task);
    co_return true;
}

void check_stability(RelayTask& task) {
    // Runs on every loop turn but acts once per connection, because stable_reported stays set
    // until reset_keepalive clears it. The test here is strictly longer than kStablePeriod, while
    // handle_lost_connection counts strictly shorter as short-lived, so a connection of exactly
    // kStablePeriod is neither.
    if (task.stable_reported || task.now() - task.connected_at <= kStablePeriod) return;
    task.stable_reported = true;
    // The backoff ladder position and the short-lived count are reset only after the connection
    // has proved stable.
    task.state.reconnect_attempt = 0;
    task.short_lived_connections = 0;
    ZORV_DEBUG(kTarget, fmt::format("connection stable for >{}s — backoff ladder reset",
                                    std::chrono::duration_cast<std::chrono::seconds>(kStablePeriod).count()));
}

boost::asio::awaitable<Turn> wait_turn(RelayTask& task) {
    auto& clock = task.clock();
    // When nothing is armed, a placeholder branch with no deadline fills the slot so the select
    // keeps the same shape, and it is passed through platform::when with replay_armed false.
    auto armed = arm_replay_source(task);
    const bool replay_armed = armed.has_value();
    ReplayBranch replay = replay_armed ? std::move(*armed)
                                       : ReplayBranch(platform::DeadlineBranch(clock, std::nullopt), task.events.room_branch(1));
    const bool drain_armed = task.drain_deadline.has_value();
    // drain_at is only a filler when no drain deadline is set; drain_armed gates the drain branch.
    const auto drain_at = task.drain_deadline.value_or(task.now());
    auto next = co_await platform::select_fair(
        platform::tagged<ReplayReady>(platform::when(replay_armed, std::move(replay))),
        platform::tagged<FromSocket>(task.socket.message_branch()),
        platform::tagged<FromCommands>(task.commands.recv_branch()),
        platform::tagged<PingDue>(platform::deadline_at(clock, task.next_ping)),
        platform::tagged<DrainDue>(platform::when(drain_armed, platform::deadline_at(clock, drain_at))));
    // Each handler returns an awaitable<Turn>, and the chosen one is awaited after std::visit, so
    // every alternative yields the same type.
    auto dispatch = platform::overloaded{
        [&](ReplayReady&) { return on_replay_ready(task); },
        [&](FromSocket& s) { return on_socket(task, std::move(s.message)); },
        [&](FromCommands& c) { return on_command(task, std::move(c.command)); },
        [&](PingDue&) { return on_ping_due(task); },
        [&](DrainDue&) { return on_drain_due(task); },
    };
    auto handling = std::visit(dispatch, next);
    co_return co_await std::move(handling);
}

}  // namespace

void note_pong(RelayTask& task) {
    // Clearing awaiting_pong lets the next ping tick send a fresh ping.
    task.last_pong_at = task.now();
    task.awaiting_pong = false;
}

void reset_keepalive(RelayTask& task) {
    const auto now = task.now();
    // Besides the pong state, this restarts connected_at, which handle_lost_connection and
    // check_stability measure from, and allows the stability report again.
    task.awaiting_pong = false;
    task.last_pong_at = now;
    task.connected_at = now;
    task.stable_reported = false;
}

boost::asio::awaitable<bool> sleep_buffering_commands(RelayTask& task, Duration delay, std::deque<RelayCommand>& buffered) {
    // The deadline is fixed before the loop, so commands that arrive during the wait never extend
    // it. Returns true when the delay ran out and false on Shutdown or an empty command. Commands
    // read meanwhile are appended to buffered in arrival order.
    const auto deadline = task.now() + delay;
    for (;;) {
        auto next = co_await platform::select_fair(platform::deadline_at(task.clock(), deadline), task.commands.recv_branch());
        if (next.index() == 0) co_return true;
        auto& command = std::get<1>(next);
        if (!command || std::holds_alternative<relay_cmd::Shutdown>(*command)) co_return false;
        buffered.push_back(std::move(*command));
    }
}

boost::asio::awaitable<bool> serve_commands_for(RelayTask& task, Duration delay) {
    // The same wait as sleep_buffering_commands, except that each command is applied at once
    // through record_command_intent instead of being kept.
    const auto deadline = task.now() + delay;
    for (;;) {
        auto next = co_await platform::select_fair(platform::deadline_at(task.clock(), deadline), task.commands.recv_branch());
        if (next.index() == 0) co_return true;
        auto& command = std::get<1>(next);
        if (!command || std::holds_alternative<relay_cmd::Shutdown>(*command)) co_return false;
        record_command_intent(task, std::move(*command));
    }
}

boost::asio::awaitable<bool> sleep_applying_commands(RelayTask& task, Duration base) {
    // The base delay is scaled by apply_jitter before commands are served for it.
    co_return co_await serve_commands_for(task, apply_jitter(base, task.clock()));
}

boost::asio::awaitable<void> relay_connection_task(std::unique_ptr<RelayTask> owned, std::deque<RelayMessage> handshake_buffer) {
    RelayTask& task = *owned;
    // In token mode the token is copied into task.state before the handshake buffer is replayed.
    if (task.credentials.token) task.state.token_auth = *task.credentials.token;
    reset_keepalive(task);
    // Messages read during authentication are handled first, in order. False means one of them
    // signalled a drop.
    if (!co_await replay_handshake_buffer(task, std::move(handshake_buffer))) {
        ZORV_WARN(kTarget, "handshake buffer contained a drop signal — attempting autonomous reconnect");
        if (!co_await handle_lost_connection(task)) co_return;
    }
    task.next_ping = task.now();  // the first ping goes out at once
    // Reset again so the connection's clocks start after the handshake replay and after any
    // reconnect it caused.
    reset_keepalive(task);
    // With no drain deadline set, the first loop turn runs drain_pass before waiting.
    task.drain_deadline.reset();
    for (;;) {
        check_stability(task);
        // drain_pass runs when no deadline is pending or the pending one has passed. Otherwise the
        // DrainDue branch of wait_turn clears the deadline when it comes due.
        if (!task.drain_deadline || task.now() >= *task.drain_deadline) {
            if (!co_await drain_pass(task)) {
                if (!co_await handle_lost_connection(task)) co_return;
                // After a reconnect the loop starts again from the top, so stability and draining
                // are checked before the next wait.
                continue;
            }
        }
        switch (co_await wait_turn(task)) {
            case Turn::Continue: break;
            case Turn::End: co_return;
            case Turn::ConnectionLost:
                // When handle_lost_connection returns false the task returns, and the task state
                // owned by owned is released.
                if (!co_await handle_lost_connection(task)) co_return;
                break;
        }
    }
}

}  // namespace relay_detail
}  // namespace zorv::acp
