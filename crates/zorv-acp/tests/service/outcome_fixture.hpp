// The loop's records that settling a turn, supervision and recovery work on, filled by the test: fake
// agents as real child processes, the real event queue, the fake relay's HTTP side for notices, a
// manual clock, and every respawn or retire task in a background set the test drives.
#pragma once

#include "support/relay_support.hpp"
#include "support/process_group.hpp"
#include "support/service_fixture.hpp"

#include <zorv/acp/config/token_refresh.hpp>
#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/queue/event_queue.hpp>
#include <zorv/acp/service/loop_state.hpp>
#include <zorv/acp/service/recovery.hpp>
#include <zorv/acp/service/supervision.hpp>
#include <zorv/acp/service/turn_outcome.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp::testing {

namespace log = platform::log;

inline const SessionScope kOutcomeScope = ConversationScope{kChannel1};
inline const std::string kOutcomeRoot(64, 'a');
inline const std::string kOutcomeParent(64, 'b');

class OutcomeRig : public ::testing::Test {
public:
    // Whole seconds of wall time: backoff jitter is then exactly its lower end unless a test sets it.
    pf::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
    pf::Runtime rt{3};
    ServiceRig rig;
    log::CaptureSink logs{log::Filter::at_most(log::LevelFilter::Debug)};
    Config config = rig.config({"--agents", "2", "--no-presence"});
    DispatchState dispatch = new_dispatch_state(rt.executor(), std::vector<AgentSlot>(2));
    EventQueue queue = new_event_queue(DedupMode::Queue, clock);
    std::vector<AgentCircuit> circuits = std::vector<AgentCircuit>(2);
    std::pair<RespawnChannel::Sender, RespawnChannel::Receiver> respawn = new_respawn_channel(2);
    pf::TaskSet background{rt.executor()};
    std::optional<ObserverFeed> observer = create_observer_feed(clock);
    bool heartbeat_in_flight = true;
    std::set<pf::Uuid> removed;
    std::shared_ptr<SessionLedger> ledger;
    ScopeMap<TypingPosition> typing;
    std::optional<RelayHttpClient> http;

    OutcomeRig() {
        platform::HttpClientOptions o;
        o.connect_timeout = 5s;
        o.request_timeout = 10s;
        const BotCredentials credentials = bot_credentials(config.identity);
        http.emplace(RelayHttpClient{relay_http_base_url(rig.relay->ws_url() + "/"), std::nullopt, credentials.token,
                                     credentials.identity, *platform::HttpClient::create(o),
                                     std::make_shared<RelayKeyCell>(), nullptr, &clock});
    }

    void TearDown() override {
        background.cancel_all();
        run(rt, background.join_all());
        if (dispatch.turn_tasks) run(rt, dispatch.turn_tasks->shutdown());
        while (auto r = respawn.second.try_recv())
            if (r->result) run(rt, kill_agent_process(r->result->process));
        for (auto& slot : dispatch.slots)
            if (slot) run(rt, kill_agent_process(slot->process));
        EXPECT_TRUE(ProcessDriver::all_gone_within(rig.agent_pids())) << "an agent or grandchild outlived the test";
    }

    // One fake agent as the pool holds it, once its grandchild runs.
    PooledAgent agent(std::size_t index) {
        PooledAgent a = rig.pooled_agent(rt.executor(), clock, index);
        a.desired_model = "m-1";
        return a;
    }
    // The process group of the agent started `n`-th (from 0).
    pid_t agent_group(std::size_t n) const {
        return static_cast<pid_t>(rig.agent_records("start").at(n).at("pgid").to_number<std::int64_t>());
    }

    // A kind 9 message of the channel, replying in the thread kOutcomeRoot at kOutcomeParent.
    nostr::Event message(std::string content, const pf::Uuid& channel = kChannel1) {
        return test::make_event(9, 1'700'000'000, {{"h", channel.to_string()}, {"e", kOutcomeRoot, "", "root"},
                                             {"e", kOutcomeParent, "", "reply"}},
                          std::move(content), test::user_key());
    }
    // Queues `n` messages for the scope and takes them as the next batch (the scope is then in flight).
    QueueBatch batch(std::size_t n = 2, const SessionScope& scope = kOutcomeScope) {
        const pf::Uuid channel = std::visit([](const auto& s) { return s.channel_id; }, scope);
        for (std::size_t i = 0; i < n; ++i)
            queue.push_event(QueuedEvent{message("message " + std::to_string(i), channel), "", std::nullopt, scope,
                                         clock.now(), channel});
        auto taken = queue.take_next_batch();
        if (!taken || taken->scope != scope) throw std::runtime_error("not the scope's batch");
        return std::move(*taken);
    }
    // Uses up the scope's retry budget: ten failed attempts, each taken again after its backoff. The
    // batch of the next attempt is returned, in flight.
    QueueBatch exhaust_retries(const SessionScope& scope = kOutcomeScope) {
        QueueBatch b = batch(1, scope);
        for (int i = 0; i < 10; ++i) {
            if (queue.requeue_failed_batch(std::move(b))) throw std::runtime_error("dead-lettered early");
            queue.mark_complete(scope);
            clock.advance(301s);
            auto next = queue.take_next_batch();
            if (!next || next->scope != scope) throw std::runtime_error("not the requeued batch");
            b = std::move(*next);
        }
        return b;
    }

    // The next whole second of wall time: backoff jitter is then its lower end.
    void whole_second_wall() {
        clock.set_wall_now(std::chrono::floor<std::chrono::seconds>(clock.wall_now()) + std::chrono::seconds(1));
    }

    bool settle(TurnCompletion completion) {
        return handle_turn_outcome(dispatch, queue, config, std::move(completion), heartbeat_in_flight, removed,
                                   circuits, respawn.first, background, observer, http, ledger, rt.executor(), clock);
    }
    TurnCompletion completion(PooledAgent a, TurnOutcome outcome, std::optional<QueueBatch> b = std::nullopt,
                              std::optional<SessionScope> scope = kOutcomeScope) {
        TurnOrigin origin = scope ? TurnOrigin::channel(*scope) : TurnOrigin::heartbeat();
        return TurnCompletion{std::move(a), "turn-1", std::move(origin), std::move(b), std::move(outcome)};
    }

    // Kind 9 events posted to the relay's /events, once `n` have arrived.
    std::vector<nostr::Event> notices(std::size_t n) const {
        auto posted = [&] {
            std::vector<nostr::Event> out;
            for (const auto& r : rig.relay->http_requests())
                if (r.target == "/events")
                    if (auto e = nostr::parse_event(r.body)) out.push_back(*e);
            return out;
        };
        eventually([&] { return posted().size() >= n; }, 30s);
        return posted();
    }
    std::vector<ObserverEvent> observed(std::string_view kind) const {
        std::vector<ObserverEvent> out;
        for (auto& e : take_replay_snapshot(*observer))
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    std::vector<log::Record> records(std::string_view message) const {
        std::vector<log::Record> out;
        for (const auto& r : logs.records())
            if (r.message == message) out.push_back(r);
        return out;
    }
    // Moves the clock in small steps until a respawn result arrives.
    std::optional<RespawnResult> next_respawn(pf::Clock::duration step = 100ms) {
        std::optional<RespawnResult> got;
        eventually(
            [&] {
                if (auto r = respawn.second.try_recv()) got.emplace(std::move(*r));
                else if (clock.pending_timers() > 0) clock.advance(step);
                return got.has_value();
            },
            60s);
        return got;
    }
};

}  // namespace zorv::acp::testing
