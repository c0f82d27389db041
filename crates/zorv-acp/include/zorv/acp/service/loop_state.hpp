// The record `run_relay_event_loop` owns for the life of the service: its inputs, everything its
// start-up builds, the pool with its dispatch bookkeeping, the relay side, the event queue, the
// sources it waits on and the bookkeeping of their handlers; and the small constructors of what the
// loop builds for itself. Only the loop's task touches it; no lock.
#pragma once

#include <zorv/acp/acp_client/git_env.hpp>
#include <zorv/acp/acp_client/observer.hpp>
#include <zorv/acp/config/config.hpp>
#include <zorv/acp/pool/dispatch_state.hpp>
#include <zorv/acp/pool/pool_startup.hpp>
#include <zorv/acp/pool/respawn_queue.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/presence/owner_control.hpp>
#include <zorv/acp/admission/admit.hpp>
#include <zorv/acp/queue/dispatch.hpp>
#include <zorv/acp/queue/event_queue.hpp>
#include <zorv/acp/queue/steering.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/relay/relay_identity.hpp>
#include <zorv/acp/rules/channel_plan.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>
#include <zorv/acp/service/service_hooks.hpp>

#include <zorv/core/sign.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/channel.hpp>
#include <zorv/platform/clock.hpp>
#include <zorv/platform/nostr.hpp>

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zorv::acp {

// Fired by the loop once its start-up is past; the bridge keeps the receiver.
using LoopStarted = platform::OneShot<std::monostate>;

// The per-slot circuit breaker of agent supervision; closed: no failures, not open, no respawn.
struct AgentCircuit {
    std::vector<platform::Clock::time_point> failures;  // at most three
    std::optional<platform::Clock::time_point> open_until;
    bool respawn_pending = false;
};

// The lazy pool's wake lifecycle.
namespace pool_lifecycle {
struct Lazy {};
struct Waking {
    std::uint32_t attempt = 0;
};
struct Ready {
    std::shared_ptr<DispatchState> pool;
};
struct Failed {
    std::string error;
    platform::Clock::time_point retry_at{};
    std::uint32_t attempt = 0;
};
}  // namespace pool_lifecycle
using PoolLifecycle =
    std::variant<pool_lifecycle::Lazy, pool_lifecycle::Waking, pool_lifecycle::Ready, pool_lifecycle::Failed>;

// The idle check of a lazy pool: which scopes the open cycle asked.
struct IdleCheckCycle {
    enum class Status { None, Open, BusySeen };
    Status status = Status::None;
    ScopeSet scopes;
};

// Membership notifications: the ids seen (the current set and the previous one), the newest
// notification applied per channel, and the channels the bot was removed from.
struct MembershipBookkeeping {
    std::unordered_set<std::string> current_ids;
    std::unordered_set<std::string> previous_ids;
    std::map<platform::Uuid, std::int64_t> newest;
    std::set<platform::Uuid> removed_channels;
};

// Where a typing indicator points: the thread root and the replied-to event.
struct TypingPosition {
    std::optional<std::string> root;
    std::optional<std::string> parent;
};

// What presence is published with: a relay command sender, the token (token mode) and the identity.
struct PresenceContext {
    RelayCommandSender commands;
    std::optional<TokenCellPair> token;
    core::SigningIdentity identity;
};

// The owner-control intake of a control frame: the bot's keys, the frame, the pool, the queue, the
// runtime, the observer feed, the owner's key text and a relay command sender.
using ControlIntake = std::function<void(const platform::nostr::SecretKey&, platform::nostr::Event, DispatchState&,
                                         EventQueue&, std::shared_ptr<const HarnessRuntime>,
                                         const std::optional<ObserverFeed>&, const std::string&, RelayCommandSender)>;

struct LoopState {
    LoopState(platform::Executor ex, platform::Clock& clock, Config config, ShutdownSignal::Receiver shutdown_rx,
              ShutdownSignal::Sender shutdown_tx, LoopStarted::Sender started);

    platform::Executor executor;
    platform::Clock* clock;

    // Inputs. `config` is the prepared configuration once the Git environment is attached.
    Config config;
    ShutdownSignal::Receiver shutdown_rx;
    ShutdownSignal::Sender shutdown_tx;
    std::optional<LoopStarted::Sender> started;

    // Start-up, first part.
    std::optional<GitSetup> git;  // its helper folder goes with it
    std::optional<ObserverFeed> observer;
    std::optional<DispatchState> dispatch;
    bool pool_ready = false;
    PoolLifecycle lifecycle = pool_lifecycle::Lazy{};
    std::uint64_t startup_watermark = 0;
    std::string agent_pubkey_hex;
    std::optional<platform::nostr::Tag> owner_attestation;

    // Start-up, second part.
    std::optional<RelayHandle> relay;
    std::optional<platform::JoinHandle<void>> token_refresh;
    std::optional<RelayHttpClient> relay_http;
    std::optional<RelayIdentity> relay_identity;
    std::optional<PresenceContext> presence;
    std::unique_ptr<AuthorGateState> author_gate;
    std::optional<platform::nostr::SecretKey> bot_keys;
    std::optional<ObserverPublisherSetup> observer_setup;
    std::optional<platform::JoinHandle<void>> observer_publisher;
    std::optional<platform::Channel<platform::nostr::Event>::Receiver> observer_control;
    DiscoveredChannels channels;
    std::vector<SubscriptionRule> rules;
    ChannelPlan plan;
    std::set<platform::Uuid> subscribed;
    std::string start_nonce;
    std::optional<EventQueue> queue;
    std::optional<platform::JoinHandle<void>> presence_task;
    std::shared_ptr<HarnessRuntime> runtime;

    // The sources of the loop and their bookkeeping.
    std::optional<platform::Interval> heartbeat_timer;
    bool heartbeat_in_flight = false;
    std::optional<platform::Interval> presence_timer;
    std::optional<platform::Interval> typing_timer;
    ScopeMap<TypingPosition> typing;
    platform::Clock::duration inactivity_bound{};
    platform::Clock::time_point last_activity{};
    std::optional<platform::Interval> inactivity_timer;
    platform::Clock::duration idle_pool_sleep{};
    std::optional<platform::Interval> drain_timer;
    ScopeSet idle_check_candidates;
    IdleCheckCycle idle_cycle;
    std::optional<platform::Interval> idle_check_timer;
    platform::Clock::duration housekeeping_period = std::chrono::seconds(30);
    platform::Clock::time_point last_housekeeping{};
    std::optional<RespawnChannel::Sender> respawn_tx;
    std::optional<RespawnChannel::Receiver> respawn_rx;
    std::unique_ptr<platform::TaskSet> background;
    std::optional<PoolWakeChannel::Sender> wake_tx;
    std::optional<PoolWakeChannel::Receiver> wake_rx;
    std::unique_ptr<platform::TaskSet> wake_tasks;
    std::optional<SteerAckChannel::Sender> steer_tx;
    std::optional<SteerAckChannel::Receiver> steer_rx;
    MembershipBookkeeping membership;
    std::vector<AgentCircuit> circuits;

    // The running phase: how turns start, when the last dispatch ran, whether the preparation pass
    // found work for a lazy wake, a relay event queue given up, and the one warning while the relay's
    // key is unknown.
    TurnStarter start_turn;
    platform::Clock::time_point last_dispatch{};
    bool wake_work_waiting = false;
    bool relay_events_off = false;
    bool relay_key_unknown_warned = false;
    // Admission's relay-bound steps and owner control as the loop reaches them (tests stand in). An
    // empty step is the real one over the loop's state; an empty control intake drops the frame.
    AdmissionSteps admission_steps;
    ControlIntake control_intake = observer_control_intake;

    // How the stop kills an agent that a turn hands back during its grace wait (tests stand in).
    std::function<boost::asio::awaitable<void>(AgentProcess&)> kill_agent = kill_agent_process;
};

// ---- constructors and small start-up operations ----

// The value when the variable was set and is valid UTF-8, else the empty text.
std::string env_text_or_empty(const std::optional<std::string>& value);
// The owner attestation tag of the text; none for no text and for a text that does not verify.
std::optional<platform::nostr::Tag> owner_attestation_from_text(std::optional<std::string> text);
std::shared_ptr<HarnessRuntime> share_runtime(HarnessRuntime runtime);
// With --dispatcher: logs that dispatcher mode is on and builds its state with the resolved owner.
std::shared_ptr<DispatcherLookupState> enable_dispatcher_mode(bool dispatcher, const Config& config,
                                                              const platform::EnvLookup& env = platform::process_env());
// In token mode, the token refresh as a task of its own; none in key mode.
std::optional<platform::JoinHandle<void>> start_token_refresh(platform::Executor ex,
                                                              const std::optional<TokenCellPair>& token,
                                                              const std::string& relay_url, const RelayHandle& relay,
                                                              ServiceHooks& hooks);
// 4 × the maximum turn duration + 100 s.
std::chrono::seconds in_flight_limit_for(std::uint64_t max_turn_duration_secs);
// The start-up watermark: now, or the replay floor clamped to [max(now − 900, 0), now].
std::uint64_t startup_watermark(std::int64_t now_unix, std::optional<std::uint64_t> replay_floor);

}  // namespace zorv::acp
