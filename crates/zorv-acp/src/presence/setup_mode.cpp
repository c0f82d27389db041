/*
 * Runs the bot in setup mode: it connects to the relay, follows membership notifications and the
 * discovered channels, and answers each admitted mention with one nudge message that carries the
 * setup payload. run_setup_mode builds a SetupMode, awaits start() and then listen(); start must
 * succeed first, because the handlers dereference `relay` and `admission_context`, which start
 * fills. listen passes every relay event through setup_mode_event_loop, which asks for a reconnect
 * with a growing pause when the stream ends, and dispatches by kind to the membership handlers or
 * to on_message. on_message runs the mention check, then admission, then build_setup_nudge and
 * publish, and the shared `nudged` set lets each event id get at most one nudge.
 */
#include <zorv/acp/presence/setup_mode.hpp>

#include <zorv/acp/config/bot_identity.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/pool/runtime.hpp>
#include <zorv/acp/rules/channel_plan.hpp>
#include <zorv/core/auth_tag.hpp>
#include <zorv/core/events.hpp>
#include <zorv/core/verify.hpp>
#include <zorv/platform/async.hpp>
#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <variant>

namespace zorv::acp {

namespace asio = boost::asio;
namespace pf = platform;
namespace nostr = platform::nostr;

namespace {

constexpr std::string_view kSetupModeTarget = "zorv_acp::setup_mode";
// Kinds that listen() treats as membership added and removed; every other kind goes to on_message.
constexpr std::uint16_t kMembershipAdded = 44100;
constexpr std::uint16_t kMembershipRemoved = 44101;
// The only kind that edit_target treats as an edit; mentions_agent also accepts it.
constexpr std::uint16_t kEditKind = 40003;

// Yields nothing when ZORV_AUTH_TAG is unset or empty, or when build_auth_tag rejects it, and the
// connection then goes ahead with an empty attestation.
std::optional<nostr::Tag> owner_attestation(const pf::EnvLookup& env) {
    auto text = env("ZORV_AUTH_TAG");
    if (!text || text->empty()) return std::nullopt;
    auto tag = core::build_auth_tag(*text);
    if (!tag) return std::nullopt;
    return std::move(*tag);
}

// Only kind 40003 events have a target: the first "e" tag whose value parses as a hex event id,
// re-encoded by to_hex. Tags that don't parse are passed over, and an edit without a usable one
// yields nothing.
std::optional<std::string> edit_target(const nostr::Event& event) {
    if (event.kind != kEditKind) return std::nullopt;
    for (const auto& tag : event.tags)
        if (tag.size() >= 2 && tag[0] == "e")
            if (auto id = nostr::EventId::from_hex(tag[1])) return id->to_hex();
    return std::nullopt;
}

// The mode's state for its run; one task owns it.
struct SetupMode {
    Config config;
    SetupPayload payload;
    SetupModeDeps deps;
    // Set in start() and compared against event authors and "p" tags.
    std::string bot_hex;
    BotCredentials credentials;
    // Empty until start() connects; every handler dereferences it.
    std::optional<RelayHandle> relay;
    // Chosen once in start() and reused for channels joined later, so new channels get the same
    // filters.
    std::vector<SubscriptionRule> rules;
    // Ids already answered; the admission context's first_time hook inserts into it.
    std::set<nostr::EventId> nudged;
    // Admission's state for the run, which `admission_context` lends out.
    std::optional<RelayIdentity> identity;
    // Held by pointer so the address lent to admission_context stays fixed.
    std::unique_ptr<OwnerCache> owners;
    // Holds raw pointers into `identity`, `owners` and `config` and a lambda capturing `this`, so
    // it must be emplaced after them and the SetupMode must not move afterwards.
    std::optional<AdmissionContext> admission_context;

    // Plans filters for the one new channel with the run's rules and subscribes each; failures are
    // logged and the loop goes on.
    asio::awaitable<void> on_membership_added(const pf::Uuid& channel) {
        const std::vector<pf::Uuid> one{channel};
        for (const auto& [id, filter] : channel_filters(config, one, rules)) {
            const ChannelFilter copy = filter;
            auto subscribed = co_await subscribe_channel(*relay, id, copy);
            if (subscribed) ZORV_INFO(kSetupModeTarget, "setup-mode: subscribed to new channel " + id.to_string());
            else
                ZORV_WARN(kSetupModeTarget, "setup-mode: failed to subscribe to new channel " + id.to_string() + ": " +
                                       relay_error_display(subscribed.error()));
        }
    }

