// Relay event intake on the loop's task: the bot's own task-thread messages handed to their
// session, self-authored events dropped, the owner's commands, then admission (author gate, rules,
// edit routing), the scope, the queue with its reaction, steering and dispatch.
#include <zorv/acp/service/main_loop.hpp>

#include <zorv/acp/admission/attribution.hpp>
#include <zorv/acp/admission/author_gate.hpp>
#include <zorv/acp/admission/edit_routing.hpp>
#include <zorv/acp/pool/pool_reactions.hpp>
#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/queue/steering.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>

#include <zorv/platform/log.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace zorv::acp {

namespace pf = platform;
namespace nostr = platform::nostr;

namespace {

constexpr std::string_view kIntakeTarget = "zorv_acp";

constexpr std::array<std::pair<std::string_view, OwnerCommand>, 4> kIntakeCommands = {{
    {"!shutdown", OwnerCommand::Shutdown},
    {"!cancel", OwnerCommand::Cancel},
    {"!rotate", OwnerCommand::Rotate},
    {"!start", OwnerCommand::Start},
}};

std::string_view intake_trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string intake_thread_root(const SessionScope& scope) {
    if (const auto* thread = std::get_if<ThreadScope>(&scope)) return thread->root_event_id;
    return "-";
}

bool intake_thread_policy(const LoopState& st) { return st.config.session_policy == SessionPolicy::Thread; }

// The direct-message test: the channel's type from the cache or the relay; an unknown type counts.
asio::awaitable<bool> intake_is_direct(LoopState& st, const pf::Uuid& channel) {
    std::optional<std::string> type;
    if (st.runtime && st.runtime->channel_state) {
        ChannelLookupContext lookups = *st.runtime->channel_state;
        auto info = co_await lookup_channel_info(std::move(lookups), channel);
        if (info) type = info->channel_type;
    }
    co_return is_dm_for_author_gate(channel, type);
}

// The scripted gate when one is set, else admission's own.
asio::awaitable<std::optional<AdmittedEvent>> intake_gate(LoopState& st, InboundRelayEvent inbound) {
    std::optional<AdmittedEvent> admitted;
    if (st.gate_event) {
        auto pending = st.gate_event(std::move(inbound));
        admitted = co_await std::move(pending);
    } else if (st.relay_identity && st.author_gate && st.runtime && st.runtime->channel_state && st.relay_http) {
        ChannelLookupContext lookups = *st.runtime->channel_state;
        RelayHttpClient client = *st.relay_http;
        admitted = co_await inbound_author_gate(std::move(inbound), *st.relay_identity, st.config.respond_to,
                                                st.config.respond_to_allowlist, *st.author_gate, std::move(lookups),
                                                std::move(client));
    }
    co_return admitted;
}

asio::awaitable<std::optional<EditOriginal>> intake_route_edit(LoopState& st, nostr::Event event,
                                                               const pf::Uuid& channel) {
    std::optional<EditOriginal> routed;
    if (st.route_edit_event) {
        auto pending = st.route_edit_event(std::move(event), channel);
        routed = co_await std::move(pending);
    } else if (st.relay_http) {
        RelayHttpClient client = *st.relay_http;
        routed = co_await route_edit(std::move(event), std::move(client), channel);
    }
    co_return routed;
}

void intake_log_scope(std::string_view message, const pf::Uuid& channel, const SessionScope& scope) {
    ZORV_INFO(kIntakeTarget, message, {"channel_id", channel.to_string()}, {"scope", session_key_text(scope)});
}

// Executes the owner's command; the event is then dropped.
asio::awaitable<void> intake_owner_command(LoopState& st, OwnerCommand command, const InboundRelayEvent& inbound) {
    const auto& channel = inbound.channel_id;
    switch (command) {
    case OwnerCommand::Shutdown:
        ZORV_INFO(kIntakeTarget, "shutdown command from owner — exiting gracefully", {"channel_id", channel.to_string()},
                  {"sender", inbound.event.pubkey.to_hex()});
        st.shutdown_tx.send(true);
        co_return;
    case OwnerCommand::Cancel: {
        const bool direct = co_await intake_is_direct(st, channel);
        const auto scope = resolve_session_scope(intake_thread_policy(st), channel, direct, inbound.event, std::nullopt);
        if (!st.dispatch || !signal_in_flight_task(*st.dispatch, scope, ControlSignal::of(ControlSignalKind::Cancel)))
            ZORV_WARN(kIntakeTarget, "!cancel received but no in-flight task — no-op", {"channel_id", channel.to_string()},
                      {"scope", session_key_text(scope)});
        co_return;
    }
    case OwnerCommand::Rotate: {
        const bool direct = co_await intake_is_direct(st, channel);
        const auto scope = resolve_session_scope(intake_thread_policy(st), channel, direct, inbound.event, std::nullopt);
        if (st.runtime && st.runtime->session_ledger) st.runtime->session_ledger->forget_ledger_scope(scope);
        if (st.dispatch && signal_in_flight_task(*st.dispatch, scope, ControlSignal::of(ControlSignalKind::Rotate))) {
            intake_log_scope("!rotate received — cancelling in-flight turn and rotating session", channel, scope);
            co_return;
        }
        const std::size_t invalidated = st.dispatch ? invalidate_scope_sessions(*st.dispatch, scope) : 0;
        ZORV_INFO(kIntakeTarget, "!rotate received — invalidated idle session for scope",
                  {"channel_id", channel.to_string()}, {"scope", session_key_text(scope)}, {"invalidated", invalidated});
        co_return;
    }
    case OwnerCommand::Start:
        ZORV_DEBUG(kIntakeTarget, "!start from owner — already running, ignored", {"channel_id", channel.to_string()});
        co_return;
    }
}

}  // namespace

