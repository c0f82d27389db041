// Settling a finished turn: its batch, its scope, its agent.
#include <zorv/acp/service/turn_outcome.hpp>

#include <zorv/acp/admission/failure_notice.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/service/supervision.hpp>
#include <zorv/acp/turn/turn_bookkeeping.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zorv::acp {

namespace json = platform::json;
namespace outcome_kind = turn_outcome;

namespace {

constexpr std::string_view kOutcomeTarget = "zorv_acp";

constexpr std::string_view kOutcomeNoticeModelNotFound =
    "⚠️ I couldn't process the last request: the configured model wasn't found at the provider's endpoint. Open agent "
    "settings, select a different model from the dropdown, and save your changes. Restart the agent to apply the new "
    "configuration, then re-send your request.";
// The usage-settings URL is appended to this text where the notice is built.
constexpr std::string_view kOutcomeNoticeUsageLimit =
    "⚠️ I couldn't reply: your ChatGPT plan's usage limit for apps like Zorv is used up. Re-send after it resets; you "
    "can check it at ";
constexpr std::string_view kOutcomeNoticeAuth =
    "⚠️ I couldn't process the last request: authentication failed. Please re-authenticate the CLI (e.g. run `claude "
    "/login` or `codex login`) and then re-send.";
// Only matches together with the "model not found" text in outcome_settle_batch; this code with
// other text falls through to the later checks.
constexpr std::int64_t kOutcomeModelNotFoundCode = -32002;

// max is config.max_turn_duration_secs, printed as whole seconds.
std::string outcome_notice_hard_cap_quiet(std::uint64_t max) {
    return fmt::format(
        "⚠️ I couldn't process the last request (the turn exceeded the maximum duration ({}s)). Please re-send if "
        "it's still needed.",
        max);
}

std::string outcome_notice_refused(std::string_view reason) {
    return fmt::format("⚠️ I couldn't process this message: the agent refused it ({}). Sending it again will not help.",
                       reason);
}

std::string outcome_notice_retry_exhausted(std::string_view reason) {
    return fmt::format(
        "⚠️ I couldn't process the last request after multiple retries ({}). Please re-send if it's still needed.",
        reason);
}

// These kinds mean the connection to the agent itself failed, so outcome_judge_agent replaces the
// agent. Every other error kind leaves the agent in its slot.
bool outcome_is_transport(const AcpError& e) {
    switch (e.kind) {
        case AcpErrorKind::Io:
        case AcpErrorKind::RequestTimeout:
        case AcpErrorKind::WriteTimeout:
        case AcpErrorKind::Protocol:
            return true;
        default:
            return false;
    }
}

// Null for any outcome but Failed, and for Failed errors of any kind but AgentReported. Only
// agent-reported errors reach the text matching in outcome_settle_batch.
const AcpError* outcome_reported_error(const TurnOutcome& outcome) {
    const auto* failed = std::get_if<outcome_kind::Failed>(&outcome);
    if (!failed || failed->error.kind != AcpErrorKind::AgentReported) return nullptr;
    return &failed->error;
}

// Called once with each flag value, which splits hard-cap timeouts into quiet ones and recently
// active ones; idle timeouts match neither call.
bool outcome_is_hard_cap(const TurnOutcome& outcome, bool recently_active) {
    const auto* t = std::get_if<outcome_kind::Timeout>(&outcome);
    return t && t->kind == outcome_kind::TimeoutKind::Hard && t->recently_active == recently_active;
}

// The batch's part of the turn: where it ends up, and the note a hard-cap `turn_error` carries.
std::optional<std::string> outcome_settle_batch(QueueBatch batch, const TurnOutcome& outcome, EventQueue& queue,
                                        const Config& config, const std::set<platform::Uuid>& removed_channels,
                                        const std::optional<RelayHttpClient>& relay_http, platform::Executor& ex,
                                        std::vector<std::string>& refused_ids) {
    // Branches are tried in a fixed order and the first match wins. A removed channel drops the
    // batch whatever the outcome, before cancellation, hard caps, agent-reported errors, refusals
    // and the generic requeue are considered. The returned text ends up in the turn_error message
    // only for hard-cap timeouts.
    const std::string channel = batch.channel_id.to_string();
    const std::size_t events = batch.events.size();
    const std::uint64_t max = config.max_turn_duration_secs;

    // No notice is posted for a removed channel.
    if (removed_channels.contains(batch.channel_id)) {
        ZORV_INFO(kOutcomeTarget, "dropping failed batch for removed channel", {"channel_id", channel},
                  {"events", events}, {"event_ids", joined_event_ids(batch.events)},
                  {"parked_ids", joined_event_ids(batch.parked)});
        return std::string(" — batch dropped (channel removed)");
    }
    if (std::holds_alternative<outcome_kind::Cancelled>(outcome) || std::holds_alternative<outcome_kind::CancelDrainTimeout>(outcome)) {
        // Only a batch known not to have been steered loses its steer mark.
        const bool steered = batch.steered.value_or(true);
        // Cancelled batches go back parked, not through requeue_failed_batch as the failure paths
        // below do.
        queue.park_batch_events(std::move(batch), steered);
        return std::nullopt;
    }
    // A quiet hard cap is dead-lettered at once: the batch is not requeued, and the channel gets a
    // notice naming the cap in seconds.
    if (outcome_is_hard_cap(outcome, false)) {
        ZORV_ERROR(kOutcomeTarget,
                   fmt::format("dead-lettering batch after hard-cap timeout (no recent activity) — discarding {} events",
                               events),
                   {"channel_id", channel}, {"events", events});
        post_failure_notice(ex, relay_http, batch, outcome_notice_hard_cap_quiet(max));
        return std::string(" — dead-lettered (no recent activity)");
    }
    if (outcome_is_hard_cap(outcome, true)) {
        ZORV_WARN(kOutcomeTarget, "hard-cap timeout with recent activity — requeueing for retry",
                  {"channel_id", channel}, {"events", events});
        // A null result means the batch went back to the queue. A batch handed back has no retries
        // left and gets the retry-exhausted notice.
        auto returned = queue.requeue_failed_batch(std::move(batch));
        if (!returned) return std::string(" — requeued for retry (recently active)");
        post_failure_notice(ex, relay_http, *returned,
                            outcome_notice_retry_exhausted(fmt::format("the turn exceeded the maximum duration ({}s)", max)));
        return std::string(" — dead-lettered (retry budget exhausted)");
    }
    if (const AcpError* reported = outcome_reported_error(outcome)) {
        const std::string& message = reported->text;
        std::optional<std::string> notice;
        if (reported->code == kOutcomeModelNotFoundCode && message.find("model not found") != std::string::npos) {
            ZORV_WARN(kOutcomeTarget, "dead-lettering batch immediately — model not found", {"channel_id", channel},
                      {"events", events});
            notice = std::string(kOutcomeNoticeModelNotFound);
        } else if (message.find("ChatGPT plan usage limit") != std::string::npos) {
            ZORV_WARN(kOutcomeTarget, "dead-lettering batch immediately — ChatGPT plan usage limit",
                      {"channel_id", channel}, {"events", events});
            notice = std::string(kOutcomeNoticeUsageLimit) + std::string(kChatGptUsageSettingsUrl);
        } else if (message.find("Re-authenticate") != std::string::npos ||
                   message.find("API Error: 401") != std::string::npos) {
            ZORV_WARN(kOutcomeTarget, "dead-lettering batch immediately — non-retryable auth error",
                      {"channel_id", channel}, {"events", events});
            notice = std::string(kOutcomeNoticeAuth);
        }
        // A matched error is dead-lettered without a requeue, and its notice asks the user to act
        // before re-sending. An unmatched agent-reported error falls through to the refusal and
        // requeue paths.
        if (notice) {
            post_failure_notice(ex, relay_http, batch, std::move(*notice));
            return std::nullopt;
        }
    }
    if (const auto* failed = std::get_if<outcome_kind::Failed>(&outcome); failed && failed->prompt_refused) {
        // Only the part that split_refused_batch hands back is dead-lettered, and its event ids go
        // into refused_ids for handle_turn_outcome. Nothing is posted when it returns nothing or
        // an empty batch.
        auto lone = queue.split_refused_batch(std::move(batch));
        if (!lone || lone->events.empty()) return std::nullopt;
        ZORV_WARN(kOutcomeTarget, "dead-lettering event immediately — the agent refused its prompt",
                  {"channel_id", channel}, {"event_id", lone->events.back().event.id.to_hex()});
        for (const auto& e : lone->events) refused_ids.push_back(e.event.id.to_hex());
        post_failure_notice(ex, relay_http, *lone, outcome_notice_refused(acp_error_display(failed->error)));
        return std::nullopt;
    }
    // On this generic path, a batch handed back is dead-lettered, with a notice when
    // failure_notice_reason supplies one; for RosterUnavailable it supplies none.
    auto returned = queue.requeue_failed_batch(std::move(batch));
    if (!returned) return std::nullopt;
    if (auto text = failure_notice_reason(outcome)) {
        post_failure_notice(ex, relay_http, *returned, std::move(*text));
    } else {
        ZORV_WARN(kOutcomeTarget, "dead-lettered batch silently — no channel notice for this outcome",
                  {"channel_id", returned->channel_id.to_string()}, {"events", returned->events.size()},
                  {"outcome", outcome_code(outcome)});
    }
    return std::nullopt;
}

// replace means the agent is respawned instead of being returned to its slot. failed is passed to
// collect_lost_sessions, where it marks the turn's own session as lost by failure.
struct OutcomeAgentVerdict {
    bool replace = false;
    bool failed = false;
};

// The agent table: its log record and `turn_error` record, and whether the agent is replaced.
OutcomeAgentVerdict outcome_judge_agent(const TurnCompletion& c, const std::optional<std::string>& hard_cap_note,
                         const Config& config, const std::optional<ObserverFeed>& observer) {
    const std::size_t slot = c.agent.index;
    const std::string_view code = outcome_code(c.outcome);
    const std::string model = c.agent.desired_model.value_or("<none>");
    // This is the service's own process id from getpid, not the agent's.
    const auto pid = static_cast<std::int64_t>(::getpid());
    auto emit = [&](std::string error, std::optional<std::int64_t> error_code = std::nullopt) {
        emit_turn_error(observer, code, slot, c.origin.scope, c.turn_id, std::move(error), error_code);
    };
    // Shared by Exited and both Timeout kinds: it logs, emits the error text, and asks for
    // replacement with the given failed flag.
    auto respawning = [&](std::string error, bool failed) {
        ZORV_WARN(kOutcomeTarget, "agent_returned — respawning", {"agent", slot}, {"outcome", code},
                  {"configured_model", model}, {"pid", pid});
        emit(std::move(error));
        return OutcomeAgentVerdict{true, failed};
    };

    return std::visit(
        [&](const auto& o) -> OutcomeAgentVerdict {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, outcome_kind::Ok>) {
                ZORV_DEBUG(kOutcomeTarget, "agent_returned", {"agent", slot}, {"outcome", code});
                return {};
            } else if constexpr (std::is_same_v<T, outcome_kind::Cancelled>) {
                ZORV_DEBUG(kOutcomeTarget, "agent_returned (cancelled)", {"agent", slot}, {"outcome", code},
                           {"configured_model", model}, {"pid", pid});
                return {};
            } else if constexpr (std::is_same_v<T, outcome_kind::ProjectContextIndeterminate> ||
                                 std::is_same_v<T, outcome_kind::RosterUnavailable>) {
                ZORV_WARN(kOutcomeTarget, "agent_returned (local channel context unavailable — pipe intact)",
                          {"agent", slot}, {"outcome", code}, {"reason", o.text});
                // A missing channel context leaves the agent in place; only the observer hears of
                // it.
                emit(o.text);
                return {};
            } else if constexpr (std::is_same_v<T, outcome_kind::Failed>) {
                const std::string error = acp_error_display(o.error);
                if (outcome_is_transport(o.error)) {
                    ZORV_WARN(kOutcomeTarget, "transport/protocol error — respawning agent", {"agent", slot},
                              {"outcome", code}, {"configured_model", model}, {"pid", pid}, {"error", error});
                    emit(error);
                    return {true, true};
                }
                ZORV_WARN(kOutcomeTarget, "agent_returned (application error — pipe intact)", {"agent", slot},
                          {"outcome", code}, {"configured_model", model}, {"pid", pid}, {"error", error});
                std::optional<std::int64_t> error_code;
                // Only agent-reported errors carry a numeric code into the turn_error payload.
                if (o.error.kind == AcpErrorKind::AgentReported) error_code = o.error.code;
                emit(error, error_code);
                return {};
            } else if constexpr (std::is_same_v<T, outcome_kind::Exited>) {
                return respawning("Agent process exited unexpectedly", true);
            } else if constexpr (std::is_same_v<T, outcome_kind::Timeout>) {
                // Only the idle timeout marks the turn's session as failed. The hard-cap text ends
                // with the note from outcome_settle_batch, for example " — requeued for retry
                // (recently active)", or " (no batch to retry)" when the turn came back without a
                // batch.
                if (o.kind == outcome_kind::TimeoutKind::Idle) return respawning("Agent session timed out due to inactivity", true);
                return respawning(fmt::format("Agent turn exceeded the maximum duration ({}s){}",
                                              config.max_turn_duration_secs,
                                              hard_cap_note.value_or(" (no batch to retry)")),
                                  false);
            } else {
                // The build fails here if TurnOutcome gains an alternative that has no branch
                // above.
                static_assert(std::is_same_v<T, outcome_kind::CancelDrainTimeout>);
                const std::string grace = format_duration(o.limit);
                ZORV_WARN(kOutcomeTarget, "agent_returned — respawning (cancel-drain timeout)", {"agent", slot},
                          {"outcome", code}, {"configured_model", model}, {"pid", pid}, {"grace", grace});
                emit(fmt::format("Agent did not stop within {} after cancellation; the agent process is being "
                                 "replaced.",
                                 grace));
                // The agent is replaced, but with failed false the turn's session is not marked as
                // failed.
                return {true, false};
            }
        },
        c.outcome);
}

