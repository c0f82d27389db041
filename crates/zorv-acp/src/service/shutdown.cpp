// The orderly stop of the service: every wait bounded, agents killed one after another, nothing of
// it able to fail the stop.
#include <zorv/acp/service/service.hpp>

#include <zorv/acp/relay/relay_outgoing.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

namespace zorv::acp {

namespace pf = platform;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "zorv_acp";

// These are the tag types for the three branches of the select in wait_for_turns, so each event
// can be told apart by its type rather than by its index.
struct TaskEnded {
    pf::TaskExit exit;
};
struct Completed {
    std::optional<TurnCompletion> completion;
};
struct GraceOver {};

// The deadline is kStopGrace after now. Each call makes a fresh deadline, so the wake drain and
// the turn wait can each use up a whole grace period. wait_for_turns treats an empty optional as
// no deadline.
std::optional<pf::Clock::time_point> grace_deadline(pf::Clock& clock) { return pf::later_by(clock.now(), kStopGrace); }

// Waits until the set holds no running task, or the deadline passes (false).
asio::awaitable<bool> drain_within(pf::TaskSet& tasks, pf::Clock& clock, std::optional<pf::Clock::time_point> deadline) {
    while (!tasks.empty()) {
        // Branch 0 is a task ending and branch 1 is the deadline. A finished task only sends the
        // loop back to test whether the set is empty, and its exit status is not read.
        auto ev = co_await pf::select(tasks.next_branch(), pf::DeadlineBranch(clock, deadline));
        if (ev.index() == 1) co_return false;
    }
    co_return true;
}

// The grace wait of the turns in flight: agents that come back are killed; false when the deadline
// passed first (a kill under way included).
asio::awaitable<bool> wait_for_turns(LoopState& st, DispatchState& pool) {
    pf::Clock& clock = *st.clock;
    const auto deadline = grace_deadline(clock);
    // The loop runs only while a turn task set exists and still holds tasks. A completion that
    // arrives after the last task ends stays in the receiver, and shut_down_service reaps it
    // later.
    while (pool.turn_tasks && !pool.turn_tasks->empty()) {
        auto ev = co_await pf::select(pf::tagged<TaskEnded>(pool.turn_tasks->next_branch()),
                                      pf::tagged<Completed>(pool.result_receiver.recv_branch()),
                                      pf::tagged<GraceOver>(pf::DeadlineBranch(clock, deadline)));
        if (std::holds_alternative<GraceOver>(ev)) co_return false;
        if (auto* ended = std::get_if<TaskEnded>(&ev)) {
            if (!ended->exit.ok())
                ZORV_WARN(kTarget, "task error during shutdown: " + pf::exception_message(ended->exit.error));
            continue;
        }
        auto& completion = std::get<Completed>(ev).completion;
        // An empty completion carries no agent to kill, so the wait just goes on.
        if (!completion) continue;
        const auto index = completion->agent.index;
        // The kill gets only the time left to the shared deadline. For example, with 2 s of grace
        // left the kill is cut off after 2 s. With no deadline it gets the largest duration.
        const auto left = deadline ? *deadline - clock.now() : pf::Clock::duration::max();
        auto killed = co_await pf::with_timeout(clock, left, st.kill_agent(completion->agent.process));
        // A kill cut off by the deadline is not resumed: the agent goes with its completion.
        if (!killed) co_return false;
        ZORV_DEBUG(kTarget, "reaped checked-out agent on shutdown", {"agent", index});
    }
    co_return true;
}

asio::awaitable<void> publish_offline(LoopState& st) {
    const std::string offline = "offline";
    // The outer optional is empty when the offline publish hits kOfflinePresenceLimit. The inner
    // Result carries the relay's own error.
    auto published = co_await pf::with_timeout(
        *st.clock, kOfflinePresenceLimit,
        set_presence_status(st.presence->commands, st.presence->identity, offline, *st.clock));
    if (!published) ZORV_WARN(kTarget, "offline presence timed out");
    else if (!*published) ZORV_WARN(kTarget, "failed to set offline presence: " + relay_error_display(published->error()));
    else ZORV_INFO(kTarget, "presence set to offline");
}

}  // namespace