    // Failure is only logged; the handler never ends the loop.
    asio::awaitable<void> on_membership_removed(const pf::Uuid& channel) {
        auto removed = co_await unsubscribe_channel(*relay, channel);
        if (!removed)
            ZORV_WARN(kSetupModeTarget, "setup-mode: failed to unsubscribe from channel " + channel.to_string() + ": " +
                                   relay_error_display(removed.error()));
    }

    asio::awaitable<void> on_message(const InboundRelayEvent& item) {
        // The mention check runs before admission, so events not aimed at the bot never reach
        // admit.
        if (!mentions_agent(item.event, bot_hex)) co_return;
        // admit takes the event by move, while `item` is const and still needed later for its
        // channel id.
        InboundRelayEvent inbound = item;
        AdmissionVerdict verdict = co_await admit(std::move(inbound), *admission_context);
        const auto* admitted = std::get_if<admission::Admit>(&verdict);
        // Any verdict other than Admit ends the handler without a reply.
        if (!admitted) co_return;
        const auto& event = admitted->admitted.event.event;
        // admitted->original carries the edit's route, if any, which decides where the reply is
        // threaded.
        auto nudge = build_setup_nudge(credentials.identity, item.channel_id, event, admitted->original,
                                       admitted->admitted.author, payload, *deps.clock);
        if (!nudge) {
            ZORV_WARN(kSetupModeTarget, "setup-mode: failed to publish nudge: " + nudge.error().message);
            co_return;
        }
        auto published = co_await publish_event(relay->commands, std::move(*nudge));
        if (!published) {
            ZORV_WARN(kSetupModeTarget, "setup-mode: failed to publish nudge: failed to publish setup nudge: " +
                                   relay_error_display(published.error()));
            co_return;
        }
        ZORV_INFO(kSetupModeTarget, "setup-mode: nudge published", {"channel_id", item.channel_id.to_string()},
                  {"event_id", event.id.to_hex()});
    }

    // Steps run in a fixed order: connect, start token refresh, set watermark, subscribe to
    // membership, refresh identity, discover and subscribe channels, then build the admission
    // context. Failures to connect, to subscribe to membership or to discover channels end start
    // with an error; the others are only logged.
    asio::awaitable<pf::Result<void>> start() {
        ZORV_INFO(kSetupModeTarget, "zorv-acp entering setup mode", {"agent", payload.agent_name},
                  {"requirements", payload.requirements.size()});
        bot_hex = bot_public_key_hex(config.identity);
        auto attestation = owner_attestation(deps.env);
        const auto now = pf::unix_seconds(*deps.clock);
        // A clock before the epoch is clamped to 0, so the cast to unsigned can't wrap; e.g. now =
        // -5 gives watermark 0.
        const std::uint64_t watermark = now < 0 ? 0 : static_cast<std::uint64_t>(now);

        // The connection and every wait it makes keep the mode's time.
        RelayEnvironment relay_env = deps.relay;
        // The copied environment's clock is replaced with the mode's own.
        relay_env.clock = deps.clock;
        auto connected = co_await connect_relay_initial(config.relay_url, bot_hex, attestation, credentials, std::move(relay_env));
        if (!connected) co_return pf::fail("setup-mode relay connect error: " + relay_error_display(connected.error()));
        relay.emplace(std::move(*connected));

        // Started only when there is both a token and a refresh routine.
        if (credentials.token && deps.run_token_refresh) {
            // Left running when the mode ends: a dead token ends the process itself.
            auto executor = co_await asio::this_coro::executor;
            pf::spawn(executor, deps.run_token_refresh(relay_http_base_url(config.relay_url), *credentials.token,
                                                       relay->commands));
        }
        auto marked = co_await set_startup_watermark(*relay, watermark);
        if (!marked)
            ZORV_WARN(kSetupModeTarget, "setup-mode: failed to set startup watermark: " + relay_error_display(marked.error()));
        auto membership = co_await request_membership_subscription(*relay);
        if (!membership)
            co_return pf::fail("setup-mode membership subscribe error: " + relay_error_display(membership.error()));
        ZORV_INFO(kSetupModeTarget, "setup-mode: connected and subscribed to membership notifications");

        auto http = make_relay_http_client(*relay);
        http.clock = deps.clock;
        auto relay_identity =
            co_await refresh_relay_identity(clone_relay_http_client(http), config.relay_url, bot_hex, "setup startup");
        auto owner = resolve_agent_owner(config, deps.env);
        // Dispatcher state is attached only when the config enables a dispatcher.
        if (config.dispatcher) relay_identity.dispatcher = new_dispatcher_state(config.dispatcher_policy, owner);

        auto discovered = co_await discover_channels(*relay);
        if (!discovered)
            co_return pf::fail("setup-mode channel discovery error: " + relay_error_display(discovered.error()));
        ZORV_INFO(kSetupModeTarget, fmt::format("setup-mode: discovered {} channel(s)", discovered->size()));

        rules = setup_mode_subscription_rules(config);
        std::vector<pf::Uuid> ids;
        for (const auto& entry : *discovered) ids.push_back(entry.first);
        const auto plan = channel_filters(config, ids, rules);
        // An empty plan is not an error; the mode keeps running and can still gain channels
        // through membership events.
        if (plan.empty()) ZORV_WARN(kSetupModeTarget, "setup-mode: no channel subscriptions resolved — nudge listener will sit idle");
        for (const auto& [channel, filter] : plan) {
            const ChannelFilter copy = filter;
            auto subscribed = co_await subscribe_channel(*relay, channel, copy);
            if (subscribed) ZORV_INFO(kSetupModeTarget, "setup-mode: subscribed to channel " + channel.to_string());
            else
                ZORV_WARN(kSetupModeTarget, "setup-mode: failed to subscribe to channel " + channel.to_string() + ": " +
                                       relay_error_display(subscribed.error()));
        }
        // `identity` and `owners` must be set before admission_for_run, which takes their
        // addresses.
        auto caches = attach_shared_caches(clone_relay_http_client(http), *discovered);
        identity.emplace(std::move(relay_identity));
        owners = std::make_unique<OwnerCache>(std::move(owner));
        admission_context.emplace(admission_for_run(std::move(caches), std::move(http)));
        co_return pf::Result<void>{};
    }

