// The loop's iteration: the preparation pass, the biased wait on the seventeen sources, and the
// handler of the one that fired.
#include <zorv/acp/service/main_loop.hpp>

#include <zorv/acp/presence/presence.hpp>
#include <zorv/acp/relay/relay_outgoing.hpp>
#include <zorv/acp/service/idle_check.hpp>
#include <zorv/acp/service/idle_drain.hpp>
#include <zorv/acp/service/recovery_wake.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <algorithm>
#include <random>

namespace zorv::acp {

namespace pf = platform;
namespace nostr = platform::nostr;
using namespace std::chrono_literals;

namespace {

// This is the log target for every message in this file.
constexpr std::string_view kLoopTarget = "zorv_acp";

// Source 1: the respawn result queue and the two deadlines, scanned from a random part each time so
// that none of them starves the others.
class LoopSupervisionBranch {
public:
    using value_type = std::variant<loop_event::Respawned, loop_event::RetryDue, loop_event::HousekeepingDue>;
    // Each of the three parts registers with the same waker, so whichever becomes ready first ends
    // the wait.
    LoopSupervisionBranch(RespawnChannel::Receiver& respawn, pf::Clock& clock,
                          std::optional<pf::Clock::time_point> retry, std::optional<pf::Clock::time_point> housekeeping)
        : respawn_(respawn.recv_branch()), retry_(clock, retry), housekeeping_(clock, housekeeping) {}