std::optional<OwnerCommand> owner_command_of(const nostr::Event& event, std::string_view bot_hex,
                                             const std::optional<std::string>& owner_hex) {
    if (event.kind != 9) return std::nullopt;
    const auto content = intake_trimmed(event.content);
    const auto* command = std::find_if(kIntakeCommands.begin(), kIntakeCommands.end(),
                                       [&](const auto& c) { return c.first == content; });
    if (command == kIntakeCommands.end()) return std::nullopt;
    const bool names_bot = std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& tag) {
        return tag.size() >= 2 && tag[0] == "p" && tag[1] == bot_hex;
    });
    if (!names_bot || !owner_hex || event.pubkey.to_hex() != *owner_hex) return std::nullopt;
    return command->second;
}

SessionScope resolve_session_scope(bool thread_policy, const pf::Uuid& channel_id, bool direct_message,
                                   const nostr::Event& event, const std::optional<EditOriginal>& original) {
    if (!thread_policy || direct_message) return ConversationScope{channel_id};
    const ThreadRef ref = resolve_thread_ref(event, original);
    if (!ref.root) return MainScope{channel_id};
    std::string root = *ref.root;
    std::transform(root.begin(), root.end(), root.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return ThreadScope{channel_id, std::move(root)};
}

namespace {

// Steps 6 to 10 for an admitted event that matched a rule.
asio::awaitable<void> intake_enqueue(LoopState& st, AdmittedEvent admitted, std::string tag,
                                     std::optional<std::string> owner) {
    const pf::Uuid channel = admitted.event.channel_id;
    auto original = co_await intake_route_edit(st, admitted.event.event, channel);
    const bool direct = co_await intake_is_direct(st, channel);
    const auto scope = resolve_session_scope(intake_thread_policy(st), channel, direct, admitted.event.event, original);
    ZORV_DEBUG(kIntakeTarget, "admitted event — resolved session scope", {"channel_id", channel.to_string()},
               {"scope", session_key_text(scope)}, {"thread_scoped", std::holds_alternative<ThreadScope>(scope)},
               {"thread_root", intake_thread_root(scope)}, {"policy", std::string(display_text(st.config.session_policy))});

    auto outcome = st.queue->enqueue_inbound_event(
        AdmittedMessage{std::move(admitted.event.event), channel, std::move(admitted.author), std::move(tag),
                        std::move(original)},
        scope);
    if (outcome.queued && st.relay_http) pf::spawn(st.executor, add_reaction(*st.relay_http, outcome.reaction_target));

    if (st.dispatch && st.steer_tx) {
        auto steered = try_native_steer(outcome, st.config.multiple_event_handling, owner, *st.dispatch, *st.queue,
                                        *st.steer_tx, st.executor);
        if (steered)
            st.typing.try_emplace(steered->first, TypingPosition{steered->second.root, steered->second.parent});
    }
    if (st.pool_ready) dispatch_and_track(st);
}

// Steps 3 to 10 for an event that is neither a handoff nor the bot's own.
asio::awaitable<void> intake_foreign(LoopState& st, InboundRelayEvent inbound) {
    const std::optional<std::string> owner = st.author_gate ? st.author_gate->owner : std::nullopt;
    const auto command = owner_command_of(inbound.event, st.agent_pubkey_hex, owner);
    if (command) {
        co_await intake_owner_command(st, *command, inbound);
    } else {
        const pf::Uuid channel = inbound.channel_id;
        auto admitted = co_await intake_gate(st, std::move(inbound));
        std::optional<RuleMatch> match;
        if (admitted) {
            const std::span<const SubscriptionRule> rules(st.rules);
            FilterEnvironment filter_env{};
            match = co_await evaluate_filter_rules(rules, admitted->event.event, st.agent_pubkey_hex, channel,
                                                   std::move(filter_env));
            if (!match) ZORV_DEBUG(kIntakeTarget, "authorized event matched no rule — dropping");
        }
        if (admitted && match) co_await intake_enqueue(st, std::move(*admitted), match->tag, owner);
    }
}

// The bot's own task-thread message, handed to its session; false when it is not one (or the
// channel is a direct-message one).
asio::awaitable<bool> intake_handoff(LoopState& st, InboundRelayEvent& inbound) {
    const bool thread_policy = intake_thread_policy(st);
    const auto marker = task_thread_marker(inbound.event, inbound.event.kind, st.agent_pubkey_hex, thread_policy);
    bool handed = false;
    if (marker) handed = !co_await intake_is_direct(st, inbound.channel_id);
    if (handed) {
        const pf::Uuid channel = inbound.channel_id;
        const std::string tag(*marker);
        const auto scope = resolve_session_scope(thread_policy, channel, false, inbound.event, std::nullopt);
        ZORV_INFO(kIntakeTarget, "own task thread handoff — queued for its session", {"channel_id", channel.to_string()},
                  {"scope", session_key_text(scope)}, {"prompt_tag", tag});
        st.queue->enqueue_inbound_event(
            AdmittedMessage{std::move(inbound.event), channel, st.agent_pubkey_hex, tag, std::nullopt}, scope);
        if (st.pool_ready) dispatch_and_track(st);
    }
    co_return handed;
}

}  // namespace

asio::awaitable<void> intake_relay_event(LoopState& st, InboundRelayEvent inbound) {
    const bool handed = co_await intake_handoff(st, inbound);
    const bool own = !handed && st.config.ignore_self && inbound.event.pubkey.to_hex() == st.agent_pubkey_hex;
    if (own) ZORV_DEBUG(kIntakeTarget, "dropping self-authored event", {"channel_id", inbound.channel_id.to_string()});
    if (!handed && !own) co_await intake_foreign(st, std::move(inbound));
}

}  // namespace zorv::acp