    // No sessions and no owner commands here: a mention is admitted or not, and answered once.
    AdmissionContext admission_for_run(ChannelLookupContext caches, RelayHttpClient http) {
        AdmissionContext context;
        context.bot_hex = bot_hex;
        context.respond_to = config.respond_to;
        context.allowlist = &config.respond_to_allowlist;
        context.identity = &*identity;
        context.owners = owners.get();
        context.channels = std::move(caches);
        context.client = std::move(http);
        context.rules = rules;
        context.first_time = [this](const nostr::EventId& id) { return should_nudge(id, true, nudged); };
        context.steps = std::move(deps.admission_steps);
        return context;
    }

    asio::awaitable<void> listen() {
        const std::function<asio::awaitable<void>(const InboundRelayEvent&)> handle =
            [this](const InboundRelayEvent& inbound) -> asio::awaitable<void> {
            // Dispatch by kind: removed, then added, else a possible mention.
            if (inbound.event.kind == kMembershipRemoved) co_await on_membership_removed(inbound.channel_id);
            else if (inbound.event.kind == kMembershipAdded) co_await on_membership_added(inbound.channel_id);
            else co_await on_message(inbound);
        };
        co_await setup_mode_event_loop(relay->events, relay->commands, *deps.clock, handle);
    }
};

}  // namespace

// Runs until the reconnect command can't be sent. Each end of the stream requests a reconnect and
// then sleeps; the pause doubles up to kSetupStreamPauseMax (p, 2p, 4p, …) and goes back to
// kSetupStreamPauseFirst as soon as an event arrives. Events are awaited one at a time, so a
// handler finishes before the next event is read.
asio::awaitable<void> setup_mode_event_loop(pf::Channel<RelayEventItem>::Receiver& events, RelayCommandSender commands,
                                           pf::Clock& clock,
                                           std::function<asio::awaitable<void>(const InboundRelayEvent&)> on_event) {
    pf::Clock::duration pause = kSetupStreamPauseFirst;
    while (true) {
        auto item = co_await events.recv();
        // An empty receive and an empty item both count as the stream ending.
        if (!item || !*item) {
            ZORV_WARN(kSetupModeTarget, "setup-mode: relay event stream ended — requesting reconnect");
            RelayCommand reconnect(relay_cmd::Reconnect{});
            auto requested = co_await commands.send(std::move(reconnect));
            if (!requested) {
                ZORV_ERROR(kSetupModeTarget, "setup-mode: relay background task is gone: " + relay_error_display(requested.error()) +
                                        " — exiting");
                co_return;
            }
            // A stream that stays ended is looked at again after a widening pause, not in a spin.
            co_await pf::sleep_for(clock, pause);
            pause = std::min<pf::Clock::duration>(pause * 2, kSetupStreamPauseMax);
            continue;
        }
        pause = kSetupStreamPauseFirst;
        co_await on_event(**item);
    }
}

// In Config mode the loaded rules are used as they are; if loading fails, or in any other mode,
// the result is a single mention rule over the configured kinds or DEFAULT_KINDS.
std::vector<SubscriptionRule> setup_mode_subscription_rules(const Config& config) {
    if (config.subscribe == SubscribeMode::Config) {
        auto loaded = load_subscription_rules(config.config);
        if (loaded) return std::move(*loaded);
        ZORV_WARN(kSetupModeTarget, "setup-mode: could not load config rules (" + format_config_error(loaded.error()) +
                               "); falling back to mentions");
    }
    auto kinds = config.kinds ? *config.kinds : std::vector<std::uint32_t>(DEFAULT_KINDS.begin(), DEFAULT_KINDS.end());
    std::vector<SubscriptionRule> rules;
    rules.push_back(setup_mentions_rule(std::move(kinds)));
    return rules;
}

// Matches every channel and requires a mention of the bot.
SubscriptionRule setup_mentions_rule(std::vector<std::uint32_t> kinds) {
    SubscriptionRule rule;
    rule.name = "setup-mentions";
    rule.channels = ChannelScope::all();
    rule.kinds = std::move(kinds);
    rule.require_mention = true;
    rule.prompt_tag = "@mention";
    return rule;
}

bool mentions_agent(const nostr::Event& event, std::string_view bot_pubkey_hex) {
    // Only kinds 9, 40003 and 46010 can be mentions.
    if (event.kind != 9 && event.kind != kEditKind && event.kind != 46010) return false;
    // The bot's own events never count, so it does not reply to itself.
    if (event.pubkey.to_hex() == bot_pubkey_hex) return false;
    // The mention must be a "p" tag whose value equals the bot's hex key exactly.
    return std::ranges::any_of(event.tags, [&](const nostr::Tag& t) { return t.size() >= 2 && t[0] == "p" && t[1] == bot_pubkey_hex; });
}

// Returns true only the first time a matched id is seen; an unmatched rule leaves the set
// untouched.
bool should_nudge(const nostr::EventId& event_id, bool rule_matched, std::set<nostr::EventId>& nudged) {
    if (!rule_matched) return false;
    if (nudged.insert(event_id).second) return true;
    ZORV_DEBUG(kSetupModeTarget, "setup-mode: skipping already-nudged event", {"event_id", event_id.to_hex()});
    return false;
}

// Picks the thread anchor: for a plain message, the thread root, else the message itself; for an
// edit with a route, the root, else the routed original's id; for an edit without a route, no
// anchor, so the nudge is posted top-level. The anchor fills both ThreadIds fields, and signing
// reads time from the mode's clock.
pf::Result<nostr::Event> build_setup_nudge(const core::SigningIdentity& identity, const pf::Uuid& channel,
                                           const nostr::Event& event, const std::optional<EditRoute>& edited,
                                           std::string_view author_hex, const SetupPayload& payload, pf::Clock& clock) {
    std::optional<std::string> anchor;
    const bool is_edit = edit_target(event).has_value();
    if (!is_edit || edited) {
        // The reply goes where the queue would place the event: a routed edit stands in its
        // original's thread, or under the original when that was a top-level message.
        if (auto root = resolve_thread_ref(event, edited).root) anchor = std::move(*root);
        else if (is_edit) anchor = edited->id;
        else anchor = event.id.to_hex();
    }
    std::optional<core::ThreadIds> thread;
    if (anchor) {
        auto id = nostr::EventId::from_hex(*anchor);
        if (!id) return pf::fail("invalid nudge anchor event id: " + id.error().message);
        thread = core::ThreadIds{*id, *id};
    }
    auto draft = core::build_channel_message(channel, setup_nudge_content(payload), thread, {std::string(author_hex)},
                                             false, {}, {});
    if (!draft) return pf::fail("failed to build setup nudge: " + core::to_string(draft.error()));
    core::SigningEnvironment env;
    env.clock = &clock;
    auto signed_event = core::sign_with_identity(identity, std::move(*draft), env);
    if (!signed_event) return pf::fail("failed to sign setup nudge: " + core::to_string(signed_event.error()));
    return std::move(*signed_event);
}

asio::awaitable<pf::Result<void>> run_setup_mode(Config config, SetupPayload payload, SetupModeDeps deps) {
    // Credentials are derived before `config` is moved into the state.
    BotCredentials credentials = bot_credentials(config.identity);
    // The positional initializers follow SetupMode's field order.
    SetupMode mode{std::move(config), std::move(payload), std::move(deps), {}, std::move(credentials), {}, {}, {}, {}, {}, {}};
    auto started = co_await mode.start();
    if (!started) co_return started;
    // Returns only once the event loop gives up, and that still counts as success.
    co_await mode.listen();
    co_return pf::Result<void>{};
}

}  // namespace zorv::acp
