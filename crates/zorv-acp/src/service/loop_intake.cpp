// Relay event intake on the loop's task: admission's verdict on the event, then what the loop does
// with it: a task-thread handoff queued for its session, a drop noted, the owner's command run, or
// an admitted event queued with its reaction, steered or dispatched.
#include <zorv/acp/service/main_loop.hpp>

#include <zorv/acp/admission/admit.hpp>
#include <zorv/acp/pool/pool_reactions.hpp>
#include <zorv/acp/queue/turn_control.hpp>
#include <zorv/acp/queue/steering.hpp>

#include <zorv/platform/log.hpp>
#include <zorv/platform/select.hpp>

namespace zorv::acp {

namespace pf = platform;

namespace {

// Log target shared by every log call in this file.
constexpr std::string_view kIntakeTarget = "zorv_acp";

// Log text only: the thread's root event id for thread scopes, "-" for any other scope.
std::string intake_thread_root(const SessionScope& scope) {
    if (const auto* thread = std::get_if<ThreadScope>(&scope)) return thread->root_event_id;
    return "-";
}

// Admission's inputs from the loop's record; the gate runs once start-up has filled them.
AdmissionContext intake_admission(LoopState& st) {
    // The context keeps pointers into `st` (allowlist, identity, owners). It must not outlive the
    // loop's record; here it is used only inside `intake_relay_event`.
    AdmissionContext context;
    context.bot_hex = st.agent_pubkey_hex;
    context.sessions = st.config.session_policy;
    context.ignore_self = st.config.ignore_self;
    // Owner commands are always recognised on the intake path.
    context.owner_commands = true;
    context.respond_to = st.config.respond_to;
    context.allowlist = &st.config.respond_to_allowlist;
    // Identity is pointed at only when start-up resolved one. Otherwise it stays unset.
    if (st.relay_identity) context.identity = &*st.relay_identity;
    context.owners = st.author_gate.get();
    // Channel lookups are copied in only when the runtime carries channel state.
    if (st.runtime && st.runtime->channel_state) context.channels = *st.runtime->channel_state;
    context.client = st.relay_http;
    context.rules = st.rules;
    context.steps = st.admission_steps;
    return context;
}

void intake_log_scope(std::string_view message, const pf::Uuid& channel, const SessionScope& scope) {
    ZORV_INFO(kIntakeTarget, message, {"channel_id", channel.to_string()}, {"scope", session_key_text(scope)});
}

// Queued without a reaction or a steer.
void intake_handoff(LoopState& st, admission::Handoff& handoff) {
    const pf::Uuid channel = handoff.admitted.event.channel_id;
    // The handoff's marker becomes the prompt tag, and the last field (the original) is left
    // empty.
    const std::string tag(handoff.marker);
    ZORV_INFO(kIntakeTarget, "own task thread handoff — queued for its session", {"channel_id", channel.to_string()},
              {"scope", session_key_text(handoff.scope)}, {"prompt_tag", tag});
    // The enqueue outcome is ignored: no reaction is added and no steer is tried for a handoff.
    st.queue->enqueue_inbound_event(AdmittedMessage{std::move(handoff.admitted.event.event), channel,
                                                    std::move(handoff.admitted.author), tag, std::nullopt},
                                    handoff.scope);
    // Before the pool is ready the event only waits in the queue.
    if (st.pool_ready) dispatch_and_track(st);
}

// Only logs; the event itself goes nowhere. Refused authors and already-answered events are
// dropped silently here.
void intake_drop(const pf::Uuid& channel, admission::DropReason reason) {
    switch (reason) {
    case admission::DropReason::SelfAuthored:
        ZORV_DEBUG(kIntakeTarget, "dropping self-authored event", {"channel_id", channel.to_string()});
        return;
    case admission::DropReason::NoRuleMatched:
        ZORV_DEBUG(kIntakeTarget, "authorized event matched no rule — dropping");
        return;
    case admission::DropReason::AuthorRefused:  // the gate logged why
    case admission::DropReason::AlreadyAnswered:
        return;
    }
}

// Runs the owner's command; the event is then dropped.
void intake_owner_command(LoopState& st, const admission::Command& taken) {
    const auto& channel = taken.event.channel_id;
    switch (taken.command) {
    case OwnerCommand::Shutdown:
        ZORV_INFO(kIntakeTarget, "shutdown command from owner — exiting gracefully", {"channel_id", channel.to_string()},
                  {"sender", taken.event.event.pubkey.to_hex()});
        // Sets the shutdown signal. The loop's exit happens wherever that channel is read.
        st.shutdown_tx.send(true);
        return;
    case OwnerCommand::Cancel: {
        // Cancel and rotate dereference the scope, so admission must attach one to these commands.
        const auto& scope = *taken.scope;
        // A warning is logged both when there is no dispatch state and when no task is running in
        // the scope.
        if (!st.dispatch || !signal_in_flight_task(*st.dispatch, scope, ControlSignal::of(ControlSignalKind::Cancel)))
            ZORV_WARN(kIntakeTarget, "!cancel received but no in-flight task — no-op", {"channel_id", channel.to_string()},
                      {"scope", session_key_text(scope)});
        return;
    }
    case OwnerCommand::Rotate: {
        const auto& scope = *taken.scope;
        // The ledger forgets the scope first, whether or not a turn is running.
        if (st.runtime && st.runtime->session_ledger) st.runtime->session_ledger->forget_ledger_scope(scope);
        // A running turn takes the rotate signal and rotates itself. Only when no turn takes it
        // are the scope's idle sessions invalidated here.
        if (st.dispatch && signal_in_flight_task(*st.dispatch, scope, ControlSignal::of(ControlSignalKind::Rotate))) {
            intake_log_scope("!rotate received — cancelling in-flight turn and rotating session", channel, scope);
            return;
        }
        // Zero when there is no dispatch state yet.
        const std::size_t invalidated = st.dispatch ? invalidate_scope_sessions(*st.dispatch, scope) : 0;
        ZORV_INFO(kIntakeTarget, "!rotate received — invalidated idle session for scope",
                  {"channel_id", channel.to_string()}, {"scope", session_key_text(scope)}, {"invalidated", invalidated});
        return;
    }
    case OwnerCommand::Start:
        // The bot is already running, so `!start` changes nothing.
        ZORV_DEBUG(kIntakeTarget, "!start from owner — already running, ignored", {"channel_id", channel.to_string()});
        return;
    }
}

// The queue with its reaction, the steer into a running turn, the dispatch.
void intake_enqueue(LoopState& st, admission::Admit& admitted) {
    const pf::Uuid channel = admitted.admitted.event.channel_id;
    // The scope is copied out before the message fields are moved into the queue.
    const SessionScope scope = *admitted.scope;
    ZORV_DEBUG(kIntakeTarget, "admitted event — resolved session scope", {"channel_id", channel.to_string()},
               {"scope", session_key_text(scope)}, {"thread_scoped", std::holds_alternative<ThreadScope>(scope)},
               {"thread_root", intake_thread_root(scope)}, {"policy", std::string(display_text(st.config.session_policy))});

    // The outcome says whether the event was queued and which event the reaction goes on.
    auto outcome = st.queue->enqueue_inbound_event(
        AdmittedMessage{std::move(admitted.admitted.event.event), channel, std::move(admitted.admitted.author),
                        std::move(admitted.rule_tag), std::move(admitted.original)},
        scope);
    // The reaction is spawned on the executor and not awaited, so intake does not wait on the
    // relay's HTTP call.
    if (outcome.queued && st.relay_http) pf::spawn(st.executor, add_reaction(*st.relay_http, outcome.reaction_target));

    // A native steer into a running turn is tried only with dispatch state and a steer channel.
    // The owner key comes from the author gate, when there is one.
    if (st.dispatch && st.steer_tx) {
        const std::optional<std::string> owner = st.author_gate ? st.author_gate->owner : std::nullopt;
        auto steered = try_native_steer(outcome, st.config.multiple_event_handling, owner, *st.dispatch, *st.queue,
                                        *st.steer_tx, st.executor);
        // `try_emplace` keeps an existing typing position for the scope and adds one only when
        // none is there.
        if (steered)
            st.typing.try_emplace(steered->first, TypingPosition{steered->second.root, steered->second.parent});
    }
    // Before the pool is ready, admitted events wait in the queue.
    if (st.pool_ready) dispatch_and_track(st);
}

}  // namespace

asio::awaitable<void> intake_relay_event(LoopState& st, InboundRelayEvent inbound) {
    // The channel id is copied before `inbound` is moved into admission, because the drop branch
    // still needs it.
    const pf::Uuid channel = inbound.channel_id;
    auto context = intake_admission(st);
    AdmissionVerdict verdict = co_await admit(std::move(inbound), context);
    // Each of the four verdicts goes to its own handler; nothing is shared between them.
    std::visit(pf::overloaded{
                   [&](admission::Handoff& handoff) { intake_handoff(st, handoff); },
                   [&](const admission::Drop& drop) { intake_drop(channel, drop.reason); },
                   [&](const admission::Command& command) { intake_owner_command(st, command); },
                   [&](admission::Admit& admitted) { intake_enqueue(st, admitted); },
               },
               verdict);
}

}  // namespace zorv::acp