// Counts agents held in a slot plus one per in-flight turn. handle_turn_outcome exits only when
// this is zero and no respawn is pending.
std::size_t outcome_live_agents(const DispatchState& dispatch) {
    const auto held = static_cast<std::size_t>(std::ranges::count_if(dispatch.slots, [](const auto& s) { return s.has_value(); }));
    return held + dispatch.in_flight_turns.size();
}

// Only a turn that ended with end_turn has answered the messages steered into it; however else it
// ended, they are answered by a later turn.
bool outcome_answered_steers(const TurnOutcome& outcome) {
    const auto* ok = std::get_if<outcome_kind::Ok>(&outcome);
    return ok && ok->stop_reason == StopReason::EndTurn;
}

}  // namespace

std::vector<QueuedEvent> settle_turn_steers(DispatchState& dispatch, EventQueue& queue, InFlightTurn& record,
                                            const std::optional<SessionScope>& scope, bool answered) {
    // An answered turn returns nothing. An unanswered one returns the steered events still on the
    // record, plus any withheld events the queue holds for its unconfirmed steer ids.
    std::vector<QueuedEvent> back;
    if (!answered) {
        back = std::move(record.steered_events);
        if (scope)
            for (const auto& id : record.unanswered_steers)
                if (auto event = queue.take_withheld_event(*scope, id)) back.push_back(std::move(*event));
    }
    // What joined a turn the owner stopped goes with its batch, which the owner dropped on purpose.
    const bool by_owner = !answered && record.signal_sent &&
                          (*record.signal_sent == ControlSignalKind::Cancel || *record.signal_sent == ControlSignalKind::Rotate);
    // Only Cancel and Rotate count as the owner stopping the turn; any other signal, or none, lets
    // the messages go back.
    if (by_owner && !back.empty()) {
        std::string ids;
        for (const auto& e : back) ids += (ids.empty() ? "" : ",") + e.event.id.to_hex();
        ZORV_INFO(kTargetPoolPrompt, "the owner stopped the turn — the messages steered into it are dropped",
                  {"channel", back.front().channel_id.to_string()}, {"signal", to_string(*record.signal_sent)},
                  {"event_ids", ids});
        back.clear();
    }
    // Unconfirmed ids are kept under the turn id with the answered and owner flags, and only turns
    // that have such ids get an entry.
    if (!record.unanswered_steers.empty())
        dispatch.ended_steer_turns[record.turn_id] =
            EndedSteerTurn{answered, by_owner, std::move(record.unanswered_steers)};
    // steered_events may have been moved from above; clearing both lists leaves the record empty
    // on every branch.
    record.steered_events.clear();
    record.unanswered_steers.clear();
    return back;
}

