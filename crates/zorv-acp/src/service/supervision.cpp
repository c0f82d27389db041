// The per-slot circuit breaker, the start of respawn tasks and the loop's side of their results.
#include <zorv/acp/service/supervision.hpp>

#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/pool/runtime.hpp>

#include <zorv/platform/log.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorv::acp {

namespace asio = boost::asio;

namespace {

// Log target shared by every record this file writes.
constexpr std::string_view kSupervisionTarget = "zorv_acp";

// Truncates toward zero to whole milliseconds for the log field, so 1.9 ms logs as 1.
std::uint64_t supervision_millis(platform::Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Half-open: two fresh entries, so one more failure within the window opens the circuit again.
void supervision_half_open(AgentCircuit& circuit, platform::Clock::time_point now) {
    circuit.failures = {now, now};
    circuit.open_until.reset();
}

// The base is 2^(failures-1) seconds, with the exponent capped at 5 and the base capped at 30 s.
// It is scaled by a jitter factor between 0.8 and 1.2, taken from the sub-second part of the wall
// clock. Zero failures counts as one. Trace: failures 2 and a wall clock 0.25 s past a whole
// second give base 2, factor 0.8 + 0.4·0.25 = 0.9, so the delay is 1.8 s.
platform::Clock::duration supervision_backoff(std::size_t failures, platform::Clock& clock) {
    const int exponent = static_cast<int>(std::min<std::size_t>(failures > 0 ? failures - 1 : 0, 5));
    const double base = std::min(std::pow(2.0, exponent), 30.0);
    const auto since_epoch = clock.wall_now().time_since_epoch();
    double fraction = 0.0;
    // A wall clock before the epoch leaves the fraction at zero, which gives the lowest factor of
    // 0.8.
    if (since_epoch.count() >= 0) {
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
        fraction = static_cast<double>(nanos) / 1e9;
    }
    const double secs = base * (0.8 + 0.4 * fraction);
    return std::chrono::duration_cast<platform::Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9))));
}

// Each task runs on its own strand; the bodies are handed the strand they run on. Every argument is
// in the coroutine's frame from the call on, so an abort before the first step still releases the
// guard.
asio::awaitable<void> supervision_respawn_after_outcome(PooledAgent agent, LostSessionReport report, Duration delay,
                                                        AgentLaunch launch, RespawnResultGuard guard,
                                                        platform::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    co_await reinitialize_slot(ex, std::move(agent), std::move(report.sessions), std::move(report.ledger), delay,
                               std::move(launch), std::move(guard), clock);
}

// There is no agent to reuse here, so only the lost sessions, the ledger and the delay travel into
// respawn_after_panic.
asio::awaitable<void> supervision_respawn_after_panic(LostSessionReport report, Duration delay, AgentLaunch launch,
                                                      RespawnResultGuard guard, platform::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    co_await respawn_after_panic(ex, std::move(report.sessions), std::move(report.ledger), delay, std::move(launch),
                                 std::move(guard), clock);
}

// A refill passes no delay and no lost sessions.
asio::awaitable<void> supervision_refill(AgentLaunch launch, RespawnResultGuard guard, platform::Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    co_await refill_slot(ex, std::move(launch), std::move(guard), clock);
}

}  // namespace

// While open_until lies ahead the answer is Open. Once it passes, the circuit half-opens and lets
// one probe through. Otherwise the failure is recorded and entries at least kCircuitFailureWindow
// old are dropped. A third failure still in the window opens the circuit, while one or two give a
// jittered backoff.
RespawnDecision record_agent_failure(AgentCircuit& circuit, platform::Clock& clock) {
    const auto now = clock.now();
    if (circuit.open_until) {
        if (now < *circuit.open_until) return respawn_decision::Open{};
        supervision_half_open(circuit, now);
        return respawn_decision::HalfOpen{};
    }
    circuit.failures.push_back(now);
    std::erase_if(circuit.failures, [&](platform::Clock::time_point at) {
        // A timestamp later than now, from a clock that stepped back, counts as age zero and is
        // kept.
        const auto age = now > at ? now - at : platform::Clock::duration::zero();
        return age >= kCircuitFailureWindow;
    });
    // Trace: failures at t0, t0+10 s and t0+20 s, all within the window, give size 3, and the
    // circuit opens until t0+20 s + kCircuitOpenFor. Because this branch returns first, the
    // backoff below only ever sees one or two failures, so the delay is about 1 s or 2 s.
    if (circuit.failures.size() > 2) {
        circuit.open_until = now + kCircuitOpenFor;
        return respawn_decision::Open{};
    }
    return respawn_decision::Backoff{supervision_backoff(circuit.failures.size(), clock)};
}

