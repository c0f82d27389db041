// The admission entry: one pass over an inbound event, each step either ending it with a verdict or
// handing on to the next.
#include <zorv/acp/admission/admit.hpp>

#include <zorv/acp/admission/attribution.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace zorv::acp {

namespace asio = boost::asio;
namespace pf = platform;
namespace nostr = platform::nostr;

namespace {

// Matched against the whole trimmed content with exact, case-sensitive equality, so "!Cancel" or
// "!cancel now" is not a command and goes down the normal admission path.
constexpr std::array<std::pair<std::string_view, OwnerCommand>, 4> kAdmitCommands = {{
    {"!shutdown", OwnerCommand::Shutdown},
    {"!cancel", OwnerCommand::Cancel},
    {"!rotate", OwnerCommand::Rotate},
    {"!start", OwnerCommand::Start},
}};

// Strips std::isspace characters from both ends and returns a view into the same text. The
// unsigned char cast keeps bytes above 127 valid for isspace. For example "  !start\n" becomes
// "!start".
std::string_view admit_trimmed(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool admit_thread_policy(const AdmissionContext& ctx) { return ctx.sessions == SessionPolicy::Thread; }

// The direct-message test: the channel's type from the cache or the relay; an unknown type counts.
asio::awaitable<bool> admit_is_direct(const AdmissionContext& ctx, const pf::Uuid& channel) {
    // Without a channel lookup context the type stays unknown, so the test answers true as well.
    std::optional<std::string> type;
    if (ctx.channels) {
        ChannelLookupContext lookups = *ctx.channels;
        auto info = co_await lookup_channel_info(std::move(lookups), channel);
        if (info) type = info->channel_type;
    }
    co_return is_dm_for_author_gate(channel, type);
}

asio::awaitable<std::optional<AdmittedEvent>> admit_author_gate(InboundRelayEvent inbound, AdmissionContext& ctx) {
    static const std::set<std::string> no_one;
    std::optional<AdmittedEvent> admitted;
    // An injected author_gate step replaces the real gate. Otherwise the real gate runs only when
    // identity, owners, channel lookups and client are all set. If any is missing the result stays
    // empty, which admit_foreign turns into an AuthorRefused drop.
    if (ctx.steps.author_gate) {
        auto pending = ctx.steps.author_gate(std::move(inbound));
        admitted = co_await std::move(pending);
    } else if (ctx.identity && ctx.owners && ctx.channels && ctx.client) {
        ChannelLookupContext lookups = *ctx.channels;
        RelayHttpClient client = *ctx.client;
        // With no allowlist configured the empty no_one set is passed, so no author is admitted by
        // list membership.
        const auto& allowlist = ctx.allowlist ? *ctx.allowlist : no_one;
        admitted = co_await inbound_author_gate(std::move(inbound), *ctx.identity, ctx.respond_to, allowlist,
                                                *ctx.owners, std::move(lookups), std::move(client));
    }
    co_return admitted;
}

asio::awaitable<std::optional<EditRoute>> admit_route_edit(AdmissionContext& ctx, nostr::Event event,
                                                           const pf::Uuid& channel) {
    std::optional<EditRoute> routed;
    // Same precedence as the author gate: an injected route_edit step first, then the relay route
    // when a client is set. With neither, the event has no edit original.
    if (ctx.steps.route_edit) {
        auto pending = ctx.steps.route_edit(std::move(event), channel);
        routed = co_await std::move(pending);
    } else if (ctx.client) {
        RelayHttpClient client = *ctx.client;
        routed = co_await route_edit(std::move(event), std::move(client), channel);
    }
    co_return routed;
}

// The bot's own task-thread message outside a direct-message channel; none for any other event.
asio::awaitable<std::optional<admission::Handoff>> admit_handoff(InboundRelayEvent& inbound, AdmissionContext& ctx) {
    // inbound is taken by reference and moved out only when a handoff is built, so admit can keep
    // using it when none is. An unresolved channel type counts as direct and so yields no handoff.
    const auto marker = task_thread_marker(inbound.event, inbound.event.kind, ctx.bot_hex, admit_thread_policy(ctx));
    bool handed = false;
    if (marker) handed = !co_await admit_is_direct(ctx, inbound.channel_id);
    std::optional<admission::Handoff> handoff;
    if (handed) {
        // Thread policy is forced on and direct forced off here, so the scope is a ThreadScope
        // when the message carries a thread root and a MainScope otherwise.
        const auto scope = resolve_session_scope(true, inbound.channel_id, false, inbound.event, std::nullopt);
        handoff.emplace(admission::Handoff{AdmittedEvent{std::move(inbound), ctx.bot_hex}, *marker, scope});
    }
    co_return handoff;
}

asio::awaitable<admission::Command> admit_command(OwnerCommand command, InboundRelayEvent inbound,
                                                  AdmissionContext& ctx) {
    std::optional<SessionScope> scope;
    // Only Cancel and Rotate act on one session and need its scope; Shutdown and Start carry none.
    if (command == OwnerCommand::Cancel || command == OwnerCommand::Rotate) {
        const bool direct = co_await admit_is_direct(ctx, inbound.channel_id);
        scope = resolve_session_scope(admit_thread_policy(ctx), inbound.channel_id, direct, inbound.event, std::nullopt);
    }
    co_return admission::Command{command, std::move(inbound), std::move(scope)};
}

// From the author gate on: the gate, the rules, the caller's once-only check, edit routing and the scope.
asio::awaitable<AdmissionVerdict> admit_foreign(InboundRelayEvent inbound, AdmissionContext& ctx) {
    const pf::Uuid channel = inbound.channel_id;
    auto admitted = co_await admit_author_gate(std::move(inbound), ctx);
    if (!admitted) co_return admission::Drop{admission::DropReason::AuthorRefused};
    FilterEnvironment filter_env{};
    auto match = co_await evaluate_filter_rules(ctx.rules, admitted->event.event, ctx.bot_hex, channel,
                                                std::move(filter_env));
    if (!match) co_return admission::Drop{admission::DropReason::NoRuleMatched};
    // Asked only after the gate and the rules pass; with no first_time callback every event counts
    // as first.
    if (ctx.first_time && !ctx.first_time(admitted->event.event.id))
        co_return admission::Drop{admission::DropReason::AlreadyAnswered};
    // The routed original, empty for a plain message, is handed to resolve_session_scope and
    // carried in the Admit verdict.
    auto original = co_await admit_route_edit(ctx, admitted->event.event, channel);
    std::optional<SessionScope> scope;
    // Without a session policy the verdict carries no scope and no channel-type lookup is made.
    if (ctx.sessions) {
        const bool direct = co_await admit_is_direct(ctx, channel);
        scope = resolve_session_scope(admit_thread_policy(ctx), channel, direct, admitted->event.event, original);
    }
    co_return admission::Admit{std::move(*admitted), std::move(match->tag), std::move(original), std::move(scope)};
}

}  // namespace

std::optional<OwnerCommand> owner_command_of(const nostr::Event& event, std::string_view bot_hex,
                                             const std::optional<std::string>& owner_hex) {
    // Requires all of these: kind 9, trimmed content naming one of the four commands, a p tag
    // holding exactly bot_hex, and a signer whose hex equals the owner key. With no owner known
    // nothing is a command. For example, kind 9 content " !rotate " tagged ["p", bot_hex] and
    // signed by the owner yields Rotate.
    if (event.kind != 9) return std::nullopt;
    const auto content = admit_trimmed(event.content);
    const auto* command = std::find_if(kAdmitCommands.begin(), kAdmitCommands.end(),
                                       [&](const auto& c) { return c.first == content; });
    if (command == kAdmitCommands.end()) return std::nullopt;
    const bool names_bot = std::any_of(event.tags.begin(), event.tags.end(), [&](const nostr::Tag& tag) {
        return tag.size() >= 2 && tag[0] == "p" && tag[1] == bot_hex;
    });
    if (!names_bot || !owner_hex || event.pubkey.to_hex() != *owner_hex) return std::nullopt;
    return command->second;
}

SessionScope resolve_session_scope(bool thread_policy, const pf::Uuid& channel_id, bool direct_message,
                                   const nostr::Event& event, const std::optional<EditOriginal>& original) {
    // A direct message, or no thread policy, gives one scope per channel. Otherwise the thread
    // root decides, and a message with no root stays in the channel's main scope.
    if (!thread_policy || direct_message) return ConversationScope{channel_id};
    const ThreadRef ref = resolve_thread_ref(event, original);
    if (!ref.root) return MainScope{channel_id};
    std::string root = *ref.root;
    // Only ASCII A-Z are lowered, so the roots "ABC1" and "abc1" map to the same ThreadScope.
    std::transform(root.begin(), root.end(), root.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return ThreadScope{channel_id, std::move(root)};
}

asio::awaitable<AdmissionVerdict> admit(InboundRelayEvent inbound, AdmissionContext& ctx) {
    // The handoff check runs before the self-authored drop because it matches only the bot's own
    // messages, which ignore_self would otherwise drop.
    auto handoff = co_await admit_handoff(inbound, ctx);
    if (handoff) co_return std::move(*handoff);
    if (ctx.ignore_self && inbound.event.pubkey.to_hex() == ctx.bot_hex)
        co_return admission::Drop{admission::DropReason::SelfAuthored};
    // Owner commands are recognised only when enabled and an owner cache exists, and the owner key
    // comes from that cache. A recognised command skips the author gate and the rules.
    const std::optional<std::string> owner = ctx.owner_commands && ctx.owners ? ctx.owners->owner : std::nullopt;
    if (const auto command = owner_command_of(inbound.event, ctx.bot_hex, owner)) {
        auto taken = co_await admit_command(*command, std::move(inbound), ctx);
        co_return taken;
    }
    co_return co_await admit_foreign(std::move(inbound), ctx);
}

}  // namespace zorv::acp