bool handle_turn_outcome(DispatchState& dispatch, EventQueue& queue, const Config& config, TurnCompletion completion,
                         bool& heartbeat_in_flight, const std::set<platform::Uuid>& removed_channels,
                         std::vector<AgentCircuit>& circuits, const RespawnChannel::Sender& respawn_tx,
                         platform::TaskSet& background, const std::optional<ObserverFeed>& observer,
                         const std::optional<RelayHttpClient>& relay_http,
                         const std::shared_ptr<SessionLedger>& ledger, platform::Executor ex, platform::Clock& clock) {
    PooledAgent& agent = completion.agent;
    const std::size_t slot = agent.index;
    const std::optional<SessionScope> scope = completion.origin.scope;

    // If no in-flight turn matches the slot, the record stays default-built, with no steers or
    // ledger entries, and settlement goes on with it.
    InFlightTurn record;
    bool found = false;
    // Every entry for the slot is erased, but only the first one found supplies the record.
    for (auto it = dispatch.in_flight_turns.begin(); it != dispatch.in_flight_turns.end();) {
        if (it->second.slot != slot) {
            ++it;
            continue;
        }
        if (!found) record = std::move(it->second);
        found = true;
        it = dispatch.in_flight_turns.erase(it);
    }

    // What was steered into the turn counts as delivered only when the turn answered it.
    const bool answered = outcome_answered_steers(completion.outcome);
    // Steers count as delivered only to the session that the scope currently maps to;
    // record_delivered_steers ignores ledger entries for other session ids.
    if (scope && answered) {
        auto session = agent.session_tables.scope_sessions.find(*scope);
        if (session != agent.session_tables.scope_sessions.end()) {
            const std::string session_id = session->second;
            // delivered is false here, so standing_delivered keeps whatever it already held.
            record_delivered_steers(agent, *scope, false, record.delivery_ledger, session_id);
        }
    }
    const auto* ok = std::get_if<outcome_kind::Ok>(&completion.outcome);
    ZORV_DEBUG(kOutcomeTarget, "turn settled", {"turn_id", record.turn_id}, {"agent", slot},
               {"outcome", outcome_code(completion.outcome)},
               {"stop", ok ? std::string(stop_reason_debug(ok->stop_reason)) : std::string("none")},
               {"batch_back", completion.batch.has_value()}, {"steers_answered", answered},
               {"steered_ids", joined_event_ids(record.steered_events)},
               {"unconfirmed_steer_ids", fmt::format("{}", fmt::join(record.unanswered_steers, ","))});
    // Past this point nothing of ours holds these messages any more: the agent's answer stands for
    // them, so the default log names them.
    if (ok && !completion.batch && record.requeue_batch)
        ZORV_INFO(kOutcomeTarget, "turn ended — its messages count as answered", {"turn_id", record.turn_id},
                  {"channel_id", record.requeue_batch->channel_id.to_string()}, {"stop", stop_reason_debug(ok->stop_reason)},
                  {"event_ids", joined_event_ids(record.requeue_batch->events)},
                  {"parked_ids", joined_event_ids(record.requeue_batch->parked)},
                  {"steered_ids", answered ? joined_event_ids(record.steered_events) : std::string()});
    // This must run after the logs above have read steered_events and unanswered_steers, because
    // it empties both.
    std::vector<QueuedEvent> unanswered = settle_turn_steers(dispatch, queue, record, scope, answered);

    std::optional<std::string> hard_cap_note;
    if (completion.batch) {
        QueueBatch batch = std::move(*completion.batch);
        completion.batch.reset();
        // Unanswered steers ride back with a returned batch. The exchange leaves unanswered empty,
        // so the separate requeue below skips them.
        take_back_steered(batch, std::exchange(unanswered, {}));
        std::vector<std::string> refused_ids;
        hard_cap_note = outcome_settle_batch(std::move(batch), completion.outcome, queue, config, removed_channels, relay_http,
                                             ex, refused_ids);
        // A refused message would make every later prompt of its conversation too large again if
        // the context fetch brought it back: the session counts it as seen.
        if (scope)
            for (auto& id : refused_ids) note_delivered_event(agent.session_tables.delivered_context[*scope], std::move(id));
    }
    // Without a batch, the steers are requeued on their own unless their channel was removed.
    if (scope && !unanswered.empty() && !removed_channels.contains(scope_channel(*scope)))
        queue.requeue_unanswered_steers(*scope, std::move(unanswered));

    // A turn without a scope clears heartbeat_in_flight instead of completing a scope.
    if (scope) queue.mark_complete(*scope);
    else heartbeat_in_flight = false;

    // Sessions of removed channels are forgotten before the agent is returned or replaced, so
    // neither path keeps them.
    for (const auto& channel : removed_channels) forget_agent_channel_sessions(agent, channel);

    const OutcomeAgentVerdict verdict = outcome_judge_agent(completion, hard_cap_note, config, observer);
    if (!verdict.replace || slot >= circuits.size()) {
        // A slot without a circuit is outside the pool; `return_agent` releases such an agent.
        return_agent(dispatch, std::move(agent));
        return false;
    }
    // Collected before replace_agent takes the agent, because collecting moves the session tables
    // out of it.
    LostSessionReport report{collect_lost_sessions(agent, scope, verdict.failed, ledger), ledger};
    const bool respawning = replace_agent(std::move(agent), config, circuits[slot], respawn_tx, background, observer,
                                          std::move(report), clock);
    // Returning true tells the caller to exit. That happens only when the circuit refused a
    // respawn, no agent is left in a slot or on a turn, and no slot has a respawn pending.
    if (respawning) return false;
    const bool pending = std::ranges::any_of(circuits, [](const AgentCircuit& c) { return c.respawn_pending; });
    if (outcome_live_agents(dispatch) == 0 && !pending) {
        ZORV_ERROR(kOutcomeTarget, "all agents dead — exiting");
        return true;
    }
    return false;
}