// Returns whether a replacement was started. With the circuit open, the agent is retired in the
// background with its lost sessions and false is returned, so the slot gets no respawn. Otherwise
// a respawn task starts with the backoff delay, or with zero delay for a half-open probe.
bool replace_agent(PooledAgent agent, const Config& config, AgentCircuit& circuit,
                   const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                   std::optional<ObserverFeed> observer, LostSessionReport report, platform::Clock& clock) {
    const std::size_t slot = agent.index;
    const RespawnDecision decision = record_agent_failure(circuit, clock);
    Duration delay = Duration::zero();
    if (const auto* backoff = std::get_if<respawn_decision::Backoff>(&decision)) {
        delay = backoff->delay;
        ZORV_INFO(kSupervisionTarget, "respawn backoff", {"agent", slot}, {"delay_ms", supervision_millis(delay)});
    } else if (std::holds_alternative<respawn_decision::HalfOpen>(decision)) {
        ZORV_INFO(kSupervisionTarget, "circuit half-open — probe respawn", {"agent", slot});
    } else {
        ZORV_ERROR(kSupervisionTarget, "circuit open — not respawning", {"agent", slot});
        background.spawn(retire_slot_agent(std::move(agent), std::move(report.sessions), std::move(report.ledger)));
        return false;
    }
    // Set before spawning so refill_empty_slots skips this slot while the task runs;
    // receive_respawn_result clears it.
    circuit.respawn_pending = true;
    AgentLaunch launch = build_agent_launch(config, std::move(observer));
    // The guard carries the slot, so the task's result reaches receive_respawn_result through
    // respawn_tx.
    RespawnResultGuard guard(respawn_tx, slot);
    background.spawn(supervision_respawn_after_outcome(std::move(agent), std::move(report), delay, std::move(launch),
                                                       std::move(guard), clock));
    return true;
}

// Unlike replace_agent, this neither consults nor records the circuit's failures; it only marks
// the respawn pending and uses the delay the caller chose.
void start_respawn_after_panic(std::size_t slot, const Config& config, AgentCircuit& circuit,
                               const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                               std::optional<ObserverFeed> observer, LostSessionReport report,
                               platform::Clock::duration delay, platform::Clock& clock) {
    circuit.respawn_pending = true;
    AgentLaunch launch = build_agent_launch(config, std::move(observer));
    RespawnResultGuard guard(respawn_tx, slot);
    background.spawn(
        supervision_respawn_after_panic(std::move(report), delay, std::move(launch), std::move(guard), clock));
}

// Any result clears respawn_pending for a slot that has a circuit. A slot index past circuits
// still gets a successful agent returned to dispatch.
void receive_respawn_result(DispatchState& dispatch, std::vector<AgentCircuit>& circuits, const Config& config,
                            RespawnResult result, platform::Clock& clock) {
    const std::size_t slot = result.slot;
    AgentCircuit* circuit = slot < circuits.size() ? &circuits[slot] : nullptr;
    if (circuit) circuit->respawn_pending = false;
    if (result.result) {
        PooledAgent agent = std::move(*result.result);
        // The new agent starts with empty tracking tables and takes its model and effort from the
        // current config, not from the agent it replaces.
        agent.session_tables = new_tracking_maps();
        agent.desired_model = config.model;
        agent.startup_effort = config.effort_level;
        return_agent(dispatch, std::move(agent));
        ZORV_INFO(kSupervisionTarget, "respawn complete", {"agent", slot});
        return;
    }
    // A failed respawn reopens the circuit for a full kCircuitOpenFor from now and leaves the
    // failure list alone, so the next attempt has to go through the half-open path.
    if (circuit) circuit->open_until = clock.now() + kCircuitOpenFor;
    ZORV_WARN(kSupervisionTarget, fmt::format("respawn failed: {} — circuit re-opened", result.result.error().message),
              {"agent", slot});
}

// Walks every slot that has a circuit and starts a refill for each one that is empty, not out on a
// turn, and has no pending respawn. An open circuit holds the slot until open_until passes; then
// the slot is half-opened and refilled as a probe. A slot index past dispatch.slots counts as
// empty.
void refill_empty_slots(const DispatchState& dispatch, std::vector<AgentCircuit>& circuits, const Config& config,
                        const RespawnChannel::Sender& respawn_tx, platform::TaskSet& background,
                        const std::optional<ObserverFeed>& observer, platform::Clock& clock) {
    const auto now = clock.now();
    for (std::size_t i = 0; i < circuits.size(); ++i) {
        AgentCircuit& circuit = circuits[i];
        if (i < dispatch.slots.size() && dispatch.slots[i]) continue;
        // An agent out on a turn leaves its entry in dispatch.slots empty but still exists, so
        // refilling that slot would give it a second agent.
        const bool out_on_turn = std::ranges::any_of(dispatch.in_flight_turns,
                                                     [&](const auto& entry) { return entry.second.slot == i; });
        if (out_on_turn || circuit.respawn_pending) continue;
        if (circuit.open_until) {
            if (now < *circuit.open_until) continue;
            supervision_half_open(circuit, now);
        }
        circuit.respawn_pending = true;
        ZORV_INFO(kSupervisionTarget, "slot refill: spawning background respawn", {"agent", i});
        background.spawn(supervision_refill(build_agent_launch(config, observer), RespawnResultGuard(respawn_tx, i), clock));
    }
}

}  // namespace zorv::acp
