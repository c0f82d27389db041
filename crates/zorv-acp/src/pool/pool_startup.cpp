/*
 * Starts the pool's agent processes, and restarts, refills or retires single slots.
 * initialize_pool spawns each agent and races its initialize handshake against shutdown and a
 * per-agent deadline. A failed agent becomes an empty slot, and a shutdown kills every started
 * agent and fails the pool. pool_wake_task builds the pool and sends the result to the main loop
 * through the wake channel; if that channel is closed, it tears the pool down itself. The slot
 * helpers kill the old process, report lost sessions, wait when asked, and send the new agent back
 * through the respawn guard.
 */
#include <zorv/acp/pool/pool_startup.hpp>

#include <zorv/acp/acp_client/session_usage.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace pf = platform;
namespace json = platform::json;

namespace {

constexpr std::string_view kLibPoolTarget = "zorv_acp";

// The name as the agent gave it: from `agentInfo`, else from `serverInfo`.
std::string reported_agent_name(const json::value& result) {
    // Any result that lacks an object, a name field or a string name yields "unknown".
    const json::object* obj = result.if_object();
    if (!obj) return "unknown";
    const json::value* info = obj->if_contains("agentInfo");
    if (!info) info = obj->if_contains("serverInfo");
    const json::object* info_obj = info ? info->if_object() : nullptr;
    const json::value* name = info_obj ? info_obj->if_contains("name") : nullptr;
    if (name && name->is_string()) return std::string(name->get_string());
    return "unknown";
}

enum class InitEnd { Initialized, Shutdown, DeadlinePassed };
// The defaults are Shutdown with an agent_exited error, so only the Initialized path carries a
// real handshake result.
struct InitRace {
    InitEnd end = InitEnd::Shutdown;
    AcpResult<json::value> result = std::unexpected(AcpError::agent_exited());
};

// Tags for the three select branches. The branch that fires tells initialize_racing_shutdown how
// the race ended.
struct ShutdownFired {
    bool changed = false;
};
struct InitDeadline {};
struct InitDone {
    pf::JoinHandle<AcpResult<json::value>>::Outcome outcome;
};

// Shutdown first, then the deadline, then the answer: a shutdown that comes with the answer still
// ends the pool.
asio::awaitable<InitRace> initialize_racing_shutdown(AgentProcess& conn, ShutdownSignal::Receiver* shutdown,
                                                     Clock::time_point deadline) {
    // Without a receiver the branch is one that never takes part.
    auto [idle_tx, idle_rx] = ShutdownSignal::make(false);
    ShutdownSignal::Receiver* watched = shutdown ? shutdown : &idle_rx;
    // The handshake is a task of its own so that it can be raced; it is stopped, and awaited, before
    // this returns, so the connection is never used by two at once.
    auto task = pf::spawn(conn.executor, [&conn]() -> asio::awaitable<AcpResult<json::value>> {
        co_return co_await acp_initialize(conn);
    });
    auto ev = co_await pf::select_beside(task, pf::tagged<ShutdownFired>(pf::when(shutdown != nullptr, watched->changed_branch())),
                                               pf::tagged<InitDeadline>(pf::deadline_at(*conn.clock, deadline)),
                                               pf::tagged<InitDone>(task.join_branch()));
    InitRace out;
    if (auto* done = std::get_if<InitDone>(&ev)) {
        out.end = InitEnd::Initialized;
        // If the task ended by throwing, its exception message becomes a protocol error. The race
        // still counts as Initialized, so the caller logs the error and leaves the slot empty.
        if (done->outcome) out.result = std::move(*done->outcome);
        else out.result = std::unexpected(AcpError::protocol(pf::exception_message(done->outcome.error())));
        co_return out;
    }
    out.end = std::holds_alternative<ShutdownFired>(ev) ? InitEnd::Shutdown : InitEnd::DeadlinePassed;
    co_await pf::stop_and_join(task);
    co_return out;
}

// A started agent for slot `index`, with the launch's model and effort.
PooledAgent pooled_agent(AgentProcess conn, std::string name, std::uint32_t protocol_version, const AgentLaunch& launch,
                         std::size_t index) {
    PooledAgent agent(std::move(conn));
    agent.name = std::move(name);
    agent.protocol_version = protocol_version;
    agent.desired_model = launch.model;
    agent.startup_effort = launch.effort_level;
    agent.index = index;
    return agent;
}

// Ready when the wake queue has room or its receiver is gone (a plain room wait never ends then).
class RoomOrClosed {
public:
    using value_type = std::monostate;
    explicit RoomOrClosed(const PoolWakeChannel::Sender& sender) : sender_(&sender), room_(sender.room_branch(1)) {}
    std::optional<std::monostate> try_take() const {
        // Ready at once when the queue is already closed or has free space, without waiting on the
        // room branch.
        if (sender_->is_closed() || sender_->free_slots() > 0) return std::monostate{};
        return std::nullopt;
    }
    void arm(const std::shared_ptr<pf::Waker>& w) { room_.arm(w); }
    void disarm(const std::shared_ptr<pf::Waker>& w) { room_.disarm(w); }

private:
    const PoolWakeChannel::Sender* sender_;
    PoolWakeChannel::Sender::RoomBranch room_;
};

// Passes the pool on as the variant's first alternative. On failure, only the error's message is
// kept, as the second alternative.
std::variant<DispatchState, std::string> wake_outcome(pf::Result<DispatchState> pool) {
    if (pool) return std::variant<DispatchState, std::string>(std::in_place_index<0>, std::move(*pool));
    return std::variant<DispatchState, std::string>(std::in_place_index<1>, std::move(pool.error().message));
}

}  // namespace