std::string retry_exhausted_notice(std::string_view reason) { return outcome_notice_retry_exhausted(reason); }

// RosterUnavailable yields no text, so its batch is dead-lettered silently. Ok, Cancelled and
// CancelDrainTimeout fall to the last branch with "repeated failures".
std::optional<std::string> failure_notice_reason(const TurnOutcome& outcome) {
    return std::visit(
        [](const auto& o) -> std::optional<std::string> {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, outcome_kind::Failed>) return outcome_notice_retry_exhausted(acp_error_display(o.error));
            else if constexpr (std::is_same_v<T, outcome_kind::ProjectContextIndeterminate>) return outcome_notice_retry_exhausted(o.text);
            else if constexpr (std::is_same_v<T, outcome_kind::RosterUnavailable>) return std::nullopt;
            else if constexpr (std::is_same_v<T, outcome_kind::Exited>) return outcome_notice_retry_exhausted("the agent process exited");
            else if constexpr (std::is_same_v<T, outcome_kind::Timeout>) {
                return outcome_notice_retry_exhausted(o.kind == outcome_kind::TimeoutKind::Idle ? "the turn timed out"
                                                                              : "the turn exceeded the maximum duration");
            } else return outcome_notice_retry_exhausted("repeated failures");
        },
        outcome);
}

