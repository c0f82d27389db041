// Session resolution and the initial message.
#include <zorv/acp/turn/turn_session.hpp>

#include <zorv/acp/acp_client/session_usage.hpp>
#include <zorv/acp/pool/pool_metrics.hpp>
#include <zorv/acp/pool/pool_side_prompt.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/acp/pool/session_ledger.hpp>
#include <zorv/acp/session/session_config.hpp>

#include <zorv/platform/log.hpp>

#include <fmt/format.h>

namespace zorv::acp {

namespace pf = platform;
namespace to = turn_outcome;

namespace {

// These three names are checked by takes_session_system_prompt.
constexpr std::string_view kTurnSessionClaudeAdapter = "@agentclientprotocol/claude-agent-acp";
constexpr std::string_view kTurnSessionPiAdapter = "pelto-pi-acp";
constexpr std::string_view kTurnSessionWenlo = "wenlo";

// When the agent process exited, every session it held is gone, so all tables are cleared. Other
// open errors keep the tables. Both cases hand the batch back with Dedup.
TurnEnding open_failed(AcpError error, PooledAgent& agent) {
    if (error.kind == AcpErrorKind::AgentExited) {
        forget_all_sessions(agent.session_tables);
        return TurnEnding{to::Exited{}, TurnEnding::HandBack::Dedup, std::nullopt, std::nullopt};
    }
    return TurnEnding{to::Failed{std::move(error)}, TurnEnding::HandBack::Dedup, std::nullopt, std::nullopt};
}

// Starts both context-usage and cost tracking for the session. Callers use it only for sessions
// that were not reattached.
void start_usage_tracking(AgentProcess& conn, const std::string& session_id) {
    track_session_usage(conn.context_usage, session_id);
    conn.cumulative_usage.track_session_cost(session_id);
}

// Carries the same eight texts, in the same order, as the StandingTexts that resolve_turn_session
// sends when opening a scoped session.
StandingSections standing_sections_of(const TurnPreparation& prep) {
    const auto& live = prep.turn_settings.live_texts;
    return StandingSections{prep.turn_settings.base_prompt, live.system_prompt, live.team_instructions,
                            prep.layer0_text,               prep.core_memory,   prep.huddle_instructions,
                            prep.channel_canvas,            prep.channel_roster};
}

// The records of a scoped session just opened (created or reattached).
void record_opened_session(PooledAgent& agent, const HarnessRuntime& runtime, const SessionScope& scope,
                           const OpenedScopeSession& opened, TurnPreparation& prep) {
    auto& tables = agent.session_tables;
    const std::string& sid = opened.session_id;
    const bool takes = takes_session_system_prompt(agent);
    // The scope is mapped to its session first, so later turns reuse it whatever the other records
    // hold.
    tables.scope_sessions.insert_or_assign(scope, sid);

    const StandingHashes current = compute_standing_hashes(prep.turn_settings.live_texts, prep.layer0_text);
    const bool goals_placed = opened.goal_reopen && opened.goal_reopen->goals.has_value();
    // fresh_road is false only for a resumed session that got no goals placed. For example, a
    // resumed session whose goal reopen carries goals is true, and a newly created session is
    // true.
    const bool fresh_road = !(opened.resumed && !goals_placed);
    std::optional<StandingHashes> standing;
    // On the resumed road, the standing hashes come from the ledger's record of that session. On a
    // fresh road, the current hashes count only when the agent takes a system prompt.
    if (!fresh_road) {
        if (runtime.session_ledger) standing = runtime.session_ledger->ledger_standing_for_session(scope, sid);
    } else if (takes) {
        standing = current;
    }

    DeliveredContext record;
    // Layer-0 goals are recorded as delivered only when the standing layer-0 hash matches the
    // current one.
    if (standing && standing->layer0_goals == current.layer0_goals) record.layer0_goals.emplace(prep.layer0_text);
    if (standing)
        record.live_hashes = LiveTextHashes{standing->system_prompt, standing->team_instructions, standing->task_thread_rules};
    // Only what a system prompt actually carries counts as shown.
    if (fresh_road && takes && prep.goal_context) record.goals = merge_delivered_goals(std::nullopt, *prep.goal_context);
    record.open_snapshot = opened.goal_reopen;
    record.resumed = opened.resumed;
    tables.delivered_context.insert_or_assign(scope, std::move(record));

    // The ledger records every opened session, but it refreshes standing hashes only under the
    // same condition that made standing equal to current.
    if (runtime.session_ledger) {
        runtime.session_ledger->record_session(scope, sid, runtime.agent_program, runtime.cwd);
        if (fresh_road && takes) runtime.session_ledger->refresh_standing_hashes(scope, sid, current);
    }
    // A reattached session is not given fresh usage tracking.
    if (!opened.resumed) start_usage_tracking(agent.process, sid);

    auto& clock = *agent.process.clock;
    // Fetched roster and canvas are stored only when they belong to this scope.
    if (prep.fetched_roster && prep.fetched_roster->scope == scope)
        tables.roster_snapshots.insert_or_assign(
            scope, new_roster_snapshot(prep.fetched_roster->text, prep.fetched_roster->complete, clock));
    if (prep.fetched_canvas && prep.fetched_canvas->first == scope)
        tables.delivered_canvas.insert_or_assign(scope, prep.fetched_canvas->second);
    // Fetched core memory carries no scope, so it is stored for this scope with no check.
    if (prep.fetched_core_memory) tables.delivered_core_memory.insert_or_assign(scope, *prep.fetched_core_memory);
}

}  // namespace

// The Claude and pi adapters always take a session system prompt. wenlo takes one unless its
// extension is Unsupported. Any other agent takes one from protocol version 2 up: version 1 gives
// false.
bool takes_session_system_prompt(const PooledAgent& agent) {
    if (agent.name == kTurnSessionClaudeAdapter || agent.name == kTurnSessionPiAdapter) return true;
    if (agent.name == kTurnSessionWenlo) return agent.system_prompt_extension != SystemPromptExtension::Unsupported;
    return agent.protocol_version >= 2;
}

// An unscoped turn reuses the heartbeat session or opens one. A scoped turn reuses the scope's
// session or opens one after claiming a resumable session from the ledger and preparing its goal
// context. Every path then sets the turn marker (scoped only), the observer context and the
// liveness session id. It also emits "session_resolved" and reports whether the standing sections
// were already delivered.
boost::asio::awaitable<std::expected<ResolvedSession, TurnEnding>> resolve_turn_session(
    PooledAgent& agent, const HarnessRuntime& runtime, const std::optional<SessionScope>& scope, TurnPreparation& prep,
    const TurnIdentity& turn, TurnLivenessState& liveness) {
    auto& tables = agent.session_tables;
    ResolvedSession out;
    if (!scope) {
        if (tables.unscoped_session_id) {
            out.session_id = *tables.unscoped_session_id;
        } else {
            OpenSessionRequest request;
            // The heartbeat session is opened with only the base prompt and layer-0 goals.
            request.texts.base_prompt = prep.turn_settings.base_prompt;
            request.texts.layer0_goals = prep.layer0_text;
            auto opened = co_await open_agent_session(agent, runtime, std::move(request));
            if (!opened) co_return std::unexpected(open_failed(std::move(opened.error()), agent));
            ZORV_INFO(kTargetPoolSession,
                      fmt::format("created heartbeat session {} for agent {}", opened->session_id, agent.index));
            tables.unscoped_session_id = opened->session_id;
            start_usage_tracking(agent.process, opened->session_id);
            out.session_id = std::move(opened->session_id);
            out.is_new = true;
        }
    } else if (auto it = tables.scope_sessions.find(*scope); it != tables.scope_sessions.end()) {
        out.session_id = it->second;
    } else {
        std::optional<std::string> claimed;
        // A claimed id is passed as ledger_session_id, and opened->resumed then tells whether the
        // session was reattached or created.
        if (runtime.session_ledger)
            claimed = runtime.session_ledger->claim_resumable_session(*scope, runtime.agent_program, runtime.cwd);
        // The goal context must exist before the request is built, because the request carries its
        // rendered text and record_opened_session reads prep.goal_context.
        prep.goal_context = co_await prepare_session_goal_context(agent, runtime, *scope, prep, claimed.has_value());

        OpenSessionRequest request;
        const auto& live = prep.turn_settings.live_texts;
        request.texts = StandingTexts{prep.turn_settings.base_prompt, live.system_prompt, live.team_instructions,
                                      prep.layer0_text,               prep.core_memory,   prep.huddle_instructions,
                                      prep.channel_canvas,            prep.channel_roster};
        if (prep.goal_context) request.goal_context = prep.goal_context->rendered;
        request.ledger_session_id = claimed;
        request.channel_name = prep.channel_name;
        request.channel_visibility = prep.channel_type;
        request.scope = scope;
        auto opened = co_await open_agent_session(agent, runtime, std::move(request));
        if (!opened) co_return std::unexpected(open_failed(std::move(opened.error()), agent));
        const std::string channel = turn.channel ? turn.channel->to_string() : std::string();
        ZORV_INFO(kTargetPoolSession, fmt::format("{} session {} for channel {} (scope {})",
                                                  opened->resumed ? "reattached" : "created", opened->session_id,
                                                  channel, session_key_text(*scope)));
        record_opened_session(agent, runtime, *scope, *opened, prep);
        out.session_id = std::move(opened->session_id);
        out.is_new = true;
    }

    // The marker is set on every scoped turn, whether the session is new or reused.
    if (scope) tables.turn_marker.emplace(*scope, out.session_id);
    ObserverContext context;
    if (turn.channel) context.channel_id = turn.channel->to_string();
    context.session_id = out.session_id;
    context.turn_id = turn.turn_id;
    context.started_at = turn.started_at;
    set_turn_context(agent, context);
    publish_turn_session_id(liveness, out.session_id);
    if (agent.process.observer)
        observer_emit(*agent.process.observer, "session_resolved", static_cast<std::uint64_t>(agent.index), context,
                      pf::json::object{{"isNewSession", out.is_new}, {"sessionId", out.session_id}});
    out.standing = standing_sections_of(prep);
    if (scope) {
        const auto record = tables.delivered_context.find(*scope);
        // A scope with no delivered-context record counts as not delivered.
        out.standing_delivered = record != tables.delivered_context.end() && record->second.standing_delivered;
    } else {
        out.standing_delivered = tables.unscoped_context_delivered;
    }
    co_return out;
}

// Sends the configured initial message only to a newly opened scoped session. nullopt lets the
// turn go on. A TurnEnding ends it, and every such ending hands back with Dedup.
boost::asio::awaitable<std::optional<TurnEnding>> send_initial_message(PooledAgent& agent,
                                                                        const HarnessRuntime& runtime,
                                                                        const std::optional<SessionScope>& scope,
                                                                        ResolvedSession& session,
                                                                        const TurnPreparation& prep,
                                                                        const TurnIdentity& turn) {
    if (!session.is_new || !scope || !runtime.initial_message) co_return std::nullopt;
    const std::string channel = turn.channel ? turn.channel->to_string() : std::string();
    const std::string& sid = session.session_id;
    ZORV_INFO(kTargetPoolSession, "sending initial_message to session " + sid + " for channel " + channel);
    const bool takes = takes_session_system_prompt(agent);
    std::string text = prepend_standing_sections(takes ? 2 : 1, session.standing, *runtime.initial_message);
    auto result = co_await send_prompt(agent.process, runtime.idle_timeout, runtime.max_turn_duration, sid, std::move(text));
    // The ":initial" suffix keeps these metrics apart from the turn's own metrics under the same
    // turn id.
    const std::string metrics_id = turn.turn_id + ":initial";
    auto& tables = agent.session_tables;

    if (result) {
        ZORV_INFO(kTargetPoolSession,
                  "initial_message complete for channel " + channel + ": " + std::string(stop_reason_debug(*result)));
        session.standing_delivered = true;
        // Agents that take a system prompt have their delivered records written by
        // record_opened_session. For the others, the sections rode in this message, so the records
        // are written only after it succeeded.
        if (!takes) {
            mark_context_delivered(tables, *scope, true);
            record_delivered_layer0_goals(tables, *scope, prep.layer0_text);
            record_delivered_live_texts(tables, *scope, prep.turn_settings.live_texts);
        }
        std::optional<TurnUsageSample> sample = clone_turn_sets(agent.process);
        co_await publish_turn_metrics(std::move(sample), runtime, sid, metrics_id, turn.channel,
                                      metrics_stop_reason(*result));
        co_return std::nullopt;
    }
    AcpError error = std::move(result.error());
    switch (error.kind) {
        // Cancels within a bound. A drained cancel publishes metrics and drops this scope's
        // session. An exited agent clears every session and ends as Exited. Any other cancel
        // failure is logged and drops the scope's session. Every case but exit ends as an idle
        // timeout.
        case AcpErrorKind::IdleTimeout: {
            ZORV_WARN(kTargetPoolSession, fmt::format("initial_message idle timeout ({}s) for channel {} \u2014 cancelling",
                                                      runtime.idle_timeout.count(), channel));
            auto drained = co_await cancel_with_cleanup_bounded(agent.process, sid);
            if (drained) {
                std::optional<TurnUsageSample> sample = clone_turn_sets(agent.process);
                co_await publish_turn_metrics(std::move(sample), runtime, sid, metrics_id, turn.channel,
                                              metrics_stop_reason(*drained));
                drop_scope_session(tables, scope);
            } else if (drained.error().kind == AcpErrorKind::AgentExited) {
                forget_all_sessions(tables);
                co_return TurnEnding{to::Exited{}, TurnEnding::HandBack::Dedup, std::nullopt, std::nullopt};
            } else {
                ZORV_ERROR(kTargetPoolSession, "cancel_with_cleanup failed during initial_message timeout: " +
                                                   acp_error_display(drained.error()));
                drop_scope_session(tables, scope);
            }
            co_return TurnEnding{to::Timeout{to::TimeoutKind::Idle, false}, TurnEnding::HandBack::Dedup, std::nullopt,
                                 std::nullopt};
        }
        case AcpErrorKind::HardTimeout: {
            // Under 60 s of silence counts as recently active: 45 s gives true, 90 s gives false.
            const bool recently_active = std::chrono::duration_cast<std::chrono::seconds>(error.duration).count() < 60;
            ZORV_ERROR(kTargetPoolSession,
                       fmt::format("hard timeout ({}s cap, silence {}, recently_active={}) during initial_message for "
                                   "channel {} \u2014 agent process is unrecoverable",
                                   runtime.max_turn_duration.count(), format_duration(error.duration), recently_active,
                                   channel));
            // The process is treated as unrecoverable, so every session is forgotten, not just
            // this scope's.
            forget_all_sessions(tables);
            co_return TurnEnding{to::Timeout{to::TimeoutKind::Hard, recently_active}, TurnEnding::HandBack::Dedup,
                                 std::nullopt, std::nullopt};
        }
        case AcpErrorKind::AgentExited:
            forget_all_sessions(tables);
            co_return TurnEnding{to::Exited{}, TurnEnding::HandBack::Dedup, std::nullopt, std::nullopt};
        // Any other error drops only this scope's session and ends the turn as Failed.
        default:
            ZORV_ERROR(kTargetPoolSession, "initial_message failed for channel " + channel + ": " +
                                               acp_error_display(error) + " \u2014 invalidating session");
            drop_scope_session(tables, scope);
            co_return TurnEnding{to::Failed{std::move(error)}, TurnEnding::HandBack::Dedup, std::nullopt, std::nullopt};
    }
}

}  // namespace zorv::acp
