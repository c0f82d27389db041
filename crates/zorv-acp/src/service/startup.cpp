// The main loop's start-up, in the order the steps must run, and its running phase.
#include <zorv/acp/service/service.hpp>

#include <zorv/acp/config/device.hpp>
#include <zorv/acp/context/core_memory.hpp>
#include <zorv/acp/context/turn_metrics.hpp>
#include <zorv/acp/relay/relay_outgoing.hpp>
#include <zorv/acp/service/main_loop.hpp>
#include <zorv/acp/turn/prompt_assembly.hpp>
#include <zorv/acp/turn/turn_task.hpp>

#include <zorv/platform/async.hpp>
#include <zorv/platform/http.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

namespace zorv::acp {

namespace pf = platform;
namespace json = platform::json;
namespace nostr = platform::nostr;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStartupTarget = "zorv_acp";
constexpr std::string_view kDeviceTarget = "zorv_acp::device";

// Appends a newline and keeps writing after partial writes. It stops silently at the first write
// that returns zero or an error, including an interrupted write.
void write_line(int fd, std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Builds the observer payload for harness_started, where parallelism is the configured agent
// count. relayObserver is always true because this payload is only emitted when the relay observer
// is on.
json::value harness_started_payload(const Config& config) {
    json::array args;
    for (const auto& a : config.agent_args) args.push_back(json::value(a));
    // Members in sorted order, as every payload object is written.
    json::object payload;
    payload["agentArgs"] = std::move(args);
    payload["agentCommand"] = config.agent_command;
    payload["parallelism"] = config.agents;
    payload["relayObserver"] = true;
    payload["relayUrl"] = config.relay_url;
    return payload;
}

// Reduces each discovered channel to its type and group-chat flag, which is what
// plan_channel_subscriptions takes.
KnownChannels known_channels(const DiscoveredChannels& channels) {
    KnownChannels known;
    for (const auto& [id, channel] : channels) known.emplace(id, KnownChannel{channel.channel_type, channel.group_chat});
    return known;
}

// Converts each discovered channel into the ChannelInfo map that assemble_runtime takes.
std::map<pf::Uuid, ChannelInfo> channel_infos(const DiscoveredChannels& channels) {
    std::map<pf::Uuid, ChannelInfo> infos;
    for (const auto& [id, channel] : channels) infos.emplace(id, channel_info_from_discovered(channel));
    return infos;
}

struct StatusReply {
    unsigned status = 0;
    std::string body;
};
// The status and the body; a body that cannot be read counts as empty.
asio::awaitable<pf::Result<StatusReply>> status_reply_of(pf::HttpClient http, pf::HttpRequest request) {
    // A stream that fails to open returns its error. A body that fails to read does not return an
    // error: the status is still passed on with an empty body.
    auto stream = co_await http.open_stream(std::move(request));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto body = co_await stream->read_to_end();
    co_return StatusReply{stream->status(), body ? std::move(*body) : std::string()};
}

// The device step of key mode: true when the relay binds this agent to another device.
asio::awaitable<bool> device_step(LoopState& st, const ServiceDeps& deps) {
    // With no device key the step is skipped and start-up goes on, because false means the binding
    // was not refused.
    auto key = co_await deps.startup->open_device_key();
    if (!key) co_return false;
    // A reason comes back only when the relay reports a binding to another device. Every failure
    // of the check itself yields none, and start-up proceeds.
    auto reason = co_await check_agent_status(st.config, key, *st.clock);
    if (reason) {
        ZORV_ERROR(kStartupTarget, "not starting: this agent is bound to another device (" + *reason + ")",
                   {"agent", bot_public_key_hex(st.config.identity)}, {"exit_code", 77});
        // The fixed line goes to the stderr descriptor from deps before the exit is requested.
        // Returning true makes start_loop_first_part end with BindingRefused rather than an error.
        write_line(deps.stderr_fd, std::string(kBoundToAnotherDeviceLine));
        request_device_binding_exit();
        co_return true;
    }
    auto broker = co_await deps.startup->start_device_broker(key, bot_public_key_hex(st.config.identity),
                                                            st.config.relay_url);
    // A broker that fails to start only logs a warning. The agent keeps running without the
    // broker.
    if (broker) ZORV_INFO(kStartupTarget, "device broker listening", {"url", "http://" + *broker});
    else ZORV_WARN(kStartupTarget, "device broker failed to start; agent children sign without it: " + broker.error().message);
    co_return false;
}

// Only the owner-only and allowlist modes log a warning here. Any other mode logs nothing when no
// owner is set.
void warn_missing_owner(RespondToMode mode) {
    if (mode == RespondToMode::OwnerOnly)
        ZORV_WARN(kStartupTarget, "respond-to=owner-only but no owner is set — all events will be dropped. Set ZORV_AUTH_TAG or "
                           "--agent-owner, or use --respond-to=anyone.");
    else if (mode == RespondToMode::Allowlist)
        ZORV_WARN(kStartupTarget, "respond-to=allowlist but no owner is set — allowlisted pubkeys will still be accepted, but "
                           "owner-based matching is unavailable until owner is resolved.");
}

// Step 11: the relay observer's settings and its control subscription; an error ends start-up.
asio::awaitable<pf::Result<void>> prepare_relay_observer(LoopState& st, const std::optional<std::string>& owner) {
    // Every unmet precondition below only logs a warning and returns success, leaving
    // observer_setup empty so no publisher is spawned. Only a failed control subscription ends
    // start-up.
    if (!st.config.relay_observer) co_return pf::Result<void>{};
    // The observer needs the key identity's keys, so a token identity cannot use it.
    const auto* key = std::get_if<KeyIdentity>(&st.config.identity);
    if (!key) {
        ZORV_WARN(kStartupTarget, "relay observer requested but unavailable with a bot token (needs NIP-44 keys)");
        co_return pf::Result<void>{};
    }
    if (!owner) {
        ZORV_WARN(kStartupTarget, "relay observer requested but no agent owner was resolved at startup; observer frames will "
                           "not be published");
        co_return pf::Result<void>{};
    }
    auto owner_key = nostr::parse_public_key(*owner);
    if (!owner_key) {
        ZORV_WARN(kStartupTarget, "relay observer disabled: invalid owner pubkey: " + owner_key.error().message);
        co_return pf::Result<void>{};
    }
    // observer_setup is filled before the subscription request. If the request then fails,
    // start-up ends with the error, so a stored setup is never spawned.
    st.observer_setup.emplace(ObserverPublisherSetup{*st.observer, st.agent_pubkey_hex, key->keys, *owner, *owner_key,
                                                     st.relay->commands, st.clock});
    auto subscribed = co_await request_observer_control_subscription(*st.relay);
    if (!subscribed) co_return pf::fail("observer control subscribe error: " + relay_error_display(subscribed.error()));
    // The control channel is moved out of the relay handle only after the subscription succeeded.
    st.observer_control.emplace(std::move(st.relay->observer_control));
    ZORV_INFO(kStartupTarget, "relay observer enabled");
    co_return pf::Result<void>{};
}

}  // namespace

// Builds the main loop's timers, channels and task sets. start_loop_second_part calls it as its
// last setup step, once the relay and runtime exist.
void create_loop_sources(LoopState& st) {
    pf::Clock& clock = *st.clock;
    const Config& c = st.config;
    // Missed ticks of these timers are made up at once; the drain timer's are not.
    constexpr auto burst = pf::MissedTicks::Burst;
    // An interval of zero leaves the heartbeat timer unset, and the loop then has no heartbeat
    // source.
    if (c.heartbeat_interval_secs > 0)
        st.heartbeat_timer.emplace(clock, std::chrono::seconds(c.heartbeat_interval_secs), burst);
    if (c.presence) st.presence_timer.emplace(clock, 60s, burst);
    if (c.typing) st.typing_timer.emplace(clock, 3s, burst);
    st.inactivity_bound = std::chrono::seconds(c.exit_after_inactivity);
    if (c.exit_after_inactivity > 0)
        st.inactivity_timer.emplace(clock, std::min<pf::Clock::duration>(st.inactivity_bound, 30s), burst);
    // With an eager pool the idle sleep is zero, whatever idle_pool_sleep is set to.
    st.idle_pool_sleep = c.lazy_pool ? std::chrono::seconds(c.idle_pool_sleep) : std::chrono::seconds(0);
    // The drain timer fires every second. It is built without the burst setting, so missed ticks
    // are not made up.
    st.drain_timer.emplace(clock, 1s);
    // The idle check exists only for a lazy pool with a positive sleep, and it uses the same 30 s
    // cap as the inactivity check.
    if (c.lazy_pool && c.idle_pool_sleep > 0)
        st.idle_check_timer.emplace(clock, std::min<pf::Clock::duration>(st.idle_pool_sleep, 30s), burst);
    // Both stamps start now, so the first inactivity and housekeeping checks measure from the
    // moment start-up finished.
    st.last_activity = clock.now();
    st.last_housekeeping = clock.now();
    auto [respawn_tx, respawn_rx] = new_respawn_channel(c.agents);
    st.respawn_tx.emplace(std::move(respawn_tx));
    st.respawn_rx.emplace(std::move(respawn_rx));
    st.background = std::make_unique<pf::TaskSet>(st.executor);
    // With a capacity of one, at most one pool wake result can wait in the channel.
    auto [wake_tx, wake_rx] = PoolWakeChannel::bounded(1);
    st.wake_tx.emplace(std::move(wake_tx));
    st.wake_rx.emplace(std::move(wake_rx));
    // Wake tasks get their own task set so that shutdown can drain them on their own.
    st.wake_tasks = std::make_unique<pf::TaskSet>(st.executor);
    auto [steer_tx, steer_rx] = SteerAckChannel::unbounded();
    st.steer_tx.emplace(std::move(steer_tx));
    st.steer_rx.emplace(std::move(steer_rx));
}

// Trailing slashes are stripped so the path is joined with exactly one slash. A base ending in two
// slashes still gives base/agents/<hex>/status.
std::string agent_status_url(const std::string& relay_url, const std::string& pubkey_hex) {
    std::string base = relay_http_base_url(relay_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/agents/" + pubkey_hex + "/status";
}

asio::awaitable<std::optional<std::string>> check_agent_status(const Config& config,
                                                               std::shared_ptr<const DeviceTagSigner> device_key,
                                                               pf::Clock& clock) {
    // A token identity skips the check, and none means start-up goes on.
    const auto* identity = std::get_if<KeyIdentity>(&config.identity);
    if (!identity) co_return std::nullopt;
    const std::string url = agent_status_url(config.relay_url, identity->keys.public_key().to_hex());
    nostr::HttpAuthRequest auth;
    auth.url = url;
    auth.method = "GET";
    // A fresh nonce for each check makes each NIP-98 auth event distinct.
    auth.nonce = pf::new_uuid_v4();
    auto draft = nostr::nip98_auth_event(identity->keys.public_key(), auth, pf::unix_seconds(clock));
    // The device tag is added to the draft before signing, so the tag is covered by the signature.
    draft = co_await tag_outgoing_event(std::move(draft), std::move(device_key), clock);
    auto signed_event = nostr::sign_event(std::move(draft), identity->keys);
    if (!signed_event) {
        ZORV_WARN(kDeviceTarget, "agent status check skipped: " + signed_event.error().message);
        co_return std::nullopt;
    }
    pf::HttpClientOptions options;
    options.connect_timeout = kStatusCheckLimit;
    options.request_timeout = kStatusCheckLimit;
    auto http = pf::HttpClient::create(options);
    if (!http) {
        ZORV_WARN(kDeviceTarget, "agent status check failed; starting anyway: " + http.error().message);
        co_return std::nullopt;
    }
    pf::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.add("Authorization", nostr::nip98_authorization_header(*signed_event));
    request.timeout = kStatusCheckLimit;
    // The outer optional is empty when opening and reading together take longer than
    // kStatusCheckLimit. The inner Result carries transport errors.
    auto sent = co_await pf::with_timeout(clock, kStatusCheckLimit, status_reply_of(*http, std::move(request)));
    if (!sent) {
        ZORV_WARN(kDeviceTarget, "agent status check failed; starting anyway: request timed out after 3s");
        co_return std::nullopt;
    }
    if (!*sent) {
        ZORV_WARN(kDeviceTarget, "agent status check failed; starting anyway: " + sent->error().message);
        co_return std::nullopt;
    }
    const StatusReply& reply = **sent;
    // The status is narrowed to 16 bits for check_device_binding, which decides from the status
    // and body whether another device holds the binding.
    co_return check_device_binding(static_cast<std::uint16_t>(reply.status), reply.body);
}

asio::awaitable<pf::Result<StartupEnd>> start_loop_first_part(LoopState& st, const ServiceDeps& deps) {
    // A token identity starts the token broker, and a failure there ends start-up with an error. A
    // key identity runs the device step instead, which may end start-up without an error.
    if (const auto* token = std::get_if<TokenIdentity>(&st.config.identity)) {
        auto broker = co_await deps.startup->start_token_broker(*token);
        if (!broker) co_return std::unexpected(std::move(broker.error()).context("token broker failed to start"));
        ZORV_INFO(kStartupTarget, "token broker listening", {"url", "http://" + *broker});
    } else if (co_await device_step(st, deps)) {
        co_return StartupEnd::BindingRefused;
    }

    // The config is moved in and replaced by the returned one. On error st.config is left
    // moved-from, but start-up ends right away.
    auto attached = attach_git_environment(std::move(st.config));
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    st.config = std::move(attached->config);
    st.git.emplace(std::move(attached->git));
    log_config_summary(st.config);

    // The observer feed is created before the pool, so build_agent_launch can hand it to the
    // agents it launches.
    if (st.config.relay_observer) {
        st.observer.emplace(create_observer_feed(*st.clock));
        observer_emit(*st.observer, "harness_started", std::nullopt, ObserverContext{},
                      harness_started_payload(st.config));
    }

    // For a lazy pool, every slot starts vacant and pool_ready stays false. Otherwise every agent
    // is started now, and a failure ends start-up.
    if (st.config.lazy_pool) {
        std::vector<AgentSlot> vacant(st.config.agents);
        st.dispatch.emplace(new_dispatch_state(st.executor, std::move(vacant)));
    } else {
        const AgentLaunch launch = build_agent_launch(st.config, st.observer);
        std::optional<ShutdownSignal::Receiver> no_shutdown;
        auto pool = co_await initialize_pool(st.executor, launch, std::move(no_shutdown), *st.clock);
        if (!pool) co_return std::unexpected(std::move(pool.error()));
        st.dispatch.emplace(std::move(*pool));
    }
    st.pool_ready = !st.config.lazy_pool;

    // The watermark is computed here from the current time and the optional replay floor. It is
    // sent to the relay only after the second part connects.
    st.startup_watermark = startup_watermark(pf::unix_seconds(*st.clock), st.config.replay_floor);
    if (st.config.replay_floor)
        ZORV_INFO(kStartupTarget, "applying replay floor to startup watermark", {"floor", *st.config.replay_floor},
                  {"startup_watermark", st.startup_watermark});
    st.agent_pubkey_hex = bot_public_key_hex(st.config.identity);
    st.owner_attestation = owner_attestation_from_text(owner_auth_tag_env(deps.env));
    co_return StartupEnd::Continue;
}

asio::awaitable<pf::Result<void>> start_loop_second_part(LoopState& st, const ServiceDeps& deps) {
    const Config& config = st.config;
    BotCredentials credentials = bot_credentials(config.identity);
    // The connection, its HTTP client and every wait they make keep the service's time, not a clock
    // of their own: a join's channel lookup or a REQ's pacing must move when the service's clock does.
    RelayEnvironment relay_env = deps.relay;
    // The relay is given the service's clock pointer, replacing whatever clock deps.relay carried.
    relay_env.clock = st.clock;
    auto connected = co_await connect_relay_initial(config.relay_url, st.agent_pubkey_hex, st.owner_attestation,
                                                    credentials, std::move(relay_env));
    if (!connected) co_return pf::fail("relay connect error: " + relay_error_display(connected.error()));
    st.relay.emplace(std::move(*connected));
    RelayHandle& relay = *st.relay;

    st.token_refresh = start_token_refresh(st.executor, credentials.token, config.relay_url, relay, *deps.hooks);
    // A failed watermark only logs a warning, and start-up goes on.
    auto watermark = co_await set_startup_watermark(relay, st.startup_watermark);
    if (!watermark) ZORV_WARN(kStartupTarget, "failed to set startup watermark: " + relay_error_display(watermark.error()));
    ZORV_INFO(kStartupTarget, "connected to relay at " + config.relay_url);

    st.relay_http.emplace(make_relay_http_client(relay));
    auto dispatcher = enable_dispatcher_mode(config.dispatcher, config, deps.env);
    // A copy of the relay HTTP client is given to the identity refresh, so st.relay_http stays
    // usable.
    RelayHttpClient identity_client = *st.relay_http;
    st.relay_identity.emplace(
        co_await refresh_relay_identity(std::move(identity_client), config.relay_url, st.agent_pubkey_hex, "startup"));
    // The dispatcher mode is computed before the identity refresh but attached afterwards. It
    // replaces whatever dispatcher the refreshed identity held.
    st.relay_identity->dispatcher = std::move(dispatcher);

    auto membership = co_await request_membership_subscription(relay);
    if (!membership)
        co_return pf::fail("membership notification subscribe error: " + relay_error_display(membership.error()));
    ZORV_INFO(kStartupTarget, "subscribed to membership notifications");

    // The presence context shares the relay's command sender and is used later for the online and
    // offline updates.
    st.presence.emplace(PresenceContext{relay.commands, credentials.token, credentials.identity});

    auto owner = resolve_agent_owner(config, deps.env);
    if (owner) {
        ZORV_INFO(kStartupTarget, "agent owner: " + *owner);
    } else {
        ZORV_INFO(kStartupTarget, "no agent owner configured");
        warn_missing_owner(config.respond_to);
    }
    // The author gate is built from the owner as resolved, including when no owner was found.
    st.author_gate = new_author_gate_state(owner);
    if (const auto* key = std::get_if<KeyIdentity>(&config.identity)) st.bot_keys.emplace(key->keys);

    // This step runs after the owner is resolved, since the observer setup needs the owner's
    // parsed public key.
    auto observer = co_await prepare_relay_observer(st, owner);
    if (!observer) co_return std::unexpected(std::move(observer.error()));

    auto discovered = co_await discover_channels(relay);
    if (!discovered) co_return pf::fail("channel discovery error: " + relay_error_display(discovered.error()));
    st.channels = std::move(*discovered);
    ZORV_INFO(kStartupTarget, fmt::format("discovered {} channel(s)", st.channels.size()));

    auto rules = resolve_subscription_rules(config);
    if (!rules) co_return pf::fail(format_config_error(rules.error()));
    st.rules = std::move(*rules);
    // The plan is built from the discovered channels and the rules. A subscription that fails is
    // logged and skipped, so st.subscribed can hold fewer channels than the plan.
    st.plan = plan_channel_subscriptions(config, known_channels(st.channels), st.rules);
    if (st.plan.empty()) ZORV_WARN(kStartupTarget, "no channel subscriptions resolved — agent will sit idle");
    for (const auto& [channel, filter] : st.plan) {
        const ChannelFilter copy = filter;
        auto subscribed = co_await subscribe_channel(relay, channel, copy);
        if (!subscribed) {
            ZORV_WARN(kStartupTarget, "failed to subscribe to channel " + channel.to_string() + ": " +
                                   relay_error_display(subscribed.error()));
            continue;
        }
        st.subscribed.insert(channel);
        ZORV_INFO(kStartupTarget, "subscribed to channel " + channel.to_string());
    }

    // A publisher is spawned only when prepare_relay_observer filled the setup.
    if (st.observer_setup)
        st.observer_publisher.emplace(pf::spawn(st.executor, deps.hooks->run_observer_publisher(*st.observer_setup)));
    st.start_nonce = env_text_or_empty(deps.env("ZORV_MANAGED_AGENT_START_NONCE"));
    st.queue.emplace(new_event_queue(config.dedup, *st.clock));
    // The queue's in-flight limit is derived from the configured maximum turn duration.
    st.queue->in_flight_limit = in_flight_limit_for(config.max_turn_duration_secs);

    // Online presence is published with no time limit, unlike the offline update in
    // shut_down_service. A failure only logs a warning.
    if (config.presence) {
        const std::string online = "online";
        auto published = co_await set_presence_status(st.presence->commands, st.presence->identity, online, *st.clock);
        if (published) ZORV_INFO(kStartupTarget, "presence set to online");
        else ZORV_WARN(kStartupTarget, "failed to set initial presence: " + relay_error_display(published.error()));
    }
    // Only a lazy pool emits the listening lifecycle event at this point.
    if (config.lazy_pool)
        emit_runtime_lifecycle(st.observer, st.start_nonce, st.agent_pubkey_hex, config.relay_url, "listening",
                               std::nullopt);

    // The runtime gets its own relay HTTP client, separate from st.relay_http. Core memory and
    // turn metrics are then wired to the relay API before the runtime is shared.
    auto runtime = assemble_runtime(config, make_relay_http_client(relay), channel_infos(st.channels), false, deps.env);
    if (!runtime) co_return std::unexpected(std::move(runtime.error()));
    runtime->core_memory = relay_core_memory(*runtime->relay_api);
    runtime->turn_metrics = relay_turn_metrics(*runtime);
    st.runtime = share_runtime(std::move(*runtime));
    if (!config.memory)
        ZORV_INFO("engram::core",
                  "NIP-AE core memory injection disabled (re-enable by removing --no-memory / ZORV_ACP_NO_MEMORY)");

    // Loop sources are created last, so their timers and activity stamps count from the end of
    // start-up.
    create_loop_sources(st);
    // A start_turn that is already set is kept. Only an unset one is built from the runtime's
    // author gate.
    if (!st.start_turn) st.start_turn = turn_starter(st.runtime, admission_author_check(st.runtime->author_gate));
    // started is signalled once and then dropped, so a waiter hears of start-up only after every
    // step above has succeeded.
    if (st.started) {
        st.started->send(std::monostate{});
        st.started.reset();
    }
    ZORV_DEBUG(kStartupTarget, "main loop running");
    // Each agent gets one fresh circuit, indexed by agent slot.
    st.circuits.assign(config.agents, AgentCircuit{});
    co_return pf::Result<void>{};
}

asio::awaitable<pf::Result<void>> run_relay_event_loop(Config config, ShutdownSignal::Receiver shutdown_rx,
                                                      ShutdownSignal::Sender shutdown_tx, LoopStarted::Sender started,
                                                      ServiceDeps deps) {
    auto ex = co_await asio::this_coro::executor;
    LoopState st(ex, *deps.clock, std::move(config), std::move(shutdown_rx), std::move(shutdown_tx), std::move(started));
    auto first = co_await start_loop_first_part(st, deps);
    if (!first) co_return std::unexpected(std::move(first.error()));
    // A refused binding ends the loop with success, before any relay connection and without the
    // shutdown sequence.
    if (*first == StartupEnd::BindingRefused) co_return pf::Result<void>{};
    auto second = co_await start_loop_second_part(st, deps);
    // An error in the second part returns at once. shut_down_service runs only after
    // run_loop_iterations returns.
    if (!second) co_return second;

    co_await run_loop_iterations(st);
    co_await shut_down_service(st);
    co_return pf::Result<void>{};
}

}  // namespace zorv::acp