asio::awaitable<pf::Result<DispatchState>> initialize_pool(Executor ex, const AgentLaunch& launch,
                                                          std::optional<ShutdownSignal::Receiver> shutdown,
                                                          Clock& clock) {
    // Exactly one slot is appended per agent, in order, and it is empty on any failure. So a
    // slot's position equals its agent index.
    const std::uint32_t count = launch.agents;
    const AgentLaunchSpec each_agent = agent_launch_spec(launch);
    std::vector<AgentSlot> slots;
    slots.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto spawned = spawn_agent_process(ex, each_agent, clock);
        if (!spawned) {
            ZORV_ERROR(kLibPoolTarget, "agent failed to spawn: " + acp_error_display(spawned.error()), {"agent", i});
            slots.emplace_back();
            continue;
        }
        AgentProcess conn = std::move(*spawned);
        conn.observer = launch.observer;
        conn.agent_index = i;

        // If later_by gives no value, the deadline becomes the clock's maximum, so the handshake
        // is never cut short.
        const Clock::time_point deadline = pf::later_by(clock.now(), kAgentInitLimit).value_or(Clock::time_point::max());
        InitRace race = co_await initialize_racing_shutdown(conn, shutdown ? &*shutdown : nullptr, deadline);
        // On shutdown, the agent being initialized and every agent already started are killed, and
        // the whole pool fails.
        if (race.end == InitEnd::Shutdown) {
            co_await kill_agent_process(conn);
            for (auto& slot : slots)
                if (slot) co_await kill_agent_process(slot->process);
            co_return pf::fail("pool initialization cancelled by shutdown");
        }
        if (race.end == InitEnd::DeadlinePassed) {
            ZORV_ERROR(kLibPoolTarget, "agent timed out during init (60s)", {"agent", i});
            co_await kill_agent_process(conn);
            slots.emplace_back();
            continue;
        }
        if (!race.result) {
            ZORV_ERROR(kLibPoolTarget, "agent initialize failed: " + acp_error_display(race.result.error()), {"agent", i});
            co_await kill_agent_process(conn);
            slots.emplace_back();
            continue;
        }
        const json::value& result = *race.result;
        ZORV_INFO(kLibPoolTarget, "agent initialized: " + json::write_compact(result), {"agent", i});
        ZORV_INFO(kLibPoolTarget, "agent initialized", {"agent", i}, {"name", reported_agent_name(result)},
                  {"steering_supported", conn.steering_supported});
        json::object payload;
        payload["agentIndex"] = i;
        payload["initializeResult"] = result;
        emit_slot_observer_event(conn, "agent_initialized", std::move(payload));
        slots.emplace_back(
            pooled_agent(std::move(conn), agent_info_name(result), agent_protocol_version_of(result), launch, i));
    }

    // Counts the filled slots. Zero fails the pool; fewer than requested only logs a warning.
    // Example: 3 requested and 2 started gives the warning "started 2/3" and a pool that keeps its
    // empty slot.
    std::uint32_t started = 0;
    for (const auto& slot : slots)
        if (slot) ++started;
    if (started == 0) co_return pf::fail(fmt::format("all {} agents failed to start — cannot continue", count));
    if (started < count)
        ZORV_WARN(kLibPoolTarget, fmt::format("started {}/{} agents — continuing with reduced pool", started, count));
    ZORV_INFO(kLibPoolTarget, fmt::format("agent_pool_ready agents={}", started));
    co_return new_dispatch_state(ex, std::move(slots));
}

