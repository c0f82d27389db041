// The idle-time pieces of the main loop played on a record the test fills: fake agents as real
// children in the pool's slots (on a manual clock), the event queue, a runtime, an observer feed and
// a log capture. The test stands in for the loop: it calls the handlers, reads turn results off the
// pool's queue and puts agents back. After each test no agent or grandchild is left.
#pragma once

#include "support/service_fixture.hpp"

#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/queue/event_queue.hpp>
#include <zorv/acp/queue/steering.hpp>
#include <zorv/acp/service/idle_check.hpp>
#include <zorv/acp/service/idle_drain.hpp>
#include <zorv/acp/service/recovery_wake.hpp>
#include <zorv/acp/turn/turn_liveness.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <thread>

namespace zorv::acp::idle_test {

using namespace acp::testing;
using namespace std::chrono_literals;
namespace log = platform::log;

inline constexpr std::string_view kIdleTarget = "zorv_acp";
inline const SessionScope kScopeA = ConversationScope{kChannel1};
inline const SessionScope kScopeB = ConversationScope{kChannel2};

// A kind 9 event for the queue; its id is `n` in hex.
inline QueuedEvent queued_event(std::uint64_t n, const SessionScope& scope, platform::Clock& clock) {
    nostr::Event e;
    e.id = *nostr::EventId::from_hex(std::string(48, '0') + fmt::format("{:016x}", n));
    e.created_at = 1'700'000'000;
    e.kind = 9;
    const platform::Uuid channel = std::visit([](const auto& s) { return s.channel_id; }, scope);
    return QueuedEvent{e, "mention", std::nullopt, scope, clock.now(), channel};
}

class IdleRig : public ::testing::Test {
protected:
    platform::ManualClock clock{platform::ManualClock::kDefaultWallStart};
    platform::Runtime rt{2};
    ServiceRig rig;
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    std::unique_ptr<LoopState> st;

    void TearDown() override {
        if (st && st->dispatch) rt.block_on(reap_pool_agents(*st->dispatch));
        st.reset();
        EXPECT_TRUE(zorv::testing::ProcessDriver::all_gone_within(rig.agent_pids())) << "an agent or grandchild was left";
    }

    void scenario(std::string_view text) {
        rig.dir.file("scenario.json", text);
        grandchildren_ = text.find("grandchild") != std::string_view::npos;
    }

    PooledAgent agent(std::size_t index) { return rig.pooled_agent(rt.executor(), clock, index, grandchildren_); }

    // The loop's record over these slots, with a queue, a runtime and an observer feed.
    LoopState& state(std::vector<AgentSlot> slots, std::vector<std::string> extra = {}) {
        auto [tx, rx] = ShutdownSignal::make(false);
        auto [started_tx, started_rx] = LoopStarted::make();
        extra.push_back("--no-presence");
        Config config = rig.config(std::move(extra));
        config.agents = static_cast<std::uint32_t>(std::max<std::size_t>(slots.size(), 1));
        st = std::make_unique<LoopState>(rt.executor(), clock, std::move(config), rx, tx, std::move(started_tx));
        st->dispatch.emplace(new_dispatch_state(rt.executor(), std::move(slots)));
        st->pool_ready = true;
        st->queue.emplace(DedupMode::Queue, clock);
        auto runtime = std::make_shared<HarnessRuntime>();
        runtime->cwd = rig.dir.path().string();
        runtime->agent_program = "fake_acp_agent";
        st->runtime = runtime;
        st->observer.emplace(create_observer_feed(clock));
        st->agent_pubkey_hex = std::string(64, 'b');
        st->idle_pool_sleep = std::chrono::seconds(st->config.lazy_pool ? st->config.idle_pool_sleep : 0);
        st->last_activity = clock.now();
        st->circuits.resize(st->dispatch->slots.size());
        st->wake_tasks = std::make_unique<platform::TaskSet>(rt.executor());
        auto [wake_tx, wake_rx] = PoolWakeChannel::bounded(1);
        st->wake_tx.emplace(std::move(wake_tx));
        st->wake_rx.emplace(std::move(wake_rx));
        return *st;
    }

    // Gives the scope a session on the slot's agent, as a dispatch there would have.
    void hold_session(const SessionScope& scope, std::size_t slot, std::string session_id) {
        DispatchState& pool = *st->dispatch;
        const std::uint64_t generation = assign_session_generation(pool, scope, slot);
        auto& tables = pool.slots[slot]->session_tables;
        tables.scope_sessions[scope] = std::move(session_id);
        tables.session_generations[scope] = generation;
    }

    // The next turn result off the pool's queue.
    TurnCompletion next_result() {
        std::optional<TurnCompletion> got;
        if (!eventually([&] { return (got = st->dispatch->result_receiver.try_recv()).has_value(); }, 60s))
            throw std::runtime_error("no turn result");
        return std::move(*got);
    }
    // What the outcome handling does with an agent that comes home: it leaves the in-flight map and
    // the queue's in-flight marks and takes its slot again.
    void home(TurnCompletion done) {
        DispatchState& pool = *st->dispatch;
        std::erase_if(pool.in_flight_turns, [&](const auto& kv) { return kv.second.turn_id == done.turn_id; });
        if (done.origin.scope) st->queue->mark_complete(*done.origin.scope);
        if (done.origin.is_heartbeat()) st->heartbeat_in_flight = false;
        const std::size_t slot = done.agent.index;
        pool.slots[slot].emplace(std::move(done.agent));
        eventually([&] { return pool.turn_tasks->empty(); }, 30s);
    }

    // The lifecycle texts recorded so far.
    std::vector<std::string> lifecycle_records() const {
        std::vector<std::string> out;
        for (const auto& e : take_replay_snapshot(*st->observer))
            if (e.kind == "managed_agent_runtime_lifecycle") out.emplace_back(e.payload.at("lifecycle").as_string());
        return out;
    }
    std::optional<std::string> last_lifecycle_error() const {
        std::optional<std::string> out;
        for (const auto& e : take_replay_snapshot(*st->observer))
            if (e.kind == "managed_agent_runtime_lifecycle") {
                const auto& error = e.payload.at("error");
                out = error.is_string() ? std::optional<std::string>(std::string(error.as_string())) : std::nullopt;
            }
        return out;
    }
    bool grandchildren_ = true;  // the service rig's own scenario starts one

    std::size_t count(std::string_view message) const { return logs.find(std::string(kIdleTarget), message).size(); }
};

}  // namespace zorv::acp::idle_test