    // Each call checks all three parts once, starting at a random one. With start 2, the order is
    // housekeeping, then respawn, then retry. The first part that is ready wins.
    std::optional<value_type> try_take() {
        const std::size_t start = pf::detail::random_index(3);
        for (std::size_t k = 0; k < 3; ++k) {
            switch ((start + k) % 3) {
            case 0:
                // The loop holds a sender, so the queue never closes; a close is no result.
                if (auto r = respawn_.try_take(); r && *r) return value_type(loop_event::Respawned{std::move(**r)});
                break;
            case 1:
                if (retry_.try_take()) return value_type(loop_event::RetryDue{});
                break;
            default:
                if (housekeeping_.try_take()) return value_type(loop_event::HousekeepingDue{});
                break;
            }
        }
        return std::nullopt;
    }
    void arm(const std::shared_ptr<pf::Waker>& w) {
        respawn_.arm(w);
        retry_.arm(w);
        housekeeping_.arm(w);
    }
    void disarm(const std::shared_ptr<pf::Waker>& w) {
        respawn_.disarm(w);
        retry_.disarm(w);
        housekeeping_.disarm(w);
    }

private:
    RespawnChannel::RecvBranch respawn_;
    pf::DeadlineBranch retry_;
    pf::DeadlineBranch housekeeping_;
};

// A task set's next failed task: a normal end is taken out and switches the source off for the rest
// of this wait.
class LoopFailedTaskBranch {
public:
    using value_type = pf::TaskExit;
    // The source is live only when enabled and a task set exists. When no task set exists, inner_
    // stays empty, so try_take never dereferences it.
    LoopFailedTaskBranch(bool enabled, const pf::TaskSet* tasks)
        : enabled_(enabled && tasks), inner_(tasks ? std::optional(tasks->next_branch()) : std::nullopt) {}
    std::optional<pf::TaskExit> try_take() {
        if (!enabled_) return std::nullopt;
        auto exit = inner_->try_take();
        if (!exit) return std::nullopt;
        // A clean exit is consumed here and never reaches the handler.
        if (exit->ok()) {
            enabled_ = false;
            return std::nullopt;
        }
        return exit;
    }
    void arm(const std::shared_ptr<pf::Waker>& w) {
        if (inner_) inner_->arm(w);
    }
    void disarm(const std::shared_ptr<pf::Waker>& w) {
        if (inner_) inner_->disarm(w);
    }

private:
    bool enabled_;
    std::optional<pf::TaskSet::NextBranch> inner_;
};

// A queue whose close is not what the loop waits for (it holds the senders): a close switches the
// source off for the rest of this wait.
template <class T>
class LoopOpenQueueBranch {
public:
    using value_type = T;
    using Inner = typename pf::Channel<T>::RecvBranch;
    // A null receiver leaves the source off for this whole wait, whatever the arming flag says.
    LoopOpenQueueBranch(bool enabled, const typename pf::Channel<T>::Receiver* rx)
        : enabled_(enabled && rx), inner_(rx ? std::optional(rx->recv_branch()) : std::nullopt) {}
    std::optional<T> try_take() {
        if (!enabled_) return std::nullopt;
        auto r = inner_->try_take();
        if (!r) return std::nullopt;
        // An empty inner value is the close.
        if (!*r) {
            enabled_ = false;
            return std::nullopt;
        }
        return std::move(**r);
    }
    void arm(const std::shared_ptr<pf::Waker>& w) {
        if (inner_) inner_->arm(w);
    }
    void disarm(const std::shared_ptr<pf::Waker>& w) {
        if (inner_) inner_->disarm(w);
    }

private:
    bool enabled_;
    std::optional<Inner> inner_;
};

// A queue whose close goes to its handler; never when there is no queue.
template <class T>
class LoopQueueBranch {
public:
    using value_type = std::optional<T>;
    using Inner = typename pf::Channel<T>::RecvBranch;
    LoopQueueBranch(bool enabled, const typename pf::Channel<T>::Receiver* rx)
        : enabled_(enabled && rx), inner_(rx ? std::optional(rx->recv_branch()) : std::nullopt) {}
    // Unlike the open-queue source, a close passes through as an empty inner optional, so the
    // handler sees it.
    std::optional<std::optional<T>> try_take() {
        if (!enabled_) return std::nullopt;
        return inner_->try_take();
    }
    void arm(const std::shared_ptr<pf::Waker>& w) {
        // Arming only while enabled keeps a missing queue from being dereferenced.
        if (enabled_) inner_->arm(w);
    }
    void disarm(const std::shared_ptr<pf::Waker>& w) {
        if (enabled_) inner_->disarm(w);
    }

private:
    bool enabled_;
    std::optional<Inner> inner_;
};

// A timer that may be absent: an absent one never fires.
class LoopTimerBranch {
public:
    using value_type = pf::Clock::time_point;
    // The tick branch is taken from the caller's interval, so the interval must outlive this wait.
    explicit LoopTimerBranch(std::optional<pf::Interval>& timer)
        : inner_(timer ? std::optional(timer->tick_branch()) : std::nullopt) {}
    std::optional<pf::Clock::time_point> try_take() { return inner_ ? inner_->try_take() : std::nullopt; }
    void arm(const std::shared_ptr<pf::Waker>& w) {
        if (inner_) inner_->arm(w);
    }
    void disarm(const std::shared_ptr<pf::Waker>& w) {
        if (inner_) inner_->disarm(w);
    }

private:
    std::optional<pf::Interval::TickBranch> inner_;
};

// This is true only when a pool exists and at least one of its slots holds an agent.
bool loop_any_agent_home(const LoopState& st) {
    return st.dispatch && std::any_of(st.dispatch->slots.begin(), st.dispatch->slots.end(),
                                      [](const AgentSlot& slot) { return slot.has_value(); });
}

// Every SessionScope alternative has a channel_id, so the visitor reads it from whichever one is
// present.
const pf::Uuid& loop_scope_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) -> const pf::Uuid& { return s.channel_id; }, scope);
}

// The time is stamped first so that the next housekeeping deadline counts from now. Freed slots
// are refilled before any expired in-flight turns trigger a dispatch.
void loop_housekeeping(LoopState& st) {
    st.last_housekeeping = st.clock->now();
    st.queue->housekeep();
    refill_slots(st);
    if (st.queue->expire_in_flight()) dispatch_and_track(st);
}

void loop_control_frame(LoopState& st, std::optional<nostr::Event> frame) {
    // Resetting the receiver leaves the control source with a null queue from the next wait on, so
    // the close is reported only once.
    if (!frame) {
        st.observer_control.reset();
        ZORV_WARN(kLoopTarget, "relay observer control channel closed");
        return;
    }
    // A frame needs both a resolved owner and bot keys; without them it is dropped.
    const std::optional<std::string> owner = st.author_gate ? st.author_gate->owner : std::nullopt;
    if (!owner || !st.bot_keys) {
        ZORV_WARN(kLoopTarget, "observer control frame received but no owner resolved — dropping");
        return;
    }
    // control_intake is a callable that may be empty.
    if (!st.control_intake) {
        ZORV_DEBUG(kLoopTarget, "observer control frame dropped: no owner control in this build",
                   {"event_id", frame->id.to_hex()});
        return;
    }
    st.control_intake(*st.bot_keys, std::move(*frame), *st.dispatch, *st.queue, st.runtime, st.observer, *owner,
                      st.relay->commands);
}