asio::awaitable<void> reap_pool_agents(DispatchState& pool) { co_await tear_down_dispatch_state(pool); }

asio::awaitable<void> shut_down_service(LoopState& st) {
    pf::Clock& clock = *st.clock;
    // Shutdown is announced before any waiting. Each bounded wait after this starts its own grace
    // deadline.
    st.shutdown_tx.send(true);

    // The wake tasks are shut down only when they fail to drain within the grace period. If no
    // wake task set exists, this step is skipped.
    if (st.wake_tasks && !co_await drain_within(*st.wake_tasks, clock, grace_deadline(clock))) {
        ZORV_WARN(kTarget, "wake task did not drain within grace period — aborting");
        co_await st.wake_tasks->shutdown();
    }
    // Finished pool wakes may still sit in the channel, and any that carries a whole DispatchState
    // has all its agents torn down here.
    if (st.wake_rx)
        while (auto woken = st.wake_rx->try_recv())
            if (auto* pool = std::get_if<DispatchState>(&woken->outcome)) co_await reap_pool_agents(*pool);

    ZORV_INFO(kTarget, "shutdown: waiting for in-flight prompts");
    if (st.dispatch) {
        DispatchState& pool = *st.dispatch;
        // If the grace runs out, the remaining turn tasks are aborted rather than awaited further.
        if (!co_await wait_for_turns(st, pool)) {
            ZORV_WARN(kTarget, "grace period expired, aborting remaining tasks");
            if (pool.turn_tasks) co_await pool.turn_tasks->shutdown();
        }
        // After the turn tasks end or are aborted, any completion still queued names a checked-out
        // agent. Each such agent is killed with no time limit.
        while (auto late = pool.result_receiver.try_recv()) {
            const auto index = late->agent.index;
            co_await kill_agent_process(late->agent.process);
            ZORV_DEBUG(kTarget, "reaped late-arriving agent on shutdown", {"agent", index});
        }
        // std::exchange empties each slot as it is taken, so no slot keeps naming an agent that is
        // being killed.
        for (auto& slot : pool.slots) {
            std::optional<PooledAgent> agent = std::exchange(slot, std::nullopt);
            if (!agent) continue;
            const auto index = agent->index;
            co_await kill_agent_process(agent->process);
            ZORV_DEBUG(kTarget, "reaped idle agent on shutdown", {"agent", index});
        }
        // Dropping the dispatch state after the reaps leaves the pool empty for the later steps.
        st.dispatch.reset();
    }

    // Background tasks are stopped before the respawn channel is drained. Only respawn results
    // that carry a process lead to a kill.
    if (st.background) co_await st.background->shutdown();
    if (st.respawn_rx)
        while (auto respawned = st.respawn_rx->try_recv()) {
            if (!respawned->result) continue;
            co_await kill_agent_process(respawned->result->process);
            ZORV_DEBUG(kTarget, "reaped respawned agent on shutdown", {"agent", respawned->slot});
        }

    // The periodic presence task is cancelled before the offline status is published.
    if (st.presence_task) {
        st.presence_task->cancel();
        st.presence_task.reset();
    }
    // The offline status is published only when presence is enabled in config and a presence
    // context was made at start-up. It is sent through the relay's command sender, so it must come
    // before the relay is shut down.
    if (st.config.presence && st.presence) co_await publish_offline(st);
    if (st.observer_publisher) {
        st.observer_publisher->cancel();
        st.observer_publisher.reset();
    }
    if (st.relay) {
        // The handle is moved out and the optional emptied before awaiting, so st.relay is already
        // empty while the relay shuts down.
        RelayHandle relay = std::move(*st.relay);
        st.relay.reset();
        co_await shutdown_relay(std::move(relay));
    }
    ZORV_INFO(kTarget, "zorv-acp stopped");
    // The token refresher ends by itself, or with the runtime.
    st.token_refresh.reset();
}

}  // namespace zorv::acp
