// Admission of one inbound relay event, the one entry of the main loop and of setup mode: the bot's
// own task-thread handoffs, its other own events, the owner's commands, then the author gate, the
// subscription rules and edit routing, in that order; the verdict says what the caller does next.
#pragma once

#include <zorv/acp/admission/author_gate.hpp>
#include <zorv/acp/admission/edit_routing.hpp>
#include <zorv/acp/config/cli_enums.hpp>
#include <zorv/acp/pool/pool_agent.hpp>
#include <zorv/acp/pool/queue_records.hpp>
#include <zorv/acp/relay/relay.hpp>
#include <zorv/acp/relay/relay_http.hpp>
#include <zorv/acp/relay/relay_identity.hpp>
#include <zorv/acp/rules/subscription_rules.hpp>

#include <zorv/platform/nostr.hpp>
#include <zorv/platform/uuid.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zorv::acp {

enum class OwnerCommand { Shutdown, Cancel, Rotate, Start };
// The owner command the event carries: kind 9, trimmed content one of the four texts exactly, a `p`
// tag naming the bot, and the owner as author. None otherwise.
std::optional<OwnerCommand> owner_command_of(const platform::nostr::Event& event, std::string_view bot_hex,
                                             const std::optional<std::string>& owner_hex);

// Conversation without the thread policy or in a direct-message channel; else the thread of the
// event (its original's for an edit), or the channel's main timeline without one.
SessionScope resolve_session_scope(bool thread_policy, const platform::Uuid& channel_id, bool direct_message,
                                   const platform::nostr::Event& event, const std::optional<EditOriginal>& original);

// Stand-ins for the two relay-bound steps (tests script them); an empty one is the real step.
struct AdmissionSteps {
    std::function<boost::asio::awaitable<std::optional<AdmittedEvent>>(InboundRelayEvent)> author_gate;
    std::function<boost::asio::awaitable<std::optional<EditRoute>>(platform::nostr::Event, platform::Uuid)> route_edit;
};

// What one admission reads and fills, lent by the caller for the call: the main loop builds it from
// its record for each event, setup mode once for its run.
struct AdmissionContext {
    std::string bot_hex;  // 64 lower-case hex
    // The caller's session policy; none where no sessions run (setup mode): then there are no
    // task-thread handoffs and no scopes.
    std::optional<SessionPolicy> sessions;
    bool ignore_self = true;
    // Only where they can act (the service); elsewhere a command text is a message like any other.
    bool owner_commands = false;
    RespondToMode respond_to = RespondToMode::OwnerOnly;
    const std::set<std::string>* allowlist = nullptr;  // none: empty
    // The author gate's state: the relay's identity, and the owner (also the commands' owner) with
    // the sibling verdicts. Without these, the channel lookups and the client, no gate runs and
    // nothing is admitted.
    InboundGateContext* identity = nullptr;
    OwnerCache* owners = nullptr;
    // Channel information for the gate and the direct-message test; none: every type is unknown.
    std::optional<ChannelLookupContext> channels;
    std::optional<RelayHttpClient> client;
    std::span<const SubscriptionRule> rules;
    // Setup mode answers an event once: whether its id is new (recorded now). A repeat is dropped
    // before edit routing.
    std::function<bool(const platform::nostr::EventId&)> first_time;
    AdmissionSteps steps;
};

namespace admission {

enum class DropReason : std::uint8_t {
    SelfAuthored,     // the bot's own event while self-authored events are ignored
    AuthorRefused,    // the author gate's refusal, logged by the gate
    NoRuleMatched,    // no subscription rule took the event
    AlreadyAnswered,  // the caller's once-only check said no
};

// The bot's own task-thread message, admitted from the bot with the marker as its prompt tag, for
// its thread's session; no gate, rules or edit routing.
struct Handoff {
    AdmittedEvent admitted;
    std::string_view marker;
    SessionScope scope;
};
struct Drop {
    DropReason reason;
};
// The owner's command; "!cancel" and "!rotate" carry the scope they act on.
struct Command {
    OwnerCommand command;
    InboundRelayEvent event;
    std::optional<SessionScope> scope;
};
// An admitted event with the tag of the rule that took it, its verified original for an edit and,
// where sessions run, the scope to queue it under.
struct Admit {
    AdmittedEvent admitted;
    std::string rule_tag;
    std::optional<EditRoute> original;
    std::optional<SessionScope> scope;
};

}  // namespace admission

using AdmissionVerdict = std::variant<admission::Handoff, admission::Drop, admission::Command, admission::Admit>;

// Each step's own records stand (the gate's drop line, the direct-message warning, edit routing's
// warnings); the verdict's own records are the caller's. The context is borrowed exclusively.
boost::asio::awaitable<AdmissionVerdict> admit(InboundRelayEvent event, AdmissionContext& context);

}  // namespace zorv::acp