// Source 10: a relay event, the stream-ended marker, or the closed queue.
asio::awaitable<LoopStep> loop_relay_item(LoopState& st, std::optional<RelayEventItem> item) {
    LoopStep step = LoopStep::Continue;
    // An empty outer value means the queue closed, and an empty item is the stream-ended marker.
    // The flag tells handle_relay_stream_end which of the two it got. Only this path can return a
    // step other than Continue.
    if (!item || !*item) {
        step = co_await handle_relay_stream_end(st, !item);
    } else if ((*item)->event.kind == 44100 || (*item)->event.kind == 44101) {
        co_await apply_membership_notification(st, std::move(**item));
    } else {
        co_await intake_relay_event(st, std::move(**item));
    }
    co_return step;
}

}  // namespace

// This maps a LoopEvent alternative to its select source. Alternatives 1 to 3 all come from the
// supervision source, so 19 alternatives map onto sources 0 to 16. For example, index 4
// (TurnResult) maps to source 2.
std::size_t loop_source_of(const LoopEvent& event) {
    static constexpr std::array<std::size_t, std::variant_size_v<LoopEvent>> kSources = {
        0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return kSources[event.index()];
}

void dispatch_and_track(LoopState& st) {
    // This does nothing until the pool is ready and the pool, queue and runtime all exist.
    if (!st.pool_ready || !st.dispatch || !st.queue || !st.runtime) return;
    auto started = dispatch_batches(*st.dispatch, *st.queue, *st.runtime, st.last_dispatch, st.observer, st.start_turn);
    if (started.empty()) return;
    st.last_activity = st.clock->now();
    // insert_or_assign replaces any earlier thread position for the scope, so typing follows the
    // newest turn.
    for (auto& turn : started)
        st.typing.insert_or_assign(turn.scope, TypingPosition{turn.thread_ref.root, turn.thread_ref.parent});
}

LoopArming prepare_loop_iteration(LoopState& st) {
    pf::Clock& clock = *st.clock;
    // While a lazy pool is asleep, expiring in-flight work is what decides whether a wake is
    // needed. The flag is kept so the arming below can schedule a wake retry.
    if (st.config.lazy_pool && !st.pool_ready) {
        st.wake_work_waiting = st.queue->expire_in_flight();
        if (st.wake_work_waiting) start_pool_wake(st);
    }
    // Housekeeping runs here rather than in the handler, which is why HousekeepingDue is ignored
    // there.
    if (st.pool_ready && clock.now() - st.last_housekeeping >= st.housekeeping_period) loop_housekeeping(st);
    if (st.background) {
        auto ended = st.background->next_branch();
        // Exits of ended background tasks are taken out and discarded, so they do not pile up in
        // the set.
        while (ended.try_take()) {
        }
    }
    if (st.dispatch) {
        auto& holds = st.dispatch->owner_holds;
        // An owner hold is kept only while its session still has queued events; erase returns the
        // next iterator.
        for (auto it = holds.begin(); it != holds.end();)
            it = st.queue->has_queued_events(it->first) ? std::next(it) : holds.erase(it);
    }

    LoopArming arming;
    // Every source starts on. The lines below switch some off by source number, matching the
    // argument order in poll_loop_event. Sources 4 and 9 stay on and switch themselves off when
    // their queue is missing.
    arming.enabled.fill(true);
    const bool home = loop_any_agent_home(st);
    // The retry deadline is armed only when an agent is home to take the retried work.
    if (st.pool_ready && home) arming.retry_deadline = st.queue->next_retry_deadline();
    if (st.pool_ready) arming.housekeeping_deadline = st.last_housekeeping + st.housekeeping_period;
    // A wake retry is timed only when work is waiting and the last wake failed.
    if (st.wake_work_waiting && std::holds_alternative<pool_lifecycle::Failed>(st.lifecycle))
        arming.wake_retry_at = std::get<pool_lifecycle::Failed>(st.lifecycle).retry_at;
    if (home && st.dispatch) arming.owner_hold_deadline = earliest_session_deadline(*st.dispatch, kBusyOwnerHoldTimeout);
    // Source 2 is turn results, 3 is turn tasks, 5 is wake results, 7 is the owner-hold deadline,
    // 8 is wake tasks and 10 is relay events.
    arming.enabled[2] = st.pool_ready;
    arming.enabled[3] = st.dispatch && st.dispatch->turn_tasks && !st.dispatch->turn_tasks->empty();
    arming.enabled[5] = st.config.lazy_pool && !st.pool_ready;
    arming.enabled[7] = st.pool_ready;
    arming.enabled[8] = st.wake_tasks && !st.wake_tasks->empty();
    arming.enabled[10] = !st.relay_events_off;
    return arming;
}

asio::awaitable<LoopEvent> poll_loop_event(LoopState& st, const LoopArming& arming) {
    using namespace loop_event;
    pf::Clock& clock = *st.clock;
    const auto& on = arming.enabled;
    // With no pool, the pool sources get null receivers and stay off.
    DispatchState* pool = st.dispatch ? &*st.dispatch : nullptr;
    // The arguments follow the source numbers used by loop_source_of and arming.enabled, with
    // shutdown first and the timers last.
    auto fired = co_await pf::select(
        pf::tagged<Shutdown>(st.shutdown_rx.changed_branch()),
        LoopSupervisionBranch(*st.respawn_rx, clock, arming.retry_deadline, arming.housekeeping_deadline),
        pf::tagged<TurnResult>(LoopQueueBranch<TurnCompletion>(on[2], pool ? &pool->result_receiver : nullptr)),
        pf::tagged<TurnTaskFailed>(LoopFailedTaskBranch(on[3], pool ? pool->turn_tasks.get() : nullptr)),
        pf::tagged<SteerAcked>(LoopOpenQueueBranch<SteerAckReport>(on[4], st.steer_rx ? &*st.steer_rx : nullptr)),
        pf::tagged<WakeResult>(LoopOpenQueueBranch<PoolWakeResult>(on[5], st.wake_rx ? &*st.wake_rx : nullptr)),
        pf::tagged<WakeRetryDue>(pf::DeadlineBranch(clock, arming.wake_retry_at)),
        pf::tagged<OwnerHoldDue>(pf::when(on[7], pf::DeadlineBranch(clock, arming.owner_hold_deadline))),
        pf::tagged<WakeTaskFailed>(LoopFailedTaskBranch(on[8], st.wake_tasks.get())),
        pf::tagged<ControlFrame>(
            LoopQueueBranch<nostr::Event>(on[9], st.observer_control ? &*st.observer_control : nullptr)),
        pf::tagged<RelayEvent>(LoopQueueBranch<RelayEventItem>(on[10], st.relay ? &st.relay->events : nullptr)),
        pf::tagged<InactivityTick>(LoopTimerBranch(st.inactivity_timer)),
        pf::tagged<DrainTick>(LoopTimerBranch(st.drain_timer)),
        pf::tagged<IdleCheckTick>(LoopTimerBranch(st.idle_check_timer)),
        pf::tagged<HeartbeatTick>(LoopTimerBranch(st.heartbeat_timer)),
        pf::tagged<PresenceTick>(LoopTimerBranch(st.presence_timer)),
        pf::tagged<TypingTick>(LoopTimerBranch(st.typing_timer)));
    co_return std::visit(
        [](auto&& v) -> LoopEvent {
            using V = std::decay_t<decltype(v)>;
            // The supervision source yields its own three-way variant, which is unpacked into the
            // matching LoopEvent alternative. Every other source converts directly.
            if constexpr (std::is_same_v<V, LoopSupervisionBranch::value_type>)
                return std::visit([](auto&& part) -> LoopEvent { return std::move(part); }, std::move(v));
            else
                return LoopEvent(std::move(v));
        },
        std::move(fired));
}

void refresh_presence_tick(LoopState& st) {
    if (!st.presence) return;
    // This does nothing when presence is not configured.
    refresh_presence(st.presence_task, st.executor, st.presence->commands, st.presence->identity, *st.clock);
}

void refresh_typing(LoopState& st) {
    if (!st.presence || !st.relay) return;
    for (const auto& [scope, position] : st.typing) {
        const auto& channel = loop_scope_channel(scope);
        auto indicator = build_typing_indicator(st.presence->identity, channel, position.root, position.parent, *st.clock);
        // Scopes with no indicator are skipped.
        if (!indicator) continue;
        auto handed = submit_publish(*st.relay, std::move(*indicator));
        // A failed hand-off is only logged; the typing entry stays and is retried on the next
        // tick.
        if (!handed)
            ZORV_DEBUG(kLoopTarget, "typing indicator dropped for " + channel.to_string() + ": " +
                                        relay_error_display(handed.error()));
    }
}

asio::awaitable<LoopStep> handle_loop_event(LoopState& st, LoopEvent event) {
    using namespace loop_event;
    LoopStep step = LoopStep::Continue;
    // The cases follow the LoopEvent alternative index, not the source number; see loop_source_of.
    switch (event.index()) {
    case 0:
        ZORV_INFO(kLoopTarget, "shutting down");
        step = LoopStep::Stop;
        break;
    case 1:
        // The new agent is given queued work straight away.
        receive_respawn(st, std::move(std::get<Respawned>(event).result));
        dispatch_and_track(st);
        break;
    case 2:
    // Index 2 is the retry deadline and 9 is the owner-hold deadline; both only need a dispatch
    // attempt.
    case 9:
        dispatch_and_track(st);
        break;
    case 4:
        // An empty completion means the result queue closed, which ends the loop.
        if (std::get<TurnResult>(event).completion) {
            step = co_await handle_turn_result(st, std::move(*std::get<TurnResult>(event).completion));
        } else {
            ZORV_INFO(kLoopTarget, "result channel closed — exiting main loop");
            step = LoopStep::Stop;
        }
        break;
    case 5:
        step = co_await handle_turn_task_failure(st, std::get<TurnTaskFailed>(event).exit);
        break;
    case 6:
        handle_steer_ack(st, std::move(std::get<SteerAcked>(event).report));
        break;
    case 7:
        // A dispatch runs only when the wake result made the pool ready.
        if (handle_wake_result(st, std::move(std::get<WakeResult>(event).result))) dispatch_and_track(st);
        break;
    case 10:
        handle_wake_task_failure(st, loop_task_failure_text(std::get<WakeTaskFailed>(event).exit));
        break;
    case 11:
        loop_control_frame(st, std::move(std::get<ControlFrame>(event).frame));
        break;
    case 12:
        step = co_await loop_relay_item(st, std::move(std::get<RelayEvent>(event).item));
        break;
    case 13:
        inactivity_tick(st);
        break;
    case 14:
        co_await drain_idle_slots(st);
        break;
    case 15:
        co_await idle_check_tick(st);
        break;
    case 16:
        if (heartbeat_tick(st)) dispatch_and_track(st);
        break;
    case 17:
        refresh_presence_tick(st);
        break;
    case 18:
        refresh_typing(st);
        break;
    default:  // 3 (housekeeping: the next pass runs it) and 8 (the next pass starts the wake)
        break;
    }
    co_return step;
}

asio::awaitable<void> run_loop_iterations(LoopState& st) {
    for (;;) {
        const LoopArming arming = prepare_loop_iteration(st);
        LoopEvent event = co_await poll_loop_event(st, arming);
        // The order matters: preparation may run housekeeping or start a wake, and it computes the
        // arming that the wait needs. A Stop from any handler ends the loop.
        if (co_await handle_loop_event(st, std::move(event)) == LoopStep::Stop) co_return;
        // The wait favours the sources above the timers: a burst of relay events would hold the
        // presence refresh off for as long as it lasts, and the bot would look gone meanwhile.
        if (st.presence_timer && st.presence_timer->tick_branch().try_take()) refresh_presence_tick(st);
    }
}

}  // namespace zorv::acp