void post_failure_notice(platform::Executor ex, const std::optional<RelayHttpClient>& client, const QueueBatch& batch,
                         std::string text) {
    // Nothing is sent without a client or for an empty batch.
    if (!client || batch.events.empty()) return;
    const BatchEntry& last_entry = batch.events.back();
    // The notice is tied to the batch's last event, rebuilt as a QueuedEvent with the batch's
    // scope and channel.
    QueuedEvent last{last_entry.event, last_entry.rule_tag, last_entry.edit_original, batch.scope,
                     last_entry.enqueued_at, batch.channel_id};
    // Nobody waits for the notice: its handle is dropped and the task runs on.
    (void)platform::spawn(std::move(ex), deliver_failure_notice(std::move(last), batch.channel_id, std::move(text),
                                                                clone_relay_http_client(*client)));
}

void emit_turn_error(const std::optional<ObserverFeed>& observer, std::string_view outcome, std::size_t slot,
                     const std::optional<SessionScope>& scope, std::string_view turn_id, std::string error,
                     std::optional<std::int64_t> code) {
    // Without an observer nothing is emitted. The code field appears only when a code is given,
    // and the context gets a channel id only for a scoped turn.
    if (!observer) return;
    json::object payload;
    payload["outcome"] = outcome;
    payload["error"] = std::move(error);
    if (code) payload["code"] = *code;
    ObserverContext context;
    if (scope) context.channel_id = scope_channel(*scope).to_string();
    context.turn_id = std::string(turn_id);
    observer_emit(*observer, "turn_error", slot, context, std::move(payload));
}

