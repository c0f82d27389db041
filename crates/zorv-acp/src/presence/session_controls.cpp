// The owner's session controls: compacting a conversation's session and reading how full its
// context window is.
#include <zorv/acp/presence/owner_control.hpp>

#include <zorv/acp/acp_client/observer_control.hpp>
#include <zorv/acp/pool/slot_ownership.hpp>
#include <zorv/acp/pool/pool_compact.hpp>
#include <zorv/acp/pool/pool_slots.hpp>
#include <zorv/platform/log.hpp>

#include <limits>

namespace zorv::acp {

namespace json = platform::json;

namespace {

constexpr std::string_view kSessionControlTarget = "zorv_acp";

// Every scope alternative carries a channel_id, so the visit works for each of them.
const platform::Uuid& session_control_channel(const SessionScope& scope) {
    return std::visit([](const auto& s) -> const platform::Uuid& { return s.channel_id; }, scope);
}

// Only a thread scope has a root event; any other scope gives none.
std::optional<std::string> session_control_root(const SessionScope& scope) {
    if (const auto* thread = std::get_if<ThreadScope>(&scope)) return thread->root_event_id;
    return std::nullopt;
}

std::optional<std::string> session_control_text(const json::value& command, std::string_view name) {
    const auto* object = command.if_object();
    const auto* v = object ? object->if_contains(name) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Only a JSON integer that is not negative: a fraction or a string of digits counts as absent.
std::optional<std::uint64_t> session_control_count(const json::value& command, std::string_view name) {
    const auto* object = command.if_object();
    const auto* v = object ? object->if_contains(name) : nullptr;
    if (!v) return std::nullopt;
    // An unsigned value is taken first, and a signed one only when it is at least 0, so 7 gives 7
    // and -7 gives nothing.
    if (const auto* u = v->if_uint64()) return *u;
    if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Matches on exact scope equality, so a turn in one thread does not make its channel's
// conversation busy.
bool session_control_busy(const DispatchState& dispatch, const SessionScope& target) {
    for (const auto& [id, turn] : dispatch.in_flight_turns)
        if (turn.scope && *turn.scope == target) return true;
    return false;
}

// The first occupied slot, in slot order, that holds the scope's session.
AgentSlot* session_control_holder(DispatchState& dispatch, const SessionScope& target) {
    for (auto& slot : dispatch.slots)
        if (slot && slot_holds_scope(dispatch, *slot, target)) return &slot;
    return nullptr;
}

// The session id recorded for the scope on this agent, if any.
std::optional<std::string> session_control_session(const PooledAgent& agent, const SessionScope& scope) {
    const auto& sessions = agent.session_tables.scope_sessions;
    if (auto it = sessions.find(scope); it != sessions.end()) return it->second;
    return std::nullopt;
}

// Null when the agent has no usage entry for that session.
const ContextUsageEntry* session_control_usage(const PooledAgent& agent, const std::string& session_id) {
    const auto& usage = agent.process.context_usage_by_session;
    auto it = usage.find(session_id);
    return it == usage.end() ? nullptr : &it->second;
}

// The tolerance is kCompactStalePercent percent of the window size, but never below
// kCompactStaleFloor. The multiplication saturates at the largest uint64 instead of wrapping, so a
// huge size gives a huge tolerance rather than a small wrapped one.
std::uint64_t compact_stale_tolerance(std::uint64_t size) {
    const std::uint64_t product = size > std::numeric_limits<std::uint64_t>::max() / kCompactStalePercent
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : size * kCompactStalePercent;
    return std::max(kCompactStaleFloor, product / 100);
}

// A scope with no session on the agent is never stale, and a different expected session is always
// stale. Without a usage entry or an expected count the request is not stale. Otherwise the used
// counts are compared: expecting 1000 with 1300 used is a difference of 300, which is stale only
// if it exceeds the tolerance.
bool compact_is_stale(const PooledAgent& agent, const SessionScope& target, const std::optional<std::string>& expected_session,
                      std::optional<std::uint64_t> expected_used) {
    auto session = session_control_session(agent, target);
    if (!session) return false;
    if (expected_session && *expected_session != *session) return true;
    const auto* usage = session_control_usage(agent, *session);
    if (!usage || !expected_used) return false;
    // The absolute difference is taken by subtracting the smaller from the larger, so neither
    // order underflows.
    const std::uint64_t difference = usage->used > *expected_used ? usage->used - *expected_used : *expected_used - usage->used;
    return difference > compact_stale_tolerance(usage->size);
}

}  // namespace

// Needs both a session for the scope and a usage entry for that session; if either is missing
// there is no reading.
std::optional<json::object> context_usage_reading(const PooledAgent& agent, const SessionScope& scope) {
    auto session = session_control_session(agent, scope);
    if (!session) return std::nullopt;
    const auto* usage = session_control_usage(agent, *session);
    if (!usage) return std::nullopt;
    json::object reading;
    reading["compactSupported"] = agent.process.compact_supported;
    reading["sessionId"] = *session;
    reading["size"] = usage->size;
    reading["updatedAt"] = usage->updated_at;
    reading["used"] = usage->used;
    return reading;
}

void emit_context_usage(const std::optional<ObserverFeed>& observer, const PooledAgent& agent, const SessionScope& scope) {
    if (!observer) return;
    auto session = session_control_session(agent, scope);
    if (!session) return;
    const auto* usage = session_control_usage(agent, *session);
    if (!usage) return;
    ObserverContext context;
    context.channel_id = session_control_channel(scope).to_string();
    context.session_id = *session;
    // The event is tagged with the agent's slot index and carries the session, its usage and size,
    // the thread root and whether compaction is supported.
    observer_emit(*observer, "context_usage", static_cast<std::uint64_t>(agent.index), context,
                  context_usage_record(session, usage->used, usage->size, session_control_root(scope),
                                       agent.process.compact_supported));
}

// Checks run in order: target, busy, no_session, unsupported, then stale. Each failed check after
// the target answers with its status. Only a request that passes all of them starts a compaction,
// and a bad target is logged with no result.
void handle_compact_session(const json::value& command, DispatchState& dispatch, EventQueue& queue,
                            std::shared_ptr<const HarnessRuntime> pool_config, const std::optional<ObserverFeed>& observer) {
    auto parsed = parse_control_target(command);
    if (!parsed) {
        ZORV_WARN(kSessionControlTarget, "observer compact_session control frame missing valid target");
        return;
    }
    SessionScope target = *parsed;
    const platform::Uuid channel = session_control_channel(target);
    // A channel that only ever ran its main timeline has its session under Main.
    if (std::holds_alternative<ConversationScope>(target) && !dispatch.assignments.contains(target) &&
        dispatch.assignments.contains(SessionScope{MainScope{channel}}))
        target = MainScope{channel};
    const auto request_id = session_control_text(command, "requestId");
    // The root is taken after the Main fallback, and a main scope has none.
    const auto thread_root = session_control_root(target);

    if (session_control_busy(dispatch, target)) {
        emit_compact_session_result(observer, channel, request_id, thread_root, "busy");
        return;
    }
    AgentSlot* slot = session_control_holder(dispatch, target);
    if (!slot) {
        emit_compact_session_result(observer, channel, request_id, thread_root, "no_session");
        return;
    }
    // The agent is taken out of its slot, leaving the slot empty. Every path below either hands it
    // back with return_agent or moves it into the compaction task.
    PooledAgent agent = std::move(**slot);
    slot->reset();
    if (!agent.process.compact_supported) {
        return_agent(dispatch, std::move(agent));
        emit_compact_session_result(observer, channel, request_id, thread_root, "unsupported");
        return;
    }
    const auto expected_session = session_control_text(command, "expectedSessionId");
    const auto expected_used = session_control_count(command, "expectedUsed");
    if (compact_is_stale(agent, target, expected_session, expected_used)) {
        // The reading is taken before the agent is handed back, while this code still holds it.
        auto reading = context_usage_reading(agent, target);
        emit_context_usage(observer, agent, target);
        return_agent(dispatch, std::move(agent));
        if (observer) {
            json::object payload = compact_session_result("stale", request_id, thread_root);
            payload["reading"] = reading ? json::value(std::move(*reading)) : json::value(nullptr);
            // The members stay in ascending byte order: "reading" sorts before the rest.
            json::object sorted;
            sorted["reading"] = payload["reading"];
            for (auto& [key, value] : payload)
                if (key != "reading") sorted[key] = value;
            ObserverContext context;
            context.channel_id = channel.to_string();
            observer_emit(*observer, "control_result", std::nullopt, context, std::move(sorted));
        }
        return;
    }

    // The scope is marked in flight and reported started before the task is spawned. The
    // InFlightTurn record, keyed by the task id, is what makes later controls on this scope answer
    // busy.
    queue.mark_in_flight(target);
    emit_compact_session_result(observer, channel, request_id, thread_root, "started");
    std::string turn_id = platform::new_uuid_v4();
    // The index is saved before the agent is moved into the task.
    const std::size_t slot_index = agent.index;
    const std::uint64_t task = dispatch.turn_tasks->spawn(
        run_compact_task(std::move(agent), turn_id, request_id, target, std::move(pool_config), dispatch.result_sender));
    InFlightTurn record;
    record.turn_id = std::move(turn_id);
    record.scope = target;
    record.slot = slot_index;
    record.channel_id = channel;
    dispatch.in_flight_turns.insert_or_assign(task, std::move(record));
}

// The target is checked before the observer, so a malformed frame is logged even with no observer
// to answer. Statuses take precedence in the order busy, no_session, no_reading, then ok. Unlike
// compaction, the target is used exactly as parsed.
void handle_query_context_usage(const json::value& command, DispatchState& dispatch, EventQueue& /*queue*/,
                                const std::optional<ObserverFeed>& observer) {
    auto target = parse_control_target(command);
    if (!target) {
        ZORV_WARN(kSessionControlTarget, "observer query_context_usage control frame missing valid target");
        return;
    }
    if (!observer) return;
    const auto request_id = session_control_text(command, "requestId");
    const auto thread_root = session_control_root(*target);
    std::string_view status = "ok";
    std::optional<json::value> reading;
    if (session_control_busy(dispatch, *target)) {
        status = "busy";
    } else if (AgentSlot* slot = session_control_holder(dispatch, *target); !slot) {
        status = "no_session";
    } else if (auto found = context_usage_reading(**slot, *target); !found) {
        status = "no_reading";
    } else {
        // On success a context_usage event is emitted as well, before the control result that
        // carries the same reading.
        emit_context_usage(observer, **slot, *target);
        reading = json::value(std::move(*found));
    }
    ObserverContext context;
    context.channel_id = session_control_channel(*target).to_string();
    observer_emit(*observer, "control_result", std::nullopt, context,
                  query_context_usage_result(status, request_id, thread_root, reading));
}

}  // namespace zorv::acp