asio::awaitable<void> pool_wake_task(Executor ex, AgentLaunch launch, ShutdownSignal::Receiver shutdown,
                                     PoolWakeChannel::Sender wake, std::uint32_t attempt, Clock& clock) {
    auto pool = co_await initialize_pool(ex, launch, std::move(shutdown), clock);
    PoolWakeResult result{attempt, wake_outcome(std::move(pool))};

    // Each loop tries to send. A full queue waits until there is room or the receiver is gone,
    // then tries again. A successful send returns; only a closed channel leaves the loop.
    for (;;) {
        auto sent = wake.try_send(std::move(result));
        if (sent) co_return;
        if (sent.error() == pf::TrySendError::Closed) break;
        co_await pf::select(RoomOrClosed(wake));
    }
    // The main loop has gone: nobody else will ever end these agents.
    if (auto* state = std::get_if<DispatchState>(&result.outcome)) co_await tear_down_dispatch_state(*state);
}

// Turn tasks are cancelled and joined first, so none is still running when the agents are killed.
// Then agents waiting in the result queue are killed, and then each agent still in a slot. Each
// slot is emptied as it goes.
asio::awaitable<void> tear_down_dispatch_state(DispatchState& state) {
    if (state.turn_tasks) {
        platform::TaskSet& tasks = *state.turn_tasks;
        tasks.cancel_all();
        for (;;) {
            // join_next gives nullopt once no task is left, which ends the wait.
            std::optional<platform::TaskExit> ended = co_await tasks.join_next();
            if (!ended) break;
        }
    }
    while (auto done = state.result_receiver.try_recv()) co_await kill_agent_process(done->agent.process);
    for (auto& slot : state.slots) {
        std::optional<PooledAgent> agent = std::exchange(slot, std::nullopt);
        if (agent) co_await kill_agent_process(agent->process);
    }
}

asio::awaitable<pf::Result<PooledAgent>> start_slot_agent(Executor ex, const AgentLaunch& launch, std::size_t slot,
                                                          Clock& clock) {
    auto started = co_await spawn_and_initialize_agent(ex, agent_launch_spec(launch), slot, launch.observer, clock);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return pooled_agent(std::move(started->connection), std::move(started->agent_name),
                           started->agent_protocol_version, launch, slot);
}

namespace {

asio::awaitable<void> kill_and_drop(PooledAgent agent) {
    co_await kill_agent_process(agent.process);
}

// The start result, success or error, goes back through the guard for respawn.slot().
asio::awaitable<void> start_and_hand_back(Executor ex, const AgentLaunch& launch, RespawnResultGuard respawn,
                                          Clock& clock) {
    auto started = co_await start_slot_agent(ex, launch, respawn.slot(), clock);
    send_respawn_result(std::move(respawn), std::move(started));
}

}  // namespace

asio::awaitable<void> refill_slot(Executor ex, AgentLaunch launch, RespawnResultGuard respawn, Clock& clock) {
    co_await start_and_hand_back(ex, launch, std::move(respawn), clock);
}

// Kills the old agent before reporting its lost sessions. It then waits for the delay (no wait
// when the delay is zero or negative) before starting the replacement.
asio::awaitable<void> reinitialize_slot(Executor ex, PooledAgent agent, std::vector<LostSession> lost,
                                        std::shared_ptr<SessionLedger> ledger, Duration delay, AgentLaunch launch,
                                        RespawnResultGuard respawn, Clock& clock) {
    co_await kill_and_drop(std::move(agent));
    report_lost_sessions(lost, ledger);
    if (delay > Duration::zero()) co_await pf::sleep_for(clock, delay);
    co_await start_and_hand_back(ex, launch, std::move(respawn), clock);
}

asio::awaitable<void> retire_slot_agent(PooledAgent agent, std::vector<LostSession> lost,
                                        std::shared_ptr<SessionLedger> ledger) {
    co_await kill_and_drop(std::move(agent));
    report_lost_sessions(lost, ledger);
}

// There is no agent to kill here. Unlike reinitialize_slot, this waits for the delay before it
// reports the lost sessions.
asio::awaitable<void> respawn_after_panic(Executor ex, std::vector<LostSession> lost,
                                          std::shared_ptr<SessionLedger> ledger, Duration delay, AgentLaunch launch,
                                          RespawnResultGuard respawn, Clock& clock) {
    if (delay > Duration::zero()) co_await pf::sleep_for(clock, delay);
    report_lost_sessions(lost, ledger);
    co_await start_and_hand_back(ex, launch, std::move(respawn), clock);
}

}  // namespace zorv::acp