std::vector<LostSession> collect_lost_sessions(PooledAgent& agent, const std::optional<SessionScope>& scope,
                                               bool failed, const std::shared_ptr<SessionLedger>& ledger) {
    // Without a ledger the list is empty and the agent's tables are left untouched. Otherwise
    // retired and current scope sessions are drained into entries, and only the turn's own scope
    // is marked own, and only when failed is set.
    if (!ledger) return {};
    auto& tables = agent.session_tables;
    auto sessions = std::exchange(tables.retired_sessions, {});
    for (auto& [s, id] : tables.scope_sessions) sessions.emplace_back(s, std::move(id));
    tables.scope_sessions.clear();

    std::vector<LostSession> lost;
    lost.reserve(sessions.size() + 1);
    for (auto& [s, id] : sessions) {
        const bool own = failed && scope && s == *scope;
        lost.push_back(LostSession{std::move(id), std::move(s), own});
    }
    // When the turn's scope had no session in the tables, one is looked up: from the turn marker
    // if it names this scope, otherwise from the ledger. Nothing is added if neither has one; the
    // reserve's extra slot is for this entry.
    if (scope && std::ranges::none_of(lost, [&](const LostSession& l) { return l.scope == *scope; })) {
        std::optional<std::string> id;
        if (tables.turn_marker && tables.turn_marker->first == *scope) id = tables.turn_marker->second;
        else id = ledger->ledger_session_for_scope(*scope);
        if (id) lost.push_back(LostSession{std::move(*id), *scope, failed});
    }
    return lost;
}

std::size_t forget_agent_channel_sessions(PooledAgent& agent, const platform::Uuid& channel) {
    auto& t = agent.session_tables;
    ScopeSet scopes;
    // Scopes are gathered from seven tables into a set, so a scope found in several tables is
    // forgotten once. The count is of scopes for which forget_scope_session returns true.
    auto gather = [&](const auto& table) {
        for (const auto& entry : table)
            if (scope_channel(entry.first) == channel) scopes.insert(entry.first);
    };
    gather(t.scope_sessions);
    gather(t.scope_turn_counts);
    gather(t.delivered_core_memory);
    gather(t.delivered_canvas);
    gather(t.roster_snapshots);
    gather(t.delivered_context);
    gather(t.session_generations);
    std::size_t had_session = 0;
    for (const auto& scope : scopes)
        if (forget_scope_session(t, scope)) ++had_session;
    return had_session;
}

void record_delivered_steers(PooledAgent& agent, const SessionScope& scope, bool delivered,
                             const std::map<std::string, std::string>& delivery_ledger, std::string_view session_id) {
    // Example: delivery_ledger {e1→s1, e2→s2} with session_id s2 notes only e2. standing_delivered
    // can only be raised here, never cleared.
    auto& record = agent.session_tables.delivered_context[scope];
    record.standing_delivered = record.standing_delivered || delivered;
    for (const auto& [event_id, session] : delivery_ledger)
        if (session == session_id) note_delivered_event(record, event_id);
}

void take_back_steered(QueueBatch& batch, std::vector<QueuedEvent> steered) {
    // An empty list adds nothing and logs nothing.
    if (steered.empty()) return;
    ZORV_INFO(kOutcomeTarget, "steered message(s) go back with the turn's batch",
              {"channel_id", batch.channel_id.to_string()}, {"steered", steered.size()});
    // Steered events are appended after the batch's own events. Their own scope and channel are
    // dropped, and they take the batch's on delivery.
    for (auto& e : steered)
        batch.events.push_back(BatchEntry{std::move(e.event), std::move(e.rule_tag), std::move(e.edit_original), e.enqueued_at});
}

}  // namespace zorv::acp
